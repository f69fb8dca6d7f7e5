// Preview sheets: the grid of cell texts the reader shows for a spreadsheet
// original, its JSON writers, the header guess and the column widths, and the
// reader of delimited text files (CSV and TSV). Workbook files are read in
// workbook.h into the same grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace km::native_doc {

// Limits of one preview sheet.
inline constexpr std::size_t kMaxSheetRows = 50'000;
inline constexpr std::size_t kMaxSheetCols = 256;
// A kept cell holds at most this much text, and all kept rows of a sheet
// together at most `kMaxSheetTextBytes`: a single unterminated quote in a
// huge file would otherwise make one cell of the whole file. The row that
// would pass the text budget and the rows after it are counted but not kept,
// as rows past the row cap are, and the sheet is marked truncated.
inline constexpr std::size_t kMaxCellBytes = 1 << 20;
inline constexpr std::size_t kMaxSheetTextBytes = 64u << 20;

struct NativeSheetMerge {
  std::uint64_t start_row = 0;
  std::uint64_t start_col = 0;
  std::uint64_t end_row = 0;
  std::uint64_t end_col = 0;
};

struct NativeSheetData {
  std::string name;
  std::uint64_t total_rows = 0;
  std::uint64_t total_cols = 0;
  bool truncated = false;
  std::uint64_t header_row_idx = 0;
  std::vector<std::uint64_t> col_widths_px;
  std::vector<std::vector<std::string>> rows;
  std::vector<NativeSheetMerge> merges;
};

// Writers: every member, in the order the front end reads them.
OrderedJson to_json(const NativeSheetMerge& m);
OrderedJson write_native_sheet(const NativeSheetData& sheet);
OrderedJson write_native_sheet(NativeSheetData&& sheet);  // moves the cell texts
inline OrderedJson to_json(const NativeSheetData& sheet) { return write_native_sheet(sheet); }

// Returns whether the cell is blank (empty once Unicode white space is trimmed).
bool is_blank_cell(std::string_view cell);

// Returns the index of the row taken as the header: the first of the first
// 20 rows with 3 or more non-blank cells, else the first of the first 10 with
// 2 or more, else 0.
std::size_t detect_header_row(const std::vector<std::vector<std::string>>& rows);

// Returns one width in pixels per column (84 to 420): 8 units plus the
// largest measure of the header cell (+2) and of the 250 rows after it, each
// unit 8 px, plus 26.
std::vector<std::uint64_t> compute_col_widths_px(const std::vector<std::vector<std::string>>& rows,
                                                 std::size_t header_row_idx, std::size_t col_count);

struct CsvSheet {
  NativeSheetData sheet;
  std::string encoding_label;
};

// Reads a CSV or TSV file into one preview sheet with the encoding label of
// its text. Streams the file (twice: once to choose the encoding, once to
// read the records), so its size does not bound what can be previewed. Fails
// with "无法读取表格文件: {e}".
[[nodiscard]] Result<CsvSheet> read_native_csv(const std::filesystem::path& path, std::string_view ext);

}  // namespace km::native_doc
