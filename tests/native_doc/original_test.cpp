// The native preview of one original by its extension: the nine members and
// which are null, the text limit, the JSON re-write and its bounds, the Word
// size limit checked before reading, the refusals, and the command through
// the router with a case's real original.
#include "native_doc/native_original.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "db/core/connection.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/case_fixture.h"
#include "test_support/temp_dir.h"
#include "util/crypto.h"

namespace km::native_doc {
namespace {

namespace fs = std::filesystem;

struct Originals {
  km::test::TempDir dir;
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A file of `size` zero bytes that takes no disk space.
  fs::path sparse(const std::string& name, std::uint64_t size) {
    fs::path p = write(name, "");
    fs::resize_file(p, size);
    return p;
  }
  Result<NativeDocPayload> load(const std::string& name, const std::string& bytes, std::string ext) {
    return load_native_file(write(name, bytes), name, std::move(ext));
  }
  // The answer as the page receives it, or "error: {text}".
  std::string answer(const std::string& name, const std::string& bytes, std::string ext) {
    auto p = load(name, bytes, std::move(ext));
    return p ? dump_compact(to_json(*p)) : "error: " + p.error().text;
  }
};

TEST(NativeOriginal, AnswersByExtension) {
  const struct {
    const char* what;
    std::string name, ext, bytes, json;
  } cases[] = {
      {"empty text", "a.txt", "txt", "",
       R"({"kind":"text","file_name":"a.txt","ext":"txt","file_size":0,"encoding_label":"UTF-8","docx_base64":null,)"
       R"("text_content":"","line_count":0,"sheets":null})"},
      {"text with a UTF-8 mark", "a.log", "log", "\xEF\xBB\xBF" "abc",
       R"({"kind":"text","file_name":"a.log","ext":"log","file_size":6,"encoding_label":"UTF-8-BOM","docx_base64":null,)"
       R"("text_content":"abc","line_count":1,"sheets":null})"},
      {"Markdown in GB18030", "说明.markdown", "markdown", "# \xD6\xD0\xCE\xC4\n\n- a\n",
       R"({"kind":"markdown","file_name":"说明.markdown","ext":"markdown","file_size":12,"encoding_label":"GB18030",)"
       R"("docx_base64":null,"text_content":"# 中文\n\n- a\n","line_count":3,"sheets":null})"},
      {"JSON re-written", "a.JSON", "json", R"({"b":1,"a":[1,2]})",
       R"({"kind":"text","file_name":"a.JSON","ext":"json","file_size":17,"encoding_label":"UTF-8","docx_base64":null,)"
       R"("text_content":"{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}","line_count":7,"sheets":null})"},
      {"JSON numbers", "n.json", "json", "[1e2,1.0,18446744073709551615]",
       R"({"kind":"text","file_name":"n.json","ext":"json","file_size":30,"encoding_label":"UTF-8","docx_base64":null,)"
       R"("text_content":"[\n  100.0,\n  1.0,\n  18446744073709551615\n]","line_count":5,"sheets":null})"},
      {"JSON with a syntax error stays as it is", "bad.json", "json", "{\"a\":1,}",
       R"({"kind":"text","file_name":"bad.json","ext":"json","file_size":8,"encoding_label":"UTF-8","docx_base64":null,)"
       R"("text_content":"{\"a\":1,}","line_count":1,"sheets":null})"},
      {"CSV", "t.csv", "csv", "a,b\n",
       R"({"kind":"spreadsheet","file_name":"t.csv","ext":"csv","file_size":4,"encoding_label":"UTF-8","docx_base64":null,)"
       R"("text_content":null,"line_count":null,"sheets":[{"name":"t","total_rows":1,"total_cols":2,"truncated":false,)"
       R"("header_row_idx":0,"col_widths_px":[90,90],"rows":[["a","b"]],"merges":[]}]})"},
      {"Word", "w.docx", "docx", "PK\x03\x04",
       R"({"kind":"docx","file_name":"w.docx","ext":"docx","file_size":4,"encoding_label":"OOXML",)"
       R"("docx_base64":"UEsDBA==","text_content":null,"line_count":null,"sheets":null})"},
      {"PDF refused", "a.pdf", "pdf", "%PDF", "error: 该格式 (.pdf) 不属于原生直读电子文档"},
      {"old Word refused", "a.doc", "doc", "x", "error: 该格式 (.doc) 不属于原生直读电子文档"},
      {"no extension refused", "README", "", "x", "error: 该格式 (.) 不属于原生直读电子文档"},
      {"a workbook that is no ZIP package", "a.xlsx", "xlsx", "PK", "error: 无法打开电子表格: 不是 ZIP 文件: Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    Originals o;
    EXPECT_EQ(o.answer(c.name, c.bytes, c.ext), c.json) << c.what;
  }
}

TEST(NativeOriginal, ATextPreviewReadsOnlyItsLimit) {
  Originals o;
  // Larger than the limit, and larger than is sensible to hold twice.
  const fs::path p = o.sparse("huge.log", kMaxNativeTextBytes + 4096);
  auto r = load_native_file(p, "huge.log", "log");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->file_size, kMaxNativeTextBytes + 4096);
  EXPECT_EQ(r->text_content->size(), kMaxNativeTextBytes);
  EXPECT_EQ(r->line_count, 1u);
}

TEST(NativeOriginal, ALimitThatSplitsACharacterKeepsTheEncoding) {
  Originals o;
  // "文" (three bytes) after limit - 1 letters: the limit falls inside it.
  std::string bytes(kMaxNativeTextBytes - 1, 'a');
  bytes += "文\n";
  auto r = o.load("long.txt", bytes, "txt");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->encoding_label, "UTF-8");
  EXPECT_EQ(r->text_content->size(), kMaxNativeTextBytes - 1);
  // A file of exactly the limit is whole: its last character is read as it is.
  bytes.resize(kMaxNativeTextBytes - 1);
  bytes += "\xE6";
  r = o.load("exact.txt", bytes, "txt");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->encoding_label, "GB18030 (容错)");
}

TEST(NativeOriginal, DeepOrHugeJsonIsShownAsItIs) {
  // Nested brackets far past the nesting bound: a recursive writer would
  // overflow its stack on them.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(rewrite_json_text(deep), deep);
  // Within the nesting bound, but the indentation of 200 levels on 300,000
  // elements would pass the pretty text's size bound.
  std::string wide = std::string(199, '[') + "[0";
  for (int i = 0; i < 300'000; ++i) wide += ",0";
  wide += "]" + std::string(199, ']');
  EXPECT_EQ(rewrite_json_text(wide), wide);
  // Too many values to hold parsed: shown as it is without being parsed.
  std::string flat = "[0";
  for (std::size_t i = 0; i < kMaxPrettyJsonValues; ++i) flat += ",0";
  flat += "]";
  EXPECT_EQ(rewrite_json_text(flat), flat);
  // Separators inside strings are not values.
  const std::string commas = "[\"" + std::string(kMaxPrettyJsonValues + 1, ',') + "\"]";
  EXPECT_EQ(rewrite_json_text(commas), "[\n  \"" + std::string(kMaxPrettyJsonValues + 1, ',') + "\"\n]");
  // A moderate nesting is re-written.
  EXPECT_EQ(rewrite_json_text("[[[1]]]"), "[\n  [\n    [\n      1\n    ]\n  ]\n]");
}

TEST(NativeOriginal, WordSizeLimit) {
  Originals o;
  const fs::path at_limit = o.sparse("at.docx", kMaxDocxBytes);
  auto ok = load_native_file(at_limit, "at.docx", "docx");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->docx_base64->size(), (kMaxDocxBytes + 2) / 3 * 4);
  EXPECT_EQ(ok->docx_base64->substr(0, 8), "AAAAAAAA");

  const struct {
    std::uint64_t size;
    const char* text;
  } refused[] = {
      {kMaxDocxBytes + 1, "Word 原件体积过大 (64.0 MB)"},
      {100'000'000, "Word 原件体积过大 (95.4 MB)"},
  };
  for (const auto& c : refused) {
    const fs::path p = o.sparse("big.docx", c.size);
    auto r = load_native_file(p, "big.docx", "docx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(NativeOriginal, UnreadableFiles) {
  Originals o;
  auto r = load_native_file(o.dir.path() / "gone.txt", "gone.txt", "txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "无法读取原件文件信息: No such file or directory");
  // A folder has metadata but no content to read.
  fs::create_directory(o.dir.path() / "d.md");
  r = load_native_file(o.dir.path() / "d.md", "d.md", "md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "读取 Markdown 原件失败: Is a directory");
  fs::create_directory(o.dir.path() / "d.txt");
  r = load_native_file(o.dir.path() / "d.txt", "d.txt", "txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "读取文本原件失败: Is a directory");
  fs::create_directory(o.dir.path() / "d.docx");
  r = load_native_file(o.dir.path() / "d.docx", "d.docx", "docx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "读取 Word 原件失败: Is a directory");
}

class NativeOriginalCommand : public ::testing::Test {
 protected:
  NativeOriginalCommand() {
    fs::create_directories(db.vault / "cases");
    std::ofstream(db.vault / "cases" / "合同.TXT", std::ios::binary) << "\xD6\xD0\xCE\xC4\r\n";
    db.exec(
        "INSERT INTO cases (id, name) VALUES ('c1', '案');"
        "INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) "
        "VALUES ('r1', 'c1', '合同.TXT', 'cases/合同.TXT', '');"
        "INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES ('d1', 'c1', 'r1', 't')");
    h.vault = db.vault;
    h.build_state();
    state::set_db_path(*h.state, db.db_path);
    h.route();
  }
  cases_test::CaseDb db;
  km::test::AppHarness h;
};

TEST_F(NativeOriginalCommand, AnswersThePayloadOrTheFirstFailure) {
  EXPECT_EQ(h.answer("read_doc_native_original", R"({"caseId":"c1","docId":"d1"})"),
            R"({"kind":"text","file_name":"合同.TXT","ext":"txt","file_size":6,"encoding_label":"GB18030",)"
            R"("docx_base64":null,"text_content":"中文\r\n","line_count":1,"sheets":null})");
  EXPECT_EQ(h.answer("read_doc_native_original", R"({"caseId":"c1","docId":"gone"})"),
            "error: 无法查询文书原件记录: Query returned no rows");
  EXPECT_EQ(h.answer("read_doc_native_original", R"({"caseId":"c1"})"),
            "error: invalid args `docId` for command `read_doc_native_original`: "
            "command read_doc_native_original missing required key docId");
}

}  // namespace
}  // namespace km::native_doc
