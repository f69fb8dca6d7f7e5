// The binary workbook readers: legacy xls (BIFF8 in an OLE2 compound file)
// and xlsb (BIFF12 parts in a ZIP package), built byte by byte in the test:
// cell kinds, dates (built-in East Asian formats, the 1904 system), merges,
// hidden, chart and empty sheets, strings continued across records, and
// damaged or hostile containers that must be refused rather than loop.
#include "native_doc/workbook.h"

#include <gmock/gmock.h>
#include <functional>
#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/workbook_bytes.h"

namespace km::native_doc {
namespace {

namespace fs = std::filesystem;
namespace wb = km::test::wb;
using Rows = std::vector<std::vector<std::string>>;
using ::testing::HasSubstr;

// Flattens a merge to start row, start column, end row, end column, so that one comparison covers
// the four and a failure prints them.
std::vector<std::uint64_t> coords(const NativeSheetMerge& m) {
  return {m.start_row, m.start_col, m.end_row, m.end_col};
}

// ---- xls fixtures ----

// Formats: xf 0 general, 1 date (14), 2 date-time (22), 3 the Chinese
// built-in date 31, 4 a custom code.
std::string xls_globals(bool date1904) {
  // Cells name a format by its position among the xf records, so their order here must match the
  // numbers used in the fixtures below.
  return wb::date_mode(date1904) + wb::format(164, "yyyy/mm/dd") + wb::xf(0) + wb::xf(14) + wb::xf(22) +
         wb::xf(31) + wb::xf(164);
}

// Four sheets: one with the cell kinds, a hidden one, a chart and an empty one. The stream is
// small enough to be stored in the mini stream.
std::string kinds_stream() {
  // Arguments run row, column, then format or string index. The mulrk values are stored times 100,
  // so 314 and -5 read as 3.14 and -0.05. A formula_special of kind 0 has its text in the record
  // that follows, so string_result must come directly after it. The nested chart's cell at row 9,
  // column 9 would enlarge the grid if it were taken for the sheet's.
  const std::string sheet =
      wb::label_sst(0, 0, 0) + wb::merged({{0, 0, 0, 2}, {1, 1, 1, 1}}) +  // A1:C1, and one cell
      wb::rk_int(1, 0, 0, 42) + wb::number(1, 1, 0, 2.5) + wb::number(1, 2, 0, 1.0 / 3.0) +
      wb::number(2, 0, 1, 45292) + wb::number(2, 1, 2, 45292.5) + wb::number(2, 2, 2, 0.75) +
      wb::bool_err(3, 0, 1, false) + wb::formula_special(3, 1, 2, 0x07) + wb::label_sst(3, 2, 1) +
      wb::number(4, 0, 3, 45356) + wb::mulrk_x100(4, 1, {314, -5}) +
      wb::formula_number(5, 0, 0, 7) + wb::formula_special(5, 1, 0, 0) + wb::string_result("合计") +
      wb::formula_special(5, 2, 1, 1) +
      // An embedded chart's substream: its cells are not the sheet's.
      wb::bof(0x0020) + wb::number(9, 9, 0, 99) + wb::eof();
  // The cells start at B2, which leaves row 0 and column 0 unused, and the merge record claims
  // 65,535 ranges while carrying one.
  const std::string hidden = wb::label(1, 1, "x") + wb::label(2, 2, "y") + wb::merged({{1, 1, 1, 2}}, 65535);
  // The string table is given a count of four billion for two strings, so a reader that reserved
  // memory by it would fail. In the sheet list, the third value 1 marks a hidden sheet and the
  // fourth value 2 a chart.
  return wb::biff8_workbook(xls_globals(false) + wb::sst({"标题", "line\r"}, 4'000'000'000u),
                            {{"流水", sheet}, {"隐藏", hidden, 1}, {"图表", "", 0, 2}, {"空", ""}});
}

// A workbook stream of more than 4,096 bytes (so it lives in ordinary
// sectors, not the mini stream), in the 1904 date system, whose shared
// strings run across a CONTINUE record and change width there.
std::string big_stream() {
  // The string table is written by hand, since the split has to fall inside its first string.
  std::string sst_body;
  wb::put32(sst_body, 2), wb::put32(sst_body, 2);
  // The length counts characters, not bytes, and covers both records: 2 characters here and 4 in
  // the continuation.
  wb::put16(sst_body, 6), wb::put8(sst_body, 0);  // "ab中文cd": 6 characters, starting one byte each
  sst_body += "ab";
  std::string cont;
  // A continuation that starts inside a string's characters opens with a new width flag. Reading
  // this byte as text would shift everything after it.
  wb::put8(cont, 1);  // the rest two bytes each
  for (auto u : wb::utf16("中文cd")) wb::put16(cont, u);
  // The second string starts in the middle of the continuation, where no extra flag byte comes
  // before its header.
  cont += wb::xl_string("后");
  const std::string sst = wb::biff(0x00FC, sst_body) + wb::biff(0x003C, cont);
  // The 1904 system starts 1,462 days later than the 1900 one, so 43830 here is the day that 45292
  // is there: 2024-01-01.
  std::string sheet = wb::number(0, 0, 1, 43830) + wb::label_sst(0, 1, 0) + wb::label_sst(0, 2, 1);
  // An RK record takes 14 bytes with its header, so 600 of them are 8,400 bytes and carry the
  // stream past the 4,096-byte limit of the mini stream.
  for (std::uint16_t r = 1; r <= 600; ++r) sheet += wb::rk_int(r, 0, 0, r);
  return wb::biff8_workbook(xls_globals(true) + sst, {{"大", sheet}});
}

// The damage loops write the same file name again and again, so a write must replace the earlier
// content.
struct Files {
  km::test::TempDir dir;
  fs::path write(const std::string& name, const std::string& bytes) const {
    const fs::path p = dir.path() / name;
    km::test::write_file(p, bytes);
    return p;
  }
};

// A failure is recorded without ending the test, because ASSERT needs a void function. The empty
// list returned then fails the size check that comes before the sheets are indexed.
std::vector<NativeSheetData> read_ok(const fs::path& p) {
  auto r = read_native_spreadsheet(p);
  EXPECT_TRUE(r) << p << ": " << (r ? "" : r.error().text);
  return r ? *r : std::vector<NativeSheetData>{};
}

TEST(XlsWorkbook, KindsDatesMergesAndSheets) {
  Files f;
  // This stream stays under 4,096 bytes, so the read goes through the mini FAT; the next test
  // covers ordinary sectors.
  auto sheets = read_ok(f.write("kinds.xls", wb::build_ole2({{"Workbook", kinds_stream()}})));
  // The chart sheet is left out; the hidden and the empty sheet stay.
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[0].name, "流水");
  // The expected values also fix the formatting: a third is cut to eight decimals, a serial of
  // 0.75 is 18:00 on day zero, 1899-12-31, and the trailing carriage return of "line\r" is gone.
  EXPECT_EQ(sheets[0].rows, (Rows{{"标题", "", ""},
                                  {"42", "2.5", "0.33333333"},
                                  {"2024-01-01", "2024-01-01 12:00:00", "1899-12-31 18:00:00"},
                                  {"TRUE", "#DIV/0!", "line"},
                                  {"2024-03-05", "3.14", "-0.05"},
                                  {"7", "合计", "TRUE"}}));
  EXPECT_EQ(sheets[0].total_rows, 6u);
  // Two ranges were written; the one that covers the single cell B2 is no merge and is dropped.
  ASSERT_EQ(sheets[0].merges.size(), 1u);
  EXPECT_EQ(coords(sheets[0].merges[0]), (std::vector<std::uint64_t>{0, 0, 0, 2}));
  EXPECT_EQ(sheets[1].name, "隐藏");
  // The grid begins at the first used cell, B2, so the unused first row and column do not appear.
  EXPECT_EQ(sheets[1].rows, (Rows{{"x", ""}, {"", "y"}}));
  // The merge count declared 65,535 ranges; the record held one. B2:C2 keeps
  // its sheet coordinates, its end clamped to the two kept columns.
  ASSERT_EQ(sheets[1].merges.size(), 1u);
  EXPECT_EQ(coords(sheets[1].merges[0]), (std::vector<std::uint64_t>{1, 1, 1, 1}));
  EXPECT_EQ(sheets[2].name, "空");
  EXPECT_TRUE(sheets[2].rows.empty());
  EXPECT_EQ(sheets[2].total_cols, 0u);
}

TEST(XlsWorkbook, OrdinarySectors1904AndContinuedStrings) {
  Files f;
  auto sheets = read_ok(f.write("big.xls", wb::build_ole2({{"Workbook", big_stream()}})));
  ASSERT_EQ(sheets.size(), 1u);
  // Row 0 holds the date and the two strings; 600 number rows follow, each holding its own row
  // number.
  ASSERT_EQ(sheets[0].rows.size(), 601u);
  EXPECT_EQ(sheets[0].rows[0], (std::vector<std::string>{"2024-01-01", "ab中文cd", "后"}));
  EXPECT_EQ(sheets[0].rows[600][0], "600");

  // No sheet, or only a chart sheet: one empty "Sheet1".
  for (const auto& list : {std::vector<wb::XlsSheet>{}, std::vector<wb::XlsSheet>{{"图", "", 0, 2}}}) {
    // The empty globals also show that a workbook without date mode, formats or strings still
    // opens.
    auto empty = read_ok(f.write("empty.xls", wb::build_ole2({{"Workbook", wb::biff8_workbook("", list)}})));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].name, "Sheet1");
    EXPECT_EQ(empty[0].total_rows, 0u);
    EXPECT_TRUE(empty[0].rows.empty());
  }
}

// Damage applied to a compound file whose Workbook stream is `big` (in
// ordinary sectors) or not (in the mini stream).
struct Damage {
  // The bytes are changed in place after the build, with the layout telling where each sector
  // number is stored. The big flag decides whether a patch has to hit the FAT or the mini FAT.
  const char* what;
  bool big;
  std::function<void(std::string&, const wb::Ole2Layout&)> apply;
  const char* error;  // empty: the file still reads
};

TEST(XlsWorkbook, DamagedContainersAreRefusedOrReadWithinBounds) {
  using L = wb::Ole2Layout;
  // A chain is a list of "next sector" entries. Pointing the entry of a stream's second sector
  // back at its first makes a loop, and 0x00FFFFFF is a sector number far past the end of the
  // file. Cutting to 700 bytes leaves the 512-byte header and 188 bytes of the first sector. The
  // cases with an empty error change counts, a size or a sibling link that the reader must bound
  // by what the file really holds.
  const Damage cases[] = {
      {"stream chain loops", true,
       [](std::string& b, const L& l) { wb::set32(b, L::fat_entry(l.first[0] + 1), l.first[0]); }, "扇区链成环"},
      {"stream chain leaves the file", true,
       [](std::string& b, const L& l) { wb::set32(b, L::fat_entry(l.first[0]), 0x00FFFFFF); }, "扇区链指向文件之外"},
      {"mini chain loops", false,
       [](std::string& b, const L& l) { wb::set32(b, l.mini_fat_entry(l.first[0] + 1), l.first[0]); }, "扇区链成环"},
      {"directory chain loops", false,
       [](std::string& b, const L& l) { wb::set32(b, L::fat_entry(l.dir_sector), l.dir_sector); }, "目录损坏: 扇区链成环"},
      {"FAT sector outside the file", false, [](std::string& b, const L&) { wb::set32(b, 76, 0x00FFFFFF); },
       "FAT 扇区超出文件"},
      {"mini FAT outside the file", false, [](std::string& b, const L&) { wb::set32(b, 60, 0x00FFFFFF); },
       "小扇区表损坏"},
      {"no root storage", false, [](std::string& b, const L& l) { b[l.dir_entry(0) + 66] = 1; }, "缺少根存储"},
      {"bad sector size", false, [](std::string& b, const L&) { b[30] = 13; }, "扇区大小无效"},
      {"cut short", true, [](std::string& b, const L&) { b.resize(700); }, "扇区链指向文件之外"},
      // Declared counts that lie cost nothing.
      {"FAT count lies", true, [](std::string& b, const L&) { wb::set32(b, 44, 0xFFFFFFFF); }, ""},
      {"mini FAT count lies", false, [](std::string& b, const L&) { wb::set32(b, 64, 0xFFFFFFFF); }, ""},
      {"stream size lies", true, [](std::string& b, const L& l) { wb::set32(b, l.dir_entry(1) + 120, 0x7FFFFFFF); },
       ""},
      {"directory siblings loop", false, [](std::string& b, const L& l) { wb::set32(b, l.dir_entry(1) + 72, 1); },
       ""},
  };
  Files f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wb::Ole2Layout layout;
    // The layout is filled by the build, so it has to run before the damage. Each case starts from
    // newly built bytes and does not inherit earlier damage.
    std::string bytes = wb::build_ole2({{"Workbook", c.big ? big_stream() : kinds_stream()}}, &layout);
    c.apply(bytes, layout);
    auto r = read_native_spreadsheet(f.write("damaged.xls", bytes));
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error().text;
      // Opening is not enough: the rows must still be there, or a reader that dropped the stream
      // would pass.
      EXPECT_FALSE(r->front().rows.empty());
    } else {
      ASSERT_FALSE(r);
      // The prefix and the reason are checked apart, because further text may stand between them,
      // as in the directory case.
      EXPECT_THAT(r.error().text, HasSubstr("无法打开电子表格: "));
      EXPECT_THAT(r.error().text, HasSubstr(c.error));
    }
  }
}

TEST(XlsWorkbook, DifatLoopIsRefused) {
  // More than 128 sectors need a second FAT sector; its number is moved into
  // a DIFAT sector whose chain points back at itself.
  wb::Ole2Layout l;
  // A 512-byte FAT sector holds 128 entries. The padding alone takes 157 sectors, so one FAT
  // sector cannot describe the file.
  std::string bytes =
      wb::build_ole2({{"Workbook", big_stream()}, {"Pad", std::string(80'000, 'p')}}, &l);
  ASSERT_GE(l.fat_sectors, 2u);
  // The padding stream's first sector is reused as the DIFAT sector; its content does not matter
  // to the test.
  const std::uint32_t difat = l.first[1];
  // The header lists FAT sectors from offset 76 in steps of four, so offset 80 is the second one.
  // Freeing it sends the reader on to the DIFAT chain.
  wb::set32(bytes, 80, wb::kFree);
  // The header now names this sector as the start of the DIFAT chain, and the next line declares a
  // chain length of 1.
  wb::set32(bytes, 68, difat);
  wb::set32(bytes, 72, 1);
  // The 127 slots fill bytes 0 to 507; the last four bytes, at 508, link to the next DIFAT sector,
  // here the same one.
  for (std::size_t i = 0; i < 127; ++i) wb::set32(bytes, wb::Ole2Layout::sector(difat) + 4 * i, wb::kFree);
  wb::set32(bytes, wb::Ole2Layout::sector(difat) + 508, difat);
  Files f;
  auto r = read_native_spreadsheet(f.write("difat.xls", bytes));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("DIFAT 扇区链成环"));
}

TEST(XlsWorkbook, EncryptedOldAndForeignFilesAreRefused) {
  Files f;
  // The cells after this record are plain, so the refusal rests on the record's presence alone.
  std::string filepass;
  wb::put16(filepass, 1), wb::put16(filepass, 1), wb::put16(filepass, 2);
  const std::string encrypted_xls =
      wb::build_ole2({{"Workbook", wb::biff8_workbook(wb::biff(0x002F, filepass), {{"s", wb::number(0, 0, 0, 1)}})}});
  // Password-protected xlsx and xlsb files are OLE2 containers with these two streams, not ZIP
  // packages. The extension alone would therefore lead to a misleading error about a broken
  // archive.
  const std::string encrypted_package =
      wb::build_ole2({{"EncryptionInfo", std::string(200, 'i')}, {"EncryptedPackage", std::string(5000, 'e')}});
  // The older version number in the BOF record and the stream name "Book" mark the earlier format.
  const std::string biff5 = wb::build_ole2({{"Book", wb::bof(0x0005, 0x0500) + wb::eof()}});
  // The same encrypted container is tried under four names. With a workbook extension it is
  // reported as encrypted; as "h.dat" the format has to be found from the content, and that fails
  // with a different message.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"a.xls", encrypted_xls, "无法打开电子表格: 工作簿已加密"},
      {"b.xlsx", encrypted_package, "无法打开电子表格: 工作簿已加密"},
      {"c.xlsb", encrypted_package, "无法打开电子表格: 工作簿已加密"},
      {"d.xls", encrypted_package, "无法打开电子表格: 工作簿已加密"},
      {"e.xls", biff5, "无法打开电子表格: 不支持 Excel 95 及更早版本的 xls 工作簿"},
      {"f.xls", "plain text, not a workbook", "无法打开电子表格: 不是 OLE2 复合文档"},
      {"g.xls", wb::build_ole2({{"Other", "x"}}), "无法打开电子表格: 不是 xls 工作簿: 缺少 Workbook 流"},
      {"h.dat", encrypted_package, "无法打开电子表格: Cannot detect file format"},
  };
  for (const auto& c : cases) {
    auto r = read_native_spreadsheet(f.write(c.name, c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
}

TEST(XlsWorkbook, ASheetOutsideTheStreamIsLeftOut) {
  std::string bad;
  // The sheet's start offset lies far past the end of the stream; the two zero bytes make it an
  // ordinary visible worksheet, so nothing but the offset is wrong.
  wb::put32(bad, 0x7FFFFFFF), wb::put8(bad, 0), wb::put8(bad, 0);
  // The bad entry goes in with the globals, ahead of the good sheet's own entry, so the reader has
  // to carry on after the failure.
  const std::string stream =
      wb::biff8_workbook(wb::biff(0x0085, bad + wb::xl_string("坏", true)), {{"好", wb::number(0, 0, 0, 5)}});
  Files f;
  auto sheets = read_ok(f.write("bad.xls", wb::build_ole2({{"Workbook", stream}})));
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].name, "好");
  EXPECT_EQ(sheets[0].rows, (Rows{{"5"}}));
}

// ---- xlsb fixtures ----

std::string u32s(std::initializer_list<std::uint32_t> vs) {
  std::string s;
  for (auto v : vs) wb::put32(s, v);
  return s;
}

// The rid must match an Id in the workbook's relationships part, which is the link from a sheet's
// name to its part.
std::string bundle(std::uint32_t state, std::uint32_t tab, std::string_view rid, std::string_view name) {
  return wb::brt(156, u32s({state, tab}) + wb::wide(rid) + wb::wide(name));
}

// The format number is the second 16-bit value; the rest of the 16-byte record stays zero.
std::string brt_xf(std::uint16_t ifmt) {
  std::string s;
  wb::put16(s, 0), wb::put16(s, ifmt);
  s.resize(16, '\0');
  return wb::brt(47, s);
}

std::string f64s(double v) {
  std::string s;
  wb::putf64(s, v);
  return s;
}

// Whatever the rows, the dimension record claims the full grid of 1,048,576 rows by 16,384
// columns. The grid must come from the cells: sized by this record, even the empty sheet would be
// enormous.
std::string sheet_part(const std::string& rows) {
  return wb::brt(129, "") + wb::brt(148, u32s({0, 1048575, 0, 16383})) + wb::brt(145, "") + rows +
         wb::brt(146, "") + wb::brt(130, "");
}

// write_xlsx reuses this text with "workbook.bin" swapped for "workbook.xml", so that name has to
// appear in it.
const char* kRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/></Relationships>)";

// Ids are given by position, starting at rId1, so callers must list the sheets first and in the
// order of their rid values.
std::string workbook_rels(const std::vector<std::pair<std::string, std::string>>& rels) {
  std::string s =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  int id = 1;
  for (const auto& [type, target] : rels) {
    s += "<Relationship Id=\"rId" + std::to_string(id++) +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" + type + "\" Target=\"" +
         target + "\"/>";
  }
  return s + "</Relationships>";
}

std::string styles_part() {
  // The cell-style list comes first and must not be taken for cell formats.
  return wb::brt(615, "") + wb::brt(44, std::string("\xA4\x00", 2) + wb::wide("yyyy/mm/dd")) + wb::brt(616, "") +
         wb::brt(626, "") + brt_xf(14) + wb::brt(627, "") + wb::brt(617, "") + brt_xf(0) + brt_xf(14) +
         brt_xf(22) + brt_xf(31) + wb::brt(618, "");
}

// An empty part stands for a chart, so an empty worksheet has to be passed as sheet_part("").
void write_xlsb(const fs::path& path, bool date1904,
                const std::vector<std::pair<std::string, std::string>>& sheets /* name, part or "" for a chart */) {
  // The lowest bit of the first value selects the 1904 date system.
  std::string book = wb::brt(131, "") + wb::brt(153, u32s({date1904 ? 1u : 0u, 0}) + wb::wide(""));
  std::vector<std::pair<std::string, std::string>> rels, parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string rid = "rId" + std::to_string(i + 1);
    const bool chart = sheets[i].second.empty();
    const std::string target = (chart ? "chartsheets/sheet" : "worksheets/sheet") + std::to_string(i + 1) + ".bin";
    // Added in the same order as the rid values are counted, so the n-th relationship belongs to
    // the n-th sheet. The strings and styles follow after the loop for the same reason.
    rels.emplace_back(chart ? "chartsheet" : "worksheet", target);
    // The second sheet is marked hidden whatever the test, so a test with two or more sheets also
    // covers reading a hidden one.
    book += bundle(i == 1 ? 1 : 0, static_cast<std::uint32_t>(i + 1), rid, sheets[i].first);
    // A chart keeps its entry and relationship but gets no part in the package.
    if (!chart) parts.emplace_back("xl/" + target, sheets[i].second);
  }
  rels.emplace_back("sharedStrings", "sharedStrings.bin");
  rels.emplace_back("styles", "styles.bin");
  book += wb::brt(132, "");
  // The second count claims four billion strings while two follow. Each string starts with a zero
  // flag byte before its text.
  const std::string strings = wb::brt(159, u32s({2, 4'000'000'000u})) + wb::brt(19, std::string(1, '\0') + wb::wide("标题")) +
                              wb::brt(19, std::string(1, '\0') + wb::wide("line\r")) + wb::brt(160, "");
  // The fixed parts are put in front once the loop has completed the book and its relationships.
  parts.insert(parts.begin(), {{"[Content_Types].xml", "<Types/>"},
                               {"_rels/.rels", kRels},
                               {"xl/workbook.bin", book},
                               {"xl/_rels/workbook.bin.rels", workbook_rels(rels)},
                               {"xl/sharedStrings.bin", strings},
                               {"xl/styles.bin", styles_part()}});
  km::test::wb::write_zip(path, parts);
}

std::string kinds_sheet_part() {
  using wb::brt_cell;
  std::string merge;
  // The values run first row, last row, first column, last column, which makes this A1:C1. It is
  // written to show that the reader leaves it out.
  wb::put32(merge, 0), wb::put32(merge, 0), wb::put32(merge, 0), wb::put32(merge, 2);
  // The arguments of brt_cell are record type, column, format and payload; the row comes from the
  // last brt_row. In the RK value the number is shifted left by two and bit 1 marks an integer, so
  // 42 is stored as 170. The last row skips column 4 and ends with an error in column 5.
  return sheet_part(
      wb::brt_row(0) + brt_cell(7, 0, 0, u32s({0})) +
      wb::brt_row(1) + brt_cell(2, 0, 0, u32s({(42u << 2) | 2})) + brt_cell(5, 1, 0, f64s(2.5)) +
      brt_cell(5, 2, 0, f64s(1.0 / 3.0)) +
      wb::brt_row(2) + brt_cell(5, 0, 1, f64s(45292)) + brt_cell(5, 1, 2, f64s(45292.5)) +
      brt_cell(5, 2, 2, f64s(0.75)) +
      wb::brt_row(3) + brt_cell(4, 0, 0, "\x01") + brt_cell(11, 1, 0, std::string("\x07\0\0", 3)) +
      brt_cell(7, 2, 0, u32s({1})) +
      wb::brt_row(4) + brt_cell(5, 0, 3, f64s(45356)) + brt_cell(6, 1, 0, wb::wide("直接")) +
      brt_cell(8, 2, 0, wb::wide("合计") + std::string(2, '\0')) + brt_cell(1, 3, 0, "") +
      brt_cell(3, 5, 0, std::string(1, '\x2A')) + wb::brt(176, merge));
}

TEST(XlsbWorkbook, KindsDatesSheetsAndNoMerges) {
  Files f;
  const fs::path p = f.dir.path() / "kinds.xlsb";
  // The hidden sheet has cells in just two opposite corners of the largest grid, which would be
  // ruinous to build in full.
  write_xlsb(p, false,
             {{"流水", kinds_sheet_part()},
              {"隐藏", sheet_part(wb::brt_row(0) + wb::brt_cell(6, 0, 0, wb::wide("top")) + wb::brt_row(1048575) +
                                 wb::brt_cell(6, 16383, 0, wb::wide("far")))},
              {"图表", ""},
              {"空", sheet_part("")}});
  auto sheets = read_ok(p);
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[0].name, "流水");
  // The error cell in column 5 makes the sheet six columns wide, so the other rows are padded to
  // match.
  EXPECT_EQ(sheets[0].rows, (Rows{{"标题", "", "", "", "", ""},
                                  {"42", "2.5", "0.33333333", "", "", ""},
                                  {"2024-01-01", "2024-01-01 12:00:00", "1899-12-31 18:00:00", "", "", ""},
                                  {"TRUE", "#DIV/0!", "line", "", "", ""},
                                  {"2024-03-05", "直接", "合计", "", "", "#N/A"}}));
  EXPECT_TRUE(sheets[0].merges.empty());  // xlsb sheets report none
  // The hidden sheet spans the whole grid: it is cut to the kept rows.
  EXPECT_EQ(sheets[1].name, "隐藏");
  // The empty rows between the two cells are not built, and the far cell lies past the row cap.
  // The total still counts up to it: last index 1,048,575 plus 1.
  EXPECT_EQ(sheets[1].rows, (Rows{{"top"}}));
  EXPECT_EQ(sheets[1].total_rows, 1'048'576u);
  EXPECT_TRUE(sheets[1].truncated);
  EXPECT_EQ(sheets[2].name, "空");
  EXPECT_TRUE(sheets[2].rows.empty());

  const fs::path mac = f.dir.path() / "mac.xlsb";
  // As in the xls test, 43830 plus the 1,462 days between the two date systems is 45292.
  write_xlsb(mac, true, {{"s", sheet_part(wb::brt_row(0) + wb::brt_cell(5, 0, 1, f64s(43830)))}});
  EXPECT_EQ(read_ok(mac)[0].rows, (Rows{{"2024-01-01"}}));
}

TEST(XlsbWorkbook, DamagedSheetPartsAreLeftOut) {
  std::string huge;  // a record declaring 2^28 - 1 bytes
  // The length is stored seven bits to a byte, with the high bit meaning that another byte
  // follows: four groups of ones make 2^28 - 1. No payload comes after it.
  wb::put8(huge, 5), huge += "\xFF\xFF\xFF\x7F";
  // In the first case the bad record follows a complete sheet, which is still left out as a whole,
  // not shown in part. In the second, substr applies to the cell record alone, so the row record
  // is intact and the part ends inside the cell.
  const struct {
    const char* what;
    std::string part;
  } cases[] = {
      {"record longer than allowed", sheet_part(wb::brt_row(0) + wb::brt_cell(5, 0, 0, f64s(1))) + huge},
      {"record cut short", wb::brt_row(0) + wb::brt_cell(5, 0, 0, f64s(1)).substr(0, 9)},
  };
  Files f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = f.dir.path() / "damaged.xlsb";
    // The intact sheet comes second, so reading has to go on after the damaged one.
    write_xlsb(p, false, {{"坏", c.part}, {"好", sheet_part(wb::brt_row(0) + wb::brt_cell(5, 0, 0, f64s(2)))}});
    auto sheets = read_ok(p);
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].name, "好");
  }
}

// A minimal xlsx of two sheets, the first one's part given.
void write_xlsx(const fs::path& path, const std::string& first_sheet, std::size_t extra_entries = 0) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  // Both workbook names are 12 characters long, so the replacement leaves the rest of the
  // relationship text unchanged.
  std::vector<std::pair<std::string, std::string>> parts = {
      {"_rels/.rels", std::string(kRels).replace(std::string(kRels).find("workbook.bin"), 12, "workbook.xml")},
      {"xl/workbook.xml", "<workbook " + ns + R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                          R"(<sheets><sheet name="炸弹" sheetId="1" r:id="rId1"/><sheet name="好" sheetId="2" r:id="rId2"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", workbook_rels({{"worksheet", "worksheets/sheet1.xml"}, {"worksheet", "worksheets/sheet2.xml"}})},
      {"xl/worksheets/sheet1.xml", first_sheet},
      {"xl/worksheets/sheet2.xml",
       "<worksheet " + ns + R"(><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>)"}};
  // The padding entries are empty and have no relationship; they raise nothing but the entry
  // count.
  for (std::size_t i = 0; i < extra_entries; ++i) parts.emplace_back("pad/" + std::to_string(i), "");
  km::test::wb::write_zip(path, parts);
}

TEST(Packages, BombsAndEntryFloodsStayBounded) {
  Files f;
  // A sheet part that inflates to 40 MiB of one text run: the sheet is left
  // out once the run passes the reader's token bound, the other one stays.
  const fs::path bomb = f.dir.path() / "bomb.xlsx";
  // The run is 41,943,040 spaces, which compress to very little, so the size of the file gives no
  // warning of it.
  write_xlsx(bomb, "<worksheet><sheetData>" + std::string(40u << 20, ' ') + "</sheetData></worksheet>");
  auto sheets = read_ok(bomb);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].name, "好");

  const fs::path flood = f.dir.path() / "flood.xlsx";
  // Unlike the oversized sheet, too many entries refuse the whole workbook, although its second
  // sheet is sound.
  write_xlsx(flood, "<worksheet/>", 20'000);
  auto r = read_native_spreadsheet(flood);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "无法打开电子表格: 压缩包条目过多");
}

TEST(BinaryWorkbooks, FormatsAreDetectedWhenTheExtensionIsNotExact) {
  Files f;
  const std::string xls = wb::build_ole2({{"Workbook", kinds_stream()}});
  const fs::path xlsb = f.dir.path() / "source.xlsb";
  write_xlsb(xlsb, false, {{"流水", kinds_sheet_part()}});
  // The package is written to a path, so its bytes are read back in order to be stored again under
  // other names.
  const std::string xlsb_bytes = km::test::read_file(xlsb);
  const struct {
    const char* name;
    const std::string& bytes;
  } cases[] = {{"A.XLS", xls}, {"a.xla", xls}, {"book.dat", xls}, {"B.XLSB", xlsb_bytes}, {"book2", xlsb_bytes}};
  // Upper-case, unknown and absent extensions must lead to the same reader. Both fixtures have the
  // same first sheet name and the number 42 at the start of the second row, so one pair of checks
  // serves both formats.
  for (const auto& c : cases) {
    auto sheets = read_ok(f.write(c.name, c.bytes));
    ASSERT_FALSE(sheets.empty()) << c.name;
    EXPECT_EQ(sheets[0].name, "流水") << c.name;
    EXPECT_EQ(sheets[0].rows[1][0], "42") << c.name;
  }
}

}  // namespace
}  // namespace km::native_doc
