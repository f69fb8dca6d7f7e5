// The import's legacy-workbook pre-step: for an .xls source (any letter
// case) our own workbook reader writes "_xls_sheets.json" into the run
// folder and the engine gets "--sheets-json"; every other source, and every
// failure of the step, only leaves the option out. The real office engine
// then reads the file our reader wrote.
#include "sidecar/import/import_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/workbook_bytes.h"
#include "util/json.h"

namespace km::sidecar {
namespace {

namespace fs = std::filesystem;
namespace wb = km::test::wb;

std::string statement_xls() {
  const std::string globals = wb::xf(0) + wb::xf(14) + wb::sst({"合计"});
  const std::string sheet = wb::label_sst(0, 0, 0) + wb::number(0, 1, 1, 45292) + wb::rk_int(1, 0, 0, 42);
  return wb::build_ole2({{"Workbook", wb::biff8_workbook(globals, {{"流水", sheet}})}});
}

ImportFileInput input_for(const fs::path& source) {
  ImportFileInput in;
  in.python_path = "/usr/bin/python3";
  in.engine_script = fs::path(KM_SOURCE_ROOT) / "resources/runtime/engines/office-parsing/scripts/office_runner.py";
  in.vault_root = fs::path(KM_SOURCE_ROOT) / "resources/runtime";
  in.case_id = "case_1";
  in.source_path = source;
  in.file_name = source.filename().string();
  in.file_stem = source.stem().string();
  in.resume = false;
  return in;
}

// The option's value, or "" when the command has none.
std::string sheets_option(const platform::Command& cmd) {
  const auto it = std::find(cmd.args.begin(), cmd.args.end(), "--sheets-json");
  return it == cmd.args.end() || it + 1 == cmd.args.end() ? std::string() : *(it + 1);
}

TEST(XlsSheetsFile, WrittenOnlyForAReadableXlsSource) {
  km::test::TempDir tmp;
  const std::string xls = statement_xls();
  const struct {
    const char* name;
    std::string bytes;
    bool written;
  } cases[] = {
      {"statement.xls", xls, true},
      {"STATEMENT.XLS", xls, true},     // any letter case; the reader then detects the format
      {"statement.xlsx", xls, false},   // only xls qualifies, whatever the bytes
      {"statement.xla", xls, false},
      {"broken.xls", "not a workbook", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = tmp.path() / "sources" / c.name;
    km::test::write_file(source, c.bytes);
    const fs::path run = tmp.path() / "runs" / c.name / "deeper";  // made with its parents
    const platform::Command cmd = engine_command(input_for(source), run);
    const fs::path file = run / "_xls_sheets.json";
    if (!c.written) {
      EXPECT_EQ(sheets_option(cmd), "");
      EXPECT_FALSE(fs::exists(run));  // left for the engine to make
      continue;
    }
    EXPECT_EQ(sheets_option(cmd), file.string());
    // One compact array of sheets, each with every key in the preview's order.
    const std::string text = km::test::read_file(file);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    ASSERT_TRUE(parsed->is_array());
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(text.substr(0, text.find("\"rows\"")),
              R"([{"name":"流水","total_rows":2,"total_cols":2,"truncated":false,"header_row_idx":0,)"
              R"("col_widths_px":[90,122],)");
    EXPECT_EQ((*parsed)[0]["rows"], parse_json(R"([["合计","2024-01-01"],["42",""]])").value());
  }

  // A run folder that cannot be made (a file stands in its way): no option.
  const fs::path source = tmp.path() / "sources" / "statement.xls";
  km::test::write_file(tmp.path() / "blocked", "a file");
  EXPECT_EQ(sheets_option(engine_command(input_for(source), tmp.path() / "blocked" / "run")), "");
}

TEST(XlsSheetsFile, TheOfficeEngineReadsTheSheetsOurReaderWrote) {
  km::test::TempDir tmp;
  const fs::path source = tmp.path() / "statement.xls";
  km::test::write_file(source, statement_xls());
  const fs::path run = tmp.path() / "run";
  platform::Command cmd = engine_command(input_for(source), run);
  ASSERT_NE(sheets_option(cmd), "");
  auto out = platform::run(
      std::move(cmd), {.stdin_document = R"({"case_id":"case_1","options":{"dpi":300}})",
                       .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->status.code, 0) << out->stderr_text;
  const std::string blocks = km::test::read_file(run / "blocks.jsonl");
  EXPECT_NE(blocks.find("合计\\t2024-01-01\\n42"), std::string::npos) << blocks;
  EXPECT_NE(blocks.find("流水第 1-2 行"), std::string::npos) << blocks;
  // The engine took the file: it reports no fall-back to its own reader.
  EXPECT_EQ(km::test::read_file(run / "qa_report.json").find("xlrd"), std::string::npos);
}

}  // namespace
}  // namespace km::sidecar
