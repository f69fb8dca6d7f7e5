// Region OCR end to end through the router and our real local OCR script: a
// generated 300 dpi page with Chinese text, the region framed around one
// line, upright and stored turned a quarter (the reader shows it turned back
// and frames the region on what it shows).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "documents/docs_fixture.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "util/text.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

// An A4 page at 300 dpi (2481 x 3508) with a title and two lines of 48 px
// text, saved upright and turned 90 degrees counter-clockwise.
constexpr const char* kMakePages = R"py(
import sys
from PIL import Image, ImageDraw, ImageFont
font = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
page = Image.new("L", (2481, 3508), 255)
draw = ImageDraw.Draw(page)
draw.text((900, 300), "借款合同", font=ImageFont.truetype(font, 96), fill=0)
draw.text((240, 700), "出借人：王五，住上海市浦东新区。", font=ImageFont.truetype(font, 48), fill=0)
draw.text((240, 820), "借款人：赵六，住杭州市西湖区。", font=ImageFont.truetype(font, 48), fill=0)
page.save(sys.argv[1])
page.rotate(90, expand=True).save(sys.argv[2])
)py";

bool tesseract_reads_chinese() {
  platform::Command cmd;
  cmd.program = "/usr/bin/tesseract";
  cmd.args = {"--list-langs"};
  auto out = platform::run(cmd);
  return out && out->status.success() && text::contains(out->stdout_text, "chi_sim") &&
         text::contains(out->stdout_text, "eng");
}

class RegionOcrScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/tesseract") || !tesseract_reads_chinese()) GTEST_SKIP() << "no tesseract chi_sim+eng";
    h.vault = db.vault;
    h.build_state();
    state::set_db_path(*h.state, db.db_path);
    h.route();
    // The scripts as shipped, not a copy the state may have made earlier.
    fs::remove_all(db.vault / "engines");
    fs::create_directory_symlink(fs::path(KM_SOURCE_ROOT) / "resources/runtime/engines", db.vault / "engines");

    fs::create_directories(db.vault / "pages");
    platform::Command make;
    make.program = "/usr/bin/python3";
    make.args = {"-c", kMakePages, (db.vault / "pages/upright.png").string(), (db.vault / "pages/turned.png").string()};
    auto made = platform::run(make);
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error().text);
    db.exec("UPDATE pages SET image_rel_path = 'pages/upright.png' WHERE id = 'page_a1'");
    db.exec("UPDATE pages SET image_rel_path = 'pages/turned.png' WHERE id = 'page_a2'");
  }

  Json ocr(const char* page, const char* rect, int rotation) {
    auto r = h.call("ocr_cropped_page_region", std::string(R"({"req":{"case_id":"case_1","page_id":")") + page +
                                                   R"(","norm_rect":)" + rect +
                                                   R"(,"rotation_deg":)" + std::to_string(rotation) + "}}");
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r ? parse_json(dump_compact(*r)).value_or(Json()) : Json();
  }

  docs_test::DocsDb db;
  km::test::AppHarness h;
};

TEST_F(RegionOcrScript, ReadsTheFramedLineUprightAndTurned) {
  struct Case {
    const char* page;
    const char* rect;  // fractions of the page as the reader shows it
    int rotation;
    const char* expected;
    const char* absent;
  } cases[] = {
      {"page_a1", "[0.3,0.07,0.7,0.12]", 0, "借款合同", "出借人"},
      {"page_a1", "[0.05,0.19,0.95,0.225]", 0, "出借人", "借款人"},
      {"page_a2", "[0.3,0.07,0.7,0.12]", 90, "借款合同", "出借人"},
      {"page_a2", "[0.95,0.225,0.05,0.19]", -270, "出借人", "借款人"},  // corners in any order
  };
  for (const auto& c : cases) {
    const Json r = ocr(c.page, c.rect, c.rotation);
    SCOPED_TRACE(std::string(c.page) + " " + c.rect + " " + std::to_string(c.rotation) + ": " + r.dump());
    EXPECT_EQ(r.value("ok", false), true);
    EXPECT_EQ(r.value("engine", ""), "tesseract");
    const std::string read = r.value("text", "");
    EXPECT_TRUE(text::contains(read, c.expected));
    EXPECT_FALSE(text::contains(read, c.absent));
    EXPECT_GT(r.value("mean_confidence", 0.0), 0.5);
    EXPECT_LE(r.value("mean_confidence", 0.0), 1.0);
    EXPECT_GE(r.value("char_count", 0), 4);
  }
}

TEST_F(RegionOcrScript, AnEmptyRegionIsTheScriptsRefusalNotAFailure) {
  const Json r = ocr("page_a1", "[0.5,0.5,0.5,0.9]", 0);
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  EXPECT_EQ(r.value("text", "x"), "");
  EXPECT_FALSE(r.value("error", "").empty()) << r.dump();
}

}  // namespace
}  // namespace km::lib
