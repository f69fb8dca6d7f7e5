// Workbook preview: cell texts and dates, date formats, the bounded sheet
// collector, and xlsx and ods files made by a fixture script (kinds, dates,
// the 1904 system, merges, hidden and empty sheets, hostile parts) and the
// choice of reader by extension.
#include "native_doc/workbook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "test_support/temp_dir.h"
#include "test_support/workbook_bytes.h"
#include "util/json.h"

namespace km::native_doc {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// These tests check the spreadsheet preview in layers: one cell to text, then a sheet gathered
// cell by cell, then whole workbooks read from disk. The three helpers here build the cells that
// the first two layers feed in. A SheetCollector takes cells and merges through add, add_block and
// add_merge, and finish, called on the moved collector, gives the rows, totals and merges that are
// compared. The file tests read packages from temporary directories, most of them from one that
// fixtures() fills on first use, and go through read_ok, which turns a failed read into a test
// failure and an empty list.
WorkbookCell num(double v) { return {.kind = CellKind::Float, .number = v}; }
WorkbookCell date(double v) { return {.kind = CellKind::DateTime, .number = v}; }
WorkbookCell text(std::string s) { return {.kind = CellKind::Text, .text = std::move(s)}; }

TEST(CellDisplayText, NumbersBooleansErrorsAndDates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are rounded to eight decimals and lose their trailing zeros, but a negative value
  // that rounds to nothing keeps its sign, so -0.000000001 gives "-0". For dates, serial 1 is
  // 1900-01-01 and 59 is February 28; 60, the leap day that 1900 never had, gives February 28
  // again, and 61 is March 1. A time is printed only when the serial has a fraction, and a serial
  // too far out for a date falls back to plain number text.
  const struct {
    WorkbookCell cell;
    const char* want;
  } cases[] = {
      {num(3.0), "3"},
      {num(-42.0), "-42"},
      {num(0.1), "0.1"},
      {num(2.5), "2.5"},
      {num(1.0 / 3.0), "0.33333333"},
      {num(999999999999999.0), "999999999999999"},
      {num(1e15), "1000000000000000"},
      {num(-0.000000001), "-0"},
      {num(-0.0), "-0"},
      {num(128000.55), "128000.55"},
      {num(0.00000001), "0.00000001"},
      {num(0.000000015), "0.00000001"},  // the double lies just below the tie
      {num(1234567.123456789), "1234567.12345679"},
      {num(-9999999.99), "-9999999.99"},
      {num(12345678.125), "12345678.125"},
      {num(123456789012.34567), "123456789012.34567261"},  // its exact binary value
      {num(nan), "NaN"},
      {num(inf), "inf"},
      {num(-inf), "-inf"},
      {{.kind = CellKind::Int, .integer = -7}, "-7"},
      {{.kind = CellKind::Bool, .boolean = true}, "TRUE"},
      {{.kind = CellKind::Bool}, "FALSE"},
      {{.kind = CellKind::Error, .text = "#DIV/0!"}, "#DIV/0!"},
      {{.kind = CellKind::DateTimeIso, .text = "PT18H00M00S"}, "PT18H00M00S"},
      {text("line\r\r"), "line"},
      {text("a\rb"), "a\rb"},
      {{}, ""},
      {date(45292), "2024-01-01"},
      {date(45292.5), "2024-01-01 12:00:00"},
      {date(0.75), "1899-12-31 18:00:00"},
      {date(1), "1900-01-01"},
      {date(59), "1900-02-28"},
      {date(60), "1900-02-28"},
      {date(61), "1900-03-01"},
      {date(45292 + 1.5 / 86400), "2024-01-01 00:00:01.500"},
      {date(1e12), "1000000000000"},
      {date(-1e9), "-1000000000"},
  };
  // The wanted text is printed as well, because a failure inside the loop does not otherwise tell
  // which row it came from.
  for (const auto& c : cases) EXPECT_EQ(cell_display_text(c.cell), c.want) << c.want;
  // With the 1904 flag set, serial 0 is itself a calendar day. The same serial therefore means a
  // date 1462 days later than in the 1900 system.
  EXPECT_EQ(date_serial_text(0, true), "1904-01-01");
  EXPECT_EQ(error_code_text(0x07), "#DIV/0!");
  EXPECT_EQ(error_code_text(0x2A), "#N/A");
  // A code without a name still gives visible text, so the cell does not look empty.
  EXPECT_EQ(error_code_text(0x2B), "#UNKNOWN!");
}

// Built-in formats are judged by id alone, here with an empty code, and the rows sit on the edges
// of the ranges: 36 is a date and 37 is not, 58 is and 59 is not. Id 164 is judged by its code.
// There a letter counts only outside quotes, escapes and colour brackets, so the d in "day", \d
// and [Red] makes no date, while the h in [h] does.
TEST(IsDateFormat, BuiltInIdsAndCustomCodes) {
  const struct {
    std::uint32_t id;
    const char* code;
    bool want;
  } cases[] = {
      {14, "", true},  {22, "", true},  {27, "", true},  {31, "", true},   {36, "", true},
      {45, "", true},  {50, "", true},  {58, "", true},  {0, "", false},   {2, "", false},
      {37, "", false}, {49, "", false}, {59, "", false},
      {164, "yyyy/mm/dd", true},
      {164, "yyyy\"年\"m\"月\"d\"日\"", true},
      {164, "[h]:mm", true},
      {164, "0.00", false},
      {164, "[Red]0.00", false},
      {164, "\"day\"0", false},
      {164, "\\d0", false},
      {164, "General", false},
      {164, "#,##0;[Red]-#,##0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_date_format(c.id, c.code), c.want) << c.id << " " << c.code;
}

TEST(SheetCollector, RangeTrailingBlanksAndRowCap) {
  {
    SheetCollector col;
    col.add(0, 0, text("a"));
    col.add(1, 2, num(1));
    col.add(2, 0, text("  "));  // blank rows at the end are dropped
    // This blank also lies in column 5, so it shows that a dropped cell does not widen the sheet:
    // the width stays at three, set by the number in column 2.
    col.add(3, 5, text(" "));
    auto s = std::move(col).finish("s");
    EXPECT_EQ(s.rows, (Rows{{"a", "", ""}, {"", "", "1"}}));
    EXPECT_EQ(s.total_rows, 2u);
    EXPECT_EQ(s.total_cols, 3u);
    EXPECT_FALSE(s.truncated);
  }
  {
    SheetCollector col;
    // This goes 10,000 rows past the cap. The rows beyond it are not stored but still count, so
    // total_rows says 60,000 while rows holds 50,000.
    for (std::uint64_t r = 0; r < 60'000; ++r) col.add(r, 0, num(static_cast<double>(r)));
    // This pass returns to row 0 after the last row and runs past the column limit. Unlike
    // total_rows, total_cols reports the kept width, 256, and not the 300 columns given.
    for (std::uint64_t c = 0; c < 300; ++c) col.add(0, c, text("x"));
    auto s = std::move(col).finish("big");
    EXPECT_EQ(s.rows.size(), 50'000u);
    EXPECT_EQ(s.total_rows, 60'000u);
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(s.total_cols, 256u);
  }
  {
    // A repeated block far larger than the grid costs only the kept part.
    SheetCollector col;
    // The last two numbers are how many rows and columns the text fills. That is over 16 billion
    // cells, so a loop over the whole block would not finish in reasonable time; 50,000 by 256 are
    // kept.
    col.add_block(0, 0, 1'000'000, 16'384, text("r"));
    auto s = std::move(col).finish("rep");
    EXPECT_EQ(s.rows.size(), 50'000u);
    EXPECT_EQ(s.total_cols, 256u);
    EXPECT_EQ(s.total_rows, 1'000'000u);
  }
  {
    // Cells out of order, one of them far away: rows and columns above or
    // left of the stored ones shift them only within the window.
    SheetCollector col;
    // The far cell comes first, so the window begins there and must move when the nearer cells
    // arrive. In the end the sheet starts at row 1, column 2, the smallest of each, and "b" from
    // (3, 5) lands at row 2, column 3 of the result.
    col.add(4'000'000'000, 4'000'000'000, text("far"));
    col.add(3, 5, text("b"));
    col.add(3, 2, text("a"));
    col.add(1, 2, text("top"));
    auto s = std::move(col).finish("far");
    EXPECT_EQ(s.rows, (Rows{{"top", "", "", ""}, {"", "", "", ""}, {"a", "", "", "b"}}));
    // Rows are counted from the first used one: 4,000,000,000 - 1 + 1.
    EXPECT_EQ(s.total_rows, 4'000'000'000u);
    EXPECT_TRUE(s.truncated);
  }
  {
    // Merges: one-cell merges dropped, ends clamped, sheet coordinates kept.
    SheetCollector col;
    col.add(1, 1, text("a"));
    col.add(2, 2, text("b"));
    // The numbers are start row, start column, end row and end column, all inclusive and from
    // zero. The two cells above make a grid of two by two, so this end column 2 is cut to 1, the
    // merge ending at (9, 9) is cut to (1, 1), and the one starting at row 5 is dropped.
    col.add_merge({0, 0, 0, 2});
    col.add_merge({1, 1, 1, 1});
    col.add_merge({1, 0, 9, 9});
    col.add_merge({5, 0, 6, 1});
    auto s = std::move(col).finish("m");
    // An assert is used so that the test stops before it indexes a list that is too short.
    ASSERT_EQ(s.merges.size(), 2u);
    EXPECT_EQ(s.merges[0].end_col, 1u);  // clamped to total_cols - 1
    EXPECT_EQ(s.merges[1].start_row, 1u);
    EXPECT_EQ(s.merges[1].end_row, 1u);
  }
}

TEST(SheetCollector, CellsInAnyOrderGiveTheSameSheet) {
  // 300 × 300 cells: the kept 256 columns of each row; backwards and
  // interleaved orders put more cells aside than the grid holds, so the
  // grid is laid out again while they arrive.
  constexpr std::uint64_t n = 300;
  Rows want(n, std::vector<std::string>(kMaxSheetCols));
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::uint64_t c = 0; c < kMaxSheetCols; ++c) want[r][c] = std::to_string(r) + "," + std::to_string(c);
  }
  // Each order maps a running number i to one cell, so that i from 0 to 89,999 visits every cell
  // once. For i = 302, row by row gives (1, 2), backwards gives (298, 297) and column by column
  // gives (2, 1).
  const struct {
    const char* what;
    std::uint64_t (*row)(std::uint64_t i);
    std::uint64_t (*col)(std::uint64_t i);
  } orders[] = {
      {"row by row", [](std::uint64_t i) { return i / n; }, [](std::uint64_t i) { return i % n; }},
      {"backwards", [](std::uint64_t i) { return n - 1 - i / n; }, [](std::uint64_t i) { return n - 1 - i % n; }},
      {"column by column", [](std::uint64_t i) { return i % n; }, [](std::uint64_t i) { return i / n; }},
  };
  for (const auto& o : orders) {
    SheetCollector col;
    // The first cell of the order is written twice, here and again at i = 0. The later text has to
    // win, even while the grid is being moved.
    col.add(o.row(0), o.col(0), text("overwritten"));
    for (std::uint64_t i = 0; i < n * n; ++i) {
      const std::uint64_t r = o.row(i), c = o.col(i);
      col.add(r, c, text(std::to_string(r) + "," + std::to_string(c)));
    }
    auto s = std::move(col).finish("s");
    EXPECT_EQ(s.rows, want) << o.what;
    EXPECT_EQ(s.total_cols, kMaxSheetCols) << o.what;
    EXPECT_EQ(s.total_rows, n) << o.what;
  }
}

TEST(WorkbookTables, SharedStringsAndMergesStayBounded) {
  SharedStrings strings;
  // Empty strings add no text, so it is the number of entries that reaches its limit here. The
  // table must accept exactly kMaxSharedStrings of them.
  for (std::size_t i = 0; i < kMaxSharedStrings; ++i) ASSERT_TRUE(strings.add({}));
  auto over = strings.add("one more");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "共享字符串表过大");
  // This index is one past the last entry. Null shows both that a dangling index is answered
  // without a failure and that the refused string was not stored.
  EXPECT_EQ(strings.at(kMaxSharedStrings), nullptr);
  SharedStrings text;
  // The second limit is on the bytes of text: a single string may use it up exactly, and then one
  // more byte is refused.
  ASSERT_TRUE(text.add(std::string(kMaxSharedStringBytes, 'x')));
  EXPECT_FALSE(text.add("y"));

  // Only the start of a merge decides whether it can touch the grid. Row 49,999 and column 255 are
  // the last kept ones, so a merge starting there passes although it ends outside, while a start
  // at row 50,000 or column 256 fails.
  const struct {
    NativeSheetMerge m;
    bool kept;
  } merges[] = {
      {{0, 0, 0, 2}, true},
      {{49'999, 255, 50'000, 300}, true},
      {{50'000, 0, 50'001, 1}, false},  // begins below any kept grid
      {{0, 256, 1, 257}, false},
      {{3, 3, 3, 3}, false},  // one cell
  };
  for (const auto& c : merges) EXPECT_EQ(merge_may_be_kept(c.m), c.kept) << c.m.start_row << "," << c.m.start_col;
}

struct Fixtures {
  km::test::TempDir dir;
  // The directory is in single quotes so that the shell keeps a path with spaces as one argument.
  // A failed script is reported in whichever test first asks for the fixtures.
  Fixtures() {
    const std::string cmd = std::string("/usr/bin/python3 ") + KM_SOURCE_ROOT +
                            "/tests/native_doc/scripts/make_workbooks.py '" + dir.path().string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  fs::path operator/(const char* name) const { return dir.path() / name; }
};

// The static is built on the first call, so Python runs once, and only when a test needs the
// files. Later tests share the directory, so a file added there needs a name that no other test
// relies on.
const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// On failure this reports the path and the reader's message and returns an empty list, so a test
// that asserts the number of sheets stops there.
std::vector<NativeSheetData> read_ok(const fs::path& p) {
  auto r = read_native_spreadsheet(p);
  EXPECT_TRUE(r) << p << ": " << (r ? "" : r.error().text);
  return r ? *r : std::vector<NativeSheetData>{};
}

TEST(ReadNativeSpreadsheet, XlsxSharedStringsAnswerAsBefore) {
  // Shared strings repeated down a column and across rows, one with a
  // trailing CR and one escaped, inline strings, numbers, dates, empty and
  // valueless cells, a dangling shared index, a cell given twice, a row
  // that starts left of the first, and a cell past the first 50,000 rows.
  km::test::TempDir dir;
  const fs::path path = dir.path() / "shared.xlsx";
  const std::string ns = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // Attribute t="s" makes the value an index into the shared strings, and s="1" picks the second
  // cell style, whose format 14 turns 45292 into a date. Index 99 does not exist and gives an
  // empty cell, C4 keeps its second value, 7, and A3 moves the left edge of the sheet to column A.
  const std::string sheet =
      "<worksheet" + ns + "><sheetData>"
      R"(<row r="1"><c r="B1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c><c r="D1" t="s"><v>2</v></c></row>)"
      R"(<row r="2"><c r="B2" t="s"><v>3</v></c><c r="C2"><v>128000.5</v></c><c r="D2" s="1"><v>45292</v></c>)"
      R"(<c r="E2" t="inlineStr"><is><t>行内</t></is></c></row>)"
      R"(<row r="3"><c r="A3" t="s"><v>3</v></c><c r="B3" t="s"><v>4</v></c><c r="C3"/><c r="D3" t="s"><v>99</v></c>)"
      R"(<c r="E3" t="s"><v>5</v></c></row>)"
      R"(<row r="4"><c r="B4" t="s"><v>3</v></c><c r="C4" t="s"><v>3</v></c><c r="C4"><v>7</v></c></row>)"
      R"(<row r="50005"><c r="B50005" t="s"><v>3</v></c></row>)"
      "</sheetData></worksheet>";
  // The parts find each other through relationships: the root one names the workbook, and the
  // workbook's own map rId1 to the sheet and name the strings and styles. Renaming a part means
  // changing its Target too.
  km::test::wb::write_zip(
      path, {{"_rels/.rels", "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel +
                                 "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
             {"xl/workbook.xml", "<workbook" + ns + " xmlns:r=\"" + rel.substr(0, rel.size() - 15) +
                                     "\"><sheets><sheet name=\"流水\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
             {"xl/_rels/workbook.xml.rels",
              "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel +
                  "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel +
                  "sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + rel +
                  "styles\" Target=\"styles.xml\"/></Relationships>"},
             {"xl/styles.xml", "<styleSheet" + ns + R"(><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)"},
             {"xl/sharedStrings.xml", "<sst" + ns + "><si><t>户名</t></si><si><t>金额</t></si><si><t>日期</t></si>"
                                      "<si><t>北京某某科技有限公司</t></si><si><t>尾行\r</t></si><si><t>a_x0009_b</t></si></sst>"},
             {"xl/worksheets/sheet1.xml", sheet}});
  auto sheets = read_ok(path);
  ASSERT_EQ(sheets.size(), 1u);
  // The whole JSON is compared, so key order, widths and header choice are pinned as well. Row
  // 50005 counts in total_rows and sets truncated, but the blank rows before it are not written
  // out.
  EXPECT_EQ(dump_compact(write_native_sheet(std::move(sheets[0]))),
            R"({"name":"流水","total_rows":50005,"total_cols":5,"truncated":true,"header_row_idx":0,)"
            R"("col_widths_px":[186,186,90,106,90],"rows":[["","户名","金额","日期",""],)"
            R"(["","北京某某科技有限公司","128000.5","2024-01-01","行内"],)"
            R"(["北京某某科技有限公司","尾行","","","a\tb"],["","北京某某科技有限公司","7","",""]],"merges":[]})");
}

TEST(ReadNativeSpreadsheet, XlsxKindsDatesMergesAndSheets) {
  auto sheets = read_ok(fixtures() / "kinds.xlsx");
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[0].name, "流水");
  EXPECT_EQ(sheets[0].rows, (Rows{{"标题", "", ""},
                                  {"42", "2.5", "0.33333333"},
                                  {"2024-01-01", "2024-01-01 12:00:00", "1899-12-31 18:00:00"},
                                  {"TRUE", "#DIV/0!", "line"},
                                  {"2024-03-05", "", ""}}));
  ASSERT_EQ(sheets[0].merges.size(), 1u);
  const auto& m = sheets[0].merges[0];
  EXPECT_EQ((std::vector<std::uint64_t>{m.start_row, m.start_col, m.end_row, m.end_col}),
            (std::vector<std::uint64_t>{0, 0, 0, 2}));
  // The header is the second row, below the title that the merge spreads over all three columns.
  EXPECT_EQ(sheets[0].header_row_idx, 1u);
  EXPECT_EQ(sheets[0].col_widths_px.size(), 3u);
  // The hidden sheet starts at B2: its rows start there, its merge keeps
  // the sheet's own coordinates.
  EXPECT_EQ(sheets[1].name, "隐藏");
  EXPECT_EQ(sheets[1].rows, (Rows{{"x", ""}, {"", "y"}}));
  ASSERT_EQ(sheets[1].merges.size(), 1u);
  // Row 1 and column 1 are B2 counted from zero, whereas the text of B2 stands at rows[0][0]. Code
  // that lays merges over the rows must allow for this offset.
  EXPECT_EQ(sheets[1].merges[0].start_row, 1u);
  EXPECT_EQ(sheets[1].merges[0].start_col, 1u);
  // An empty sheet is kept with nothing in it.
  EXPECT_EQ(sheets[2].name, "空");
  EXPECT_TRUE(sheets[2].rows.empty());
  EXPECT_EQ(sheets[2].total_rows, 0u);
  EXPECT_EQ(sheets[2].total_cols, 0u);
}

TEST(ReadNativeSpreadsheet, Xlsx1904SparseGiantAndDoctype) {
  auto mac = read_ok(fixtures() / "mac1904.xlsx");
  ASSERT_EQ(mac.size(), 1u);
  // The date system is a property of the workbook and has to reach the conversion of each cell.
  // Without it the date would come out about four years early.
  EXPECT_EQ(mac[0].rows, (Rows{{"2024-01-01"}}));

  auto sparse = read_ok(fixtures() / "sparse.xlsx");
  ASSERT_EQ(sparse.size(), 1u);
  // This is the last row an xlsx sheet can have. It counts in the total although only the two rows
  // at the top are kept.
  EXPECT_EQ(sparse[0].total_rows, 1'048'576u);
  EXPECT_TRUE(sparse[0].truncated);
  EXPECT_EQ(sparse[0].total_cols, 2u);
  EXPECT_EQ(sparse[0].rows, (Rows{{"top", ""}, {"", "next"}}));

  // The sheet whose part declares entities is left out; the other stays.
  auto doctype = read_ok(fixtures() / "doctype.xlsx");
  // The read as a whole still succeeds: a refused part costs its own sheet and nothing more.
  ASSERT_EQ(doctype.size(), 1u);
  EXPECT_EQ(doctype[0].name, "ok");
}

TEST(ReadNativeSpreadsheet, OdsKindsRepeatsAndEmptyWorkbook) {
  auto sheets = read_ok(fixtures() / "kinds.ods");
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].name, "账户");
  // A time given as an ISO duration stays as written, and the double space and line break inside a
  // text survive.
  EXPECT_EQ(sheets[0].rows, (Rows{{"户名", "3", "0.1", "TRUE"},
                                  {"2024-01-01", "PT18H00M00S", "a  b\nc", "a  b\nc"}}));
  EXPECT_EQ(sheets[0].total_rows, 2u);
  EXPECT_FALSE(sheets[0].truncated);
  EXPECT_TRUE(sheets[0].merges.empty());
  EXPECT_EQ(sheets[1].name, "空表");
  EXPECT_TRUE(sheets[1].rows.empty());

  auto empty = read_ok(fixtures() / "empty.ods");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].name, "Sheet1");
  EXPECT_EQ(empty[0].total_rows, 0u);
  EXPECT_TRUE(empty[0].col_widths_px.empty());
}

TEST(ReadNativeSpreadsheet, DetectionByExtensionAndRefusals) {
  // An upper-case extension tries every format in turn.
  fs::path upper = fixtures().dir.path() / "COPY.XLSX";
  fs::copy_file(fixtures() / "kinds.xlsx", upper, fs::copy_options::overwrite_existing);
  EXPECT_EQ(read_ok(upper).size(), 3u);
  fs::path ods_as = fixtures().dir.path() / "odd.dat";
  // This extension names no format, so the content has to identify the file as ods.
  fs::copy_file(fixtures() / "kinds.ods", ods_as, fs::copy_options::overwrite_existing);
  EXPECT_EQ(read_ok(ods_as)[0].name, "账户");

  fs::path junk = fixtures().dir.path() / "junk.bin";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // reader opens the file.
  std::ofstream(junk) << "not a workbook";
  auto r = read_native_spreadsheet(junk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "无法打开电子表格: Cannot detect file format");

  // With a known extension the format's own reader answers.
  fs::path fake = fixtures().dir.path() / "fake.xlsx";
  std::ofstream(fake) << "not a zip";
  auto f = read_native_spreadsheet(fake);
  ASSERT_FALSE(f);
  // Only the prefix is compared, because the rest is the xlsx reader's own wording.
  EXPECT_TRUE(f.error().text.starts_with("无法打开电子表格: ")) << f.error().text;
}

}  // namespace
}  // namespace km::native_doc
