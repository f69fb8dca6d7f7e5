// The first view of a page checks that the original still holds the imported
// content. The digest is remembered between views while the file's size and
// modification time stay, so a changed original is refused however many
// pages were drawn from it before, and an unchanged one still draws.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/core/file_digest.h"
#include "documents/docs_fixture.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/runtime_core.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

// Four pages, "page N" on each; argv[2] is written on the first page, so two
// files that differ only there tell a changed original (the same length of
// text, uncompressed, gives the same file size).
constexpr const char* kMakePdf =
    "import fitz,sys\n"
    "d=fitz.open()\n"
    "for n in range(1,5):\n"
    "    p=d.new_page(width=200,height=100); p.insert_text((20,40),'page %d'%n,fontsize=14)\n"
    "    if n==1: p.insert_text((20,70),sys.argv[2],fontsize=14)\n"
    "d.save(sys.argv[1])\n";

class PageImageDigest : public ::testing::Test {
 public:
  PageImageDigest() {
    h.vault = db.vault;
    h.build_state();
    state::set_db_path(*h.state, db.db_path);
    h.state->python_path = km::test::runtime_python();
    h.route();
    km::test::install_runtime_core(db.vault);
    pdf = db.vault / "proj" / "合同.pdf";
    fs::create_directories(pdf.parent_path());
    script = (h.tmp.path() / "make_pdf.py").string();
    km::test::write_file(script, kMakePdf);
    make_pdf(pdf, "pay within 3 days");
    pages = db.db_path.parent_path() / "runs" / "case_1" / "合同" / "_pages";
    fs::create_directories(pages);
    rel = fs::relative(pages, db.vault).string();
    const auto digest = db::file_sha256_hex(pdf);
    EXPECT_TRUE(digest.has_value());
    db.exec("UPDATE raw_files SET file_name = '合同.pdf', file_rel_path = 'proj/合同.pdf', file_hash = '" +
            digest.value_or("") + "' WHERE id = 'raw_1'");
    db.exec("UPDATE pages SET image_rel_path = '" + rel + "/page-000' || seq_page_num || '.png' WHERE doc_id = 'doc_a'");
  }

  void make_pdf(const fs::path& out, const std::string& text) {
    const std::string cmd =
        km::test::runtime_python().string() + " " + script + " '" + out.string() + "' '" + text + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // The data URL of the page's image, or "error: " and the failure's text.
  std::string view(int page) {
    auto url = h.call("read_page_image_data_url",
                      R"({"imageRelPath":")" + rel + "/page-000" + std::to_string(page) + R"(.png"})");
    if (!url) return "error: " + url.error().text;
    return url->is_string() ? url->get<std::string>() : url->dump();
  }

  docs_test::DocsDb db;
  km::test::AppHarness h;
  std::string script;
  fs::path pdf;
  fs::path pages;
  std::string rel;
};

TEST_F(PageImageDigest, AnOriginalChangedBetweenViewsIsRefused) {
  struct Case {
    const char* change;
    // Writes the new original over `pdf` (or leaves it).
    void (*apply)(PageImageDigest&);
    bool drawn;
  };
  const Case cases[] = {
      {"unchanged", [](PageImageDigest&) {}, true},
      // The same bytes written again: a new modification time, the same
      // content, still the imported file.
      {"rewritten with the same bytes",
       [](PageImageDigest& t) {
         const std::string bytes = km::test::read_file(t.pdf);
         km::test::write_file(t.pdf, bytes);
         fs::last_write_time(t.pdf, fs::last_write_time(t.pdf) + std::chrono::seconds(5));
       },
       true},
      // Other text of exactly the same length: the same size, so only the
      // modification time tells the memo the file changed.
      {"same size, other content",
       [](PageImageDigest& t) {
         const fs::path other = t.pdf.parent_path() / "other.pdf";
         t.make_pdf(other, "pay within 5 days");
         EXPECT_EQ(fs::file_size(other), fs::file_size(t.pdf));
         fs::rename(other, t.pdf);
         fs::last_write_time(t.pdf, fs::last_write_time(t.pdf) + std::chrono::seconds(10));
       },
       false},
      {"another size",
       [](PageImageDigest& t) { t.make_pdf(t.pdf, "pay within 5 days, or a penalty of 0.05% a day"); }, false},
  };
  // The first view reads the digest and remembers it.
  ASSERT_TRUE(view(1).starts_with("data:image/png;base64,")) << view(1).substr(0, 80);
  // Page 2 is viewed after each change, its image removed again after each
  // drawing, so every view is a first one.
  const fs::path second = pages / "page-0002.png";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply(*this);
    const std::string answer = view(2);
    if (c.drawn) {
      EXPECT_TRUE(answer.starts_with("data:image/png;base64,")) << answer.substr(0, 120);
      EXPECT_TRUE(fs::is_regular_file(second));
      fs::remove(second);
    } else {
      EXPECT_EQ(answer, "error: 渲染页面图像失败: 原件已在导入后改变，无法渲染第 2 页: 合同.pdf");
      EXPECT_FALSE(fs::exists(second));
    }
  }
}

// The processes drawing for this program whose working folder is `vault`:
// `core.cli … render-page --serve`, found by their command lines in /proc.
std::vector<int> drawing_processes(const fs::path& vault) {
  std::vector<int> out;
  std::error_code ec;
  const fs::path want = fs::canonical(vault, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = km::test::read_file(entry.path() / "cmdline");
    std::ranges::replace(cmdline, '\0', ' ');
    std::error_code cwd_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", cwd_ec);
    // A killed child not reaped yet has no command line left.
    if (!cwd_ec && cwd == want && cmdline.find("render-page --serve") != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

TEST_F(PageImageDigest, OneProcessDrawsSuccessiveViewsAndAnEndedOneIsReplaced) {
  ASSERT_TRUE(view(1).starts_with("data:image/png;base64,"));
  const auto first = drawing_processes(db.vault);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(view(2).starts_with("data:image/png;base64,"));
  EXPECT_EQ(drawing_processes(db.vault), first);
  // Killed between two views (a crash, or an idle end): the next view
  // starts another and is drawn all the same.
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  const std::string third = view(3);
  EXPECT_TRUE(third.starts_with("data:image/png;base64,")) << third.substr(0, 120);
  EXPECT_TRUE(fs::is_regular_file(pages / "page-0003.png"));
  const auto again = drawing_processes(db.vault);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], first[0]);
}

}  // namespace
}  // namespace km::lib
