// Preview sheets from CSV and TSV files: the delimiter sniff, skipped blank
// records, padding, the row cap with the full count, quoting and record
// endings, the sheet name, the encoding label, the bounds on kept text, and
// the header guess and column widths.
#include "native_doc/native_sheet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "util/text.h"

namespace km::native_doc {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// Files are written under a TempDir the struct holds, so one instance can serve several reads
// within a test.
struct CsvFiles {
  km::test::TempDir dir;
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The name must carry an extension: for one without a dot, substr(1) on the empty extension
  // would throw. The extension is lower-cased here because read_native_csv takes it apart from the
  // path, so "a.TSV" is read as "tsv".
  NativeSheetData read(const std::string& name, const std::string& bytes, std::string* label = nullptr) {
    fs::path p = write(name, bytes);
    std::string ext = p.extension().string().substr(1);
    auto r = read_native_csv(p, text::ascii_lower(ext));
    // The ASSERT macros need a void function, so a failed read is recorded here and answered with
    // an empty sheet, which the caller's comparisons then reject.
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r) return {};
    // The label is written after the success check, so a failed read leaves the caller's earlier
    // value in place.
    if (label) *label = r->encoding_label;
    return r->sheet;
  }
};

TEST(ReadNativeCsv, DelimitersRecordsAndPadding) {
  const struct {
    const char* what;
    std::string name;
    std::string bytes;
    Rows rows;
  } cases[] = {
      {"semicolons without commas", "a.csv", "a;b;c\n1;2;3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"one semicolon is not enough", "a.csv", "a;b\n", {{"a;b"}}},
      {"more tabs than commas", "a.csv", "a\tb\tc,d\n", {{"a", "b", "c,d"}}},
      {"a .tsv uses tabs whatever it holds", "a.TSV", "a,b,c\td\n", {{"a,b,c", "d"}}},
      {"the sample is the first five lines", "a.csv", "x\nx\nx\nx\nx\na;b;c;d\n",
       {{"x"}, {"x"}, {"x"}, {"x"}, {"x"}, {"a;b;c;d"}}},
      {"blank records are skipped, short rows padded", "a.csv", "1,2,3\n \t, ,\u3000\n\n1,2,3,4,5\n",
       {{"1", "2", "3", "", ""}, {"1", "2", "3", "4", "5"}}},
      {"quotes, doubled quotes, delimiters and line feeds inside", "a.csv",
       "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\"\n", {{"a,b", "say \"hi\"", "two\nlines"}}},
      {"CR, LF and CRLF end records", "a.csv", "a\rb\r\nc\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"trailing carriage returns of a field are removed", "a.csv", "\"a\r\r\",b\n", {{"a", "b"}}},
      {"a stray quote is a character; text after a closing quote joins", "a.csv", "ab\"c,\"x\"y\n",
       {{"ab\"c", "xy"}}},
      {"a quote left open runs to the end", "a.csv", "a,\"b\nc", {{"a", "b\nc"}}},
  };
  // A fresh folder per case keeps the repeated name "a.csv" from meeting the file of an earlier
  // case.
  for (const auto& c : cases) {
    CsvFiles f;
    const NativeSheetData s = f.read(c.name, c.bytes);
    // Blank records count neither as rows nor in the total: the padding case has four records, two
    // of them blank, and expects 2 for both.
    EXPECT_EQ(s.rows, c.rows) << c.what;
    EXPECT_EQ(s.total_rows, c.rows.size()) << c.what;
    // Padding makes the rows equally wide, so the first expected row gives the width: 5 in the
    // padding case, though its first record has 3 fields.
    EXPECT_EQ(s.total_cols, c.rows.empty() ? 0 : c.rows[0].size()) << c.what;
    EXPECT_FALSE(s.truncated) << c.what;
    EXPECT_TRUE(s.merges.empty()) << c.what;
    EXPECT_EQ(s.col_widths_px.size(), s.total_cols) << c.what;
  }
}

TEST(ReadNativeCsv, KeepsFiftyThousandRowsAndCountsTheRest) {
  CsvFiles f;
  std::string bytes;
  // Each row holds its own index, so the last kept row, "49999", proves that the first 50,000 were
  // kept and in order.
  for (int i = 0; i < 60'000; ++i) bytes += std::to_string(i) + ",x\n";
  const NativeSheetData s = f.read("big.csv", bytes);
  EXPECT_EQ(s.rows.size(), kMaxSheetRows);
  EXPECT_EQ(s.total_rows, 60'000u);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.rows.back(), (std::vector<std::string>{"49999", "x"}));

  // Exactly at the cap nothing is cut.
  bytes.clear();
  // The mark is set by the first row past the cap, not by reaching it.
  for (int i = 0; i < 50'000; ++i) bytes += "1\n";
  const NativeSheetData at_cap = f.read("cap.csv", bytes);
  EXPECT_EQ(at_cap.total_rows, 50'000u);
  EXPECT_FALSE(at_cap.truncated);
}

TEST(ReadNativeCsv, CutsColumnsPastTheLimitWithoutAMark) {
  CsvFiles f;
  std::string line;
  // Fields run from 0 to 299, so a last kept value of "255" shows that the first 256 columns stay
  // and the tail is dropped.
  for (int i = 0; i < 300; ++i) line += (i ? "," : "") + std::to_string(i);
  const NativeSheetData s = f.read("wide.csv", line + "\n");
  EXPECT_EQ(s.total_cols, kMaxSheetCols);
  EXPECT_EQ(s.rows[0].back(), "255");
  EXPECT_FALSE(s.truncated);
}

TEST(ReadNativeCsv, NameAndEncodingLabel) {
  CsvFiles f;
  std::string label;
  // 姓名,金额 in GB18030.
  const NativeSheetData s = f.read("report.2024.csv", "\xD0\xD5\xC3\xFB,\xBD\xF0\xB6\xEE\n", &label);
  // The sheet name loses its last extension alone; the earlier dot stays.
  EXPECT_EQ(s.name, "report.2024");
  EXPECT_EQ(label, "GB18030");
  EXPECT_EQ(s.rows, (Rows{{"姓名", "金额"}}));

  // The literal is split because a hex escape takes as many hex digits as follow: "\xBFa" would
  // swallow the first cell's letter. The row below also shows that the mark does not end up in
  // that cell.
  const NativeSheetData bom = f.read("b.csv", "\xEF\xBB\xBF" "a,b\n", &label);
  EXPECT_EQ(label, "UTF-8-BOM");
  EXPECT_EQ(bom.rows, (Rows{{"a", "b"}}));

  // A UTF-16 export with its mark: a tab-separated sheet of 日期 and 金额.
  const NativeSheetData utf16 =
      f.read("导出.tsv", std::string("\xFF\xFE\xE5\x65\x1F\x67\x09\x00\xD1\x91\x9D\x98\x0D\x00\x0A\x00", 16), &label);
  // The explicit length of 16 above keeps the zero bytes, at which a C string would end. Tabs and
  // the CR LF pair are found after decoding, so the file gives one record.
  EXPECT_EQ(label, "UTF-16LE");
  EXPECT_EQ(utf16.name, "导出");
  EXPECT_EQ(utf16.rows, (Rows{{"日期", "金额"}}));

  // An empty file is a successful read. Its header index is 0 although there is no row 0, so users
  // of the index must look at total_rows first.
  const NativeSheetData empty = f.read("empty.csv", "", &label);
  EXPECT_EQ(label, "UTF-8");
  EXPECT_EQ(empty.total_rows, 0u);
  EXPECT_EQ(empty.total_cols, 0u);
  EXPECT_EQ(empty.header_row_idx, 0u);
}

TEST(ReadNativeCsv, AQuoteLeftOpenInAHugeFileKeepsABoundedCell) {
  CsvFiles f;
  // 1.5 MiB of three-byte characters inside one open quote: the cell keeps
  // at most its limit and ends on a whole character.
  std::string big = "a,\"";
  for (int i = 0; i < 512 * 1024; ++i) big += "中";
  const NativeSheetData s = f.read("open.csv", big);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_LE(s.rows[0][1].size(), kMaxCellBytes);
  // Dropping a split three-byte character loses at most two bytes, so the size stays above the
  // limit minus 3. With a limit of 10 bytes the cell would keep 9.
  EXPECT_GT(s.rows[0][1].size(), kMaxCellBytes - 3);
  EXPECT_TRUE(text::is_valid_utf8(s.rows[0][1]));
}

TEST(ReadNativeCsv, RowsPastTheTextBudgetAreCountedNotKept) {
  CsvFiles f;
  // Rows of one full-size cell each: 64 fill the budget exactly.
  const std::size_t fit = kMaxSheetTextBytes / kMaxCellBytes;
  std::string bytes;
  // Each row is one full cell and its line feed; reserving up front avoids copying this large
  // string as it grows.
  bytes.reserve((fit + 2) * (kMaxCellBytes + 1));
  for (std::size_t i = 0; i < fit + 2; ++i) bytes.append(kMaxCellBytes, 'x').push_back('\n');
  const NativeSheetData s = f.read("cells.csv", bytes);
  // The row that fills the budget to the last byte is still kept. With a fit of 64, 66 rows are
  // written, 64 kept and 66 counted.
  EXPECT_EQ(s.rows.size(), fit);
  EXPECT_EQ(s.rows.back()[0].size(), kMaxCellBytes);
  EXPECT_EQ(s.total_rows, fit + 2);
  EXPECT_TRUE(s.truncated);
}

TEST(ReadNativeCsv, UnreadableFile) {
  km::test::TempDir dir;
  // The text after the colon is the system's own message for the error.
  auto r = read_native_csv(dir.path() / "missing.csv", "csv");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "无法读取表格文件: No such file or directory");
}

TEST(DetectHeaderRow, ThreeCellsInTwentyRowsElseTwoInTen) {
  // Non-empty cells are what count, not the row's length: the rows hold 1, 0 and 5 of them, so the
  // third is the first to reach three.
  const Rows title_then_header = {{"案件清单", "", ""}, {"", "", ""}, {"a", "b", "c", "d", "e"}};
  EXPECT_EQ(detect_header_row(title_then_header), 2u);
  Rows pairs(12, std::vector<std::string>{"x", ""});
  // No row here has three filled cells, so the weaker rule of two cells in the first 10 rows
  // decides.
  pairs[4] = {"x", "y"};
  EXPECT_EQ(detect_header_row(pairs), 4u);
  pairs[4] = {"x", ""};
  pairs[11] = {"x", "y"};  // beyond the first 10
  EXPECT_EQ(detect_header_row(pairs), 0u);
  EXPECT_EQ(detect_header_row({}), 0u);
  Rows late(25, std::vector<std::string>{"x"});
  // Index 21 lies outside both search ranges, so the answer falls back to row 0.
  late[21] = {"a", "b", "c"};  // beyond the first 20
  EXPECT_EQ(detect_header_row(late), 0u);
}

TEST(ComputeColWidths, UnitsPixelsAndBounds) {
  // A Chinese character counts as two units, so these 20 make 40, and a header cell adds 2: 42
  // units, or 8 * 42 + 26 = 362 pixels.
  const std::string zh20 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "字";
    return s;
  }();
  const struct {
    const char* what;
    Rows rows;
    std::size_t header;
    std::vector<std::uint64_t> px;
  } cases[] = {
      {"short header over short data", {{"abcd"}, {"1"}}, 0, {90}},
      {"20 Chinese header characters", {{zh20}}, 0, {8 * 42 + 26}},
      {"a long data cell", {{"h"}, {std::string(130, 'x')}}, 0, {420}},
      {"only the first line counts", {{"h"}, {"abcdefghij\r\n" + std::string(100, 'x')}}, 0, {8 * 10 + 26}},
      {"rows before the header are not measured", {{std::string(40, 'x')}, {"h"}}, 1, {8 * 8 + 26}},
      {"data cells add no 2 units", {{"h", "h"}, {std::string(9, 'x'), ""}}, 0, {8 * 9 + 26, 90}},
      {"a header index past the rows", {{"abc"}}, 5, {90}},
  };
  // A width is 8 pixels a unit plus 26, held between 90 and 420. "abcd" as a header has 4 + 2
  // units, or 74, and is raised to 90; 130 data characters give 1066 and are lowered to 420.
  for (const auto& c : cases) {
    // The number of expected widths doubles as the column count passed in.
    EXPECT_EQ(compute_col_widths_px(c.rows, c.header, c.px.size()), c.px) << c.what;
  }
  // Only the header row and the 250 rows after it are measured.
  Rows many(260, std::vector<std::string>{"x"});
  // Index 251 is the 251st row after the header and is ignored; index 250 is the last one
  // measured, and its 40 characters give 346 pixels.
  many[0] = {"h"};
  many[251] = {std::string(40, 'x')};
  EXPECT_EQ(compute_col_widths_px(many, 0, 1), (std::vector<std::uint64_t>{90}));
  many[250] = {std::string(40, 'x')};
  EXPECT_EQ(compute_col_widths_px(many, 0, 1), (std::vector<std::uint64_t>{8 * 40 + 26}));
}

TEST(WriteNativeSheet, MembersInOrder) {
  // The merge reaches column 2 of a one-column sheet on purpose: the writer passes ranges through
  // as given. The unset truncated member must come out as false.
  NativeSheetData s{.name = "S", .total_rows = 1, .total_cols = 1, .header_row_idx = 0, .col_widths_px = {90},
                    .rows = {{"a"}}, .merges = {{0, 0, 0, 2}}};
  EXPECT_EQ(dump_compact(write_native_sheet(s)),
            R"({"name":"S","total_rows":1,"total_cols":1,"truncated":false,"header_row_idx":0,)"
            R"("col_widths_px":[90],"rows":[["a"]],"merges":[{"start_row":0,"start_col":0,"end_row":0,"end_col":2}]})");
}

}  // namespace
}  // namespace km::native_doc
