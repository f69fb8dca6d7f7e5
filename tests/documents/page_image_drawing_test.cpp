// A text-layer page's image is drawn on its first view: the reader's data URL
// command draws the page the row names from the document's original PDF
// through a real `core.cli render-page` child, into the case's own run folder
// only, and says clearly why when it cannot.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>

#include "documents/docs_fixture.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/runtime_core.h"
#include "util/crypto.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

// Three pages of different sizes (points), so the size of a drawn image
// tells which page it is: at 144 dpi each is twice its points.
constexpr const char* kMakePdf =
    "import fitz,sys\n"
    "d=fitz.open()\n"
    "for w,h in ((200,100),(300,150),(400,120)):\n"
    "    p=d.new_page(width=w,height=h); p.insert_text((20,40),'page %d'%len(d),fontsize=14)\n"
    "d.save(sys.argv[1])\n";

class PageImageDrawing : public ::testing::Test {
 protected:
  PageImageDrawing() {
    h.vault = db.vault;
    h.build_state();
    state::set_db_path(*h.state, db.db_path);
    h.state->python_path = km::test::runtime_python();
    h.route();
    km::test::install_runtime_core(db.vault);
    pdf = db.vault / "proj" / "合同.pdf";
    fs::create_directories(pdf.parent_path());
    const std::string script = (h.tmp.path() / "make_pdf.py").string();
    km::test::write_file(script, kMakePdf);
    const std::string cmd = km::test::runtime_python().string() + " " + script + " '" + pdf.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    pages = db.db_path.parent_path() / "runs" / "case_1" / "合同" / "_pages";
    fs::create_directories(pages);
    rel = fs::relative(pages, db.vault).string();
    // doc_a's pages name images not drawn yet; its raw file is the PDF.
    db.exec("UPDATE raw_files SET file_name = '合同.pdf', file_rel_path = 'proj/合同.pdf' WHERE id = 'raw_1'");
    db.exec("UPDATE pages SET image_rel_path = '" + rel + "/page-000' || seq_page_num || '.png' WHERE doc_id = 'doc_a'");
  }

  // The width and height in a PNG data URL's header.
  static std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
    auto bytes = crypto::base64_decode(std::string_view(url).substr(prefix.size()), crypto::Base64Alphabet::standard,
                                     crypto::Base64Padding::required);
    if (!bytes || bytes->size() < 24) return {0, 0};
    auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*bytes)[at + i]);
      return v;
    };
    return {be32(16), be32(20)};
  }

  std::string image_answer(const std::string& path) {
    return h.answer("read_page_image_data_url", R"({"imageRelPath":")" + path + R"("})");
  }

  docs_test::DocsDb db;
  km::test::AppHarness h;
  fs::path pdf;
  fs::path pages;
  std::string rel;
};

TEST_F(PageImageDrawing, TheFirstViewDrawsThePageTheRowNames) {
  for (const auto& [n, w, hgt] : {std::tuple{2, 600u, 300u}, std::tuple{3, 800u, 240u}}) {
    const std::string path = rel + "/page-000" + std::to_string(n) + ".png";
    auto url = h.call("read_page_image_data_url", R"({"imageRelPath":")" + path + R"("})");
    ASSERT_TRUE(url.has_value()) << url.error().text;
    EXPECT_EQ(png_size(url->get<std::string>()), std::make_pair(w, hgt)) << n;
    EXPECT_TRUE(fs::is_regular_file(pages / ("page-000" + std::to_string(n) + ".png")));
  }
  // The image's name gives the page of the source, whatever the page's
  // number in its document: doc_b's first page is page 1 of the PDF here.
  db.exec("UPDATE pages SET image_rel_path = '" + rel + "/page-0001.png' WHERE id = 'page_b1'");
  db.exec("UPDATE pages SET image_rel_path = NULL WHERE id = 'page_a1'");
  auto first = h.call("read_page_image_data_url", R"({"imageRelPath":")" + rel + R"(/page-0001.png"})");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(png_size(first->get<std::string>()), std::make_pair(400u, 200u));
  // Only the pages asked for are drawn, and nothing half-written is left.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(pages)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3u);
  // A second view reads the drawn file, even with the original gone.
  fs::remove(pdf);
  EXPECT_EQ(png_size(h.call("read_page_image_data_url", R"({"imageRelPath":")" + rel + R"(/page-0002.png"})")
                         ->get<std::string>()),
            std::make_pair(600u, 300u));
}

TEST_F(PageImageDrawing, WhatCannotBeDrawnSaysWhy) {
  // A path no page names keeps the reader's own text.
  EXPECT_EQ(image_answer(rel + "/page-0009.png"), "error: 原件扫描图不存在: " + rel + "/page-0009.png");

  // A row whose image lies outside the case's run folder is never written.
  db.exec("UPDATE pages SET image_rel_path = 'img/new.png' WHERE id = 'page_a1'");
  EXPECT_EQ(image_answer("img/new.png"), "error: 页面图像不在本案运行目录中");
  EXPECT_FALSE(fs::exists(db.vault / "img/new.png"));

  // Only an engine's page image name is drawn.
  db.exec("UPDATE pages SET image_rel_path = '" + rel + "/cover.png' WHERE id = 'page_a3'");
  EXPECT_EQ(image_answer(rel + "/cover.png"), "error: 页面图像不在本案运行目录中");

  // A changed original would draw another page: refused by its digest.
  db.exec("UPDATE raw_files SET file_hash = '" + std::string(64, '0') + "' WHERE id = 'raw_1'");
  EXPECT_TRUE(image_answer(rel + "/page-0002.png").starts_with("error: 渲染页面图像失败: 原件已在导入后改变"))
      << image_answer(rel + "/page-0002.png");
  db.exec("UPDATE raw_files SET file_hash = NULL WHERE id = 'raw_1'");

  // A broken original.
  km::test::write_file(pdf, "%PDF-1.7\nnot really");
  EXPECT_TRUE(image_answer(rel + "/page-0002.png").starts_with("error: 渲染页面图像失败: 无法打开原件 PDF"))
      << image_answer(rel + "/page-0002.png");
  EXPECT_FALSE(fs::exists(pages / "page-0002.png"));

  // No original at all.
  fs::remove(pdf);
  EXPECT_TRUE(image_answer(rel + "/page-0002.png").starts_with("error: 未找到文书原件文件")) << image_answer(rel + "/page-0002.png");
}

}  // namespace
}  // namespace km::lib
