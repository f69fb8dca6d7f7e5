// Preview sheets: the grid of cell texts the reader shows for a spreadsheet
// original, its JSON writers, the header guess and the column widths, and the
// reader of delimited text files (CSV and TSV). Workbook files are read in
// workbook.h into the same grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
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

// The cell texts of one preview sheet: `size()` rows of `cols()` cells.
// Every text lives once in a buffer of fixed-size chunks and a cell is a
// 4-byte reference into it, so a text shared by many cells (a workbook's
// shared strings, a repeated cell) costs its bytes once, and a cell costs 4
// bytes beside its text where a string object per cell cost 32 before any
// text. The chunks never move, so filling a sheet never holds two copies of
// its texts. A row may store fewer cells than `cols()`; the rest read "".
//
//   SheetCells cells{{"姓名", "金额"}, {"张三", "100"}};
//   std::string_view amount = cells[1][1];  // "100"
class SheetCells {
 public:
  // Where a text begins: chunk index times `kChunkBytes` plus the offset in
  // it. 0 is the empty text. The texts a sheet keeps (`kMaxSheetTextBytes`
  // plus one cell and a length of at most 3 bytes per cell) stay far below
  // the 4 GiB a reference can reach.
  using Ref = std::uint32_t;
  static constexpr std::size_t kChunkBytes = 2u << 20;

  // One row, as wide as the grid.
  class Row {
   public:
    Row(const SheetCells& cells, std::size_t row) : cells_(&cells), row_(row) {}
    std::size_t size() const { return cells_->cols_; }
    bool empty() const { return size() == 0; }
    std::string_view operator[](std::size_t col) const { return cells_->at(row_, col); }
    std::string_view back() const { return (*this)[size() - 1]; }
    class const_iterator;
    using iterator = const_iterator;
    const_iterator begin() const;
    const_iterator end() const;
    friend bool operator==(const Row& a, const std::vector<std::string>& b);

   private:
    const SheetCells* cells_;
    std::size_t row_;
  };
  class const_iterator;
  using iterator = const_iterator;

  SheetCells() = default;
  SheetCells(std::initializer_list<std::vector<std::string>> rows);
  SheetCells(const std::vector<std::vector<std::string>>& rows);  // NOLINT: tests compare and build from plain rows

  std::size_t size() const { return row_start_.size(); }
  bool empty() const { return row_start_.empty(); }
  std::size_t cols() const { return cols_; }
  Row operator[](std::size_t row) const { return Row(*this, row); }
  Row back() const { return (*this)[size() - 1]; }
  const_iterator begin() const;
  const_iterator end() const;
  // Returns the text of a cell ("" past the cells its row stores).
  std::string_view at(std::size_t row, std::size_t col) const;
  friend bool operator==(const SheetCells& a, const std::vector<std::vector<std::string>>& b);

  // Building, a row at a time: stores a text and returns its reference
  // (0 for ""), starts a row, appends a cell to the last row, sets the width.
  Ref add_text(std::string_view text);
  std::string_view text(Ref ref) const;
  void start_row() { row_start_.push_back(static_cast<std::uint32_t>(cells_.size())); }
  void push_cell(Ref ref) { cells_.push_back(ref); }
  void push_row(const std::vector<std::string>& texts);
  void set_cols(std::size_t cols) { cols_ = cols; }
  // Returns how many cells row `row` stores.
  std::size_t stored(std::size_t row) const {
    return (row + 1 < row_start_.size() ? row_start_[row + 1] : cells_.size()) - row_start_[row];
  }

 private:
  friend class SheetCollector;
  std::vector<std::string> chunks_;
  std::vector<Ref> cells_;
  std::vector<std::uint32_t> row_start_;  // where each row's cells begin in `cells_`
  std::size_t cols_ = 0;
};

// Walks the cells of a row, or the rows of a grid, by index.
class SheetCells::Row::const_iterator {
 public:
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  const_iterator() = default;
  const_iterator(const SheetCells* cells, std::size_t row, std::size_t col) : cells_(cells), row_(row), col_(col) {}
  std::string_view operator*() const { return cells_->at(row_, col_); }
  const_iterator& operator++() { ++col_; return *this; }
  const_iterator operator++(int) { auto t = *this; ++col_; return t; }
  bool operator==(const const_iterator& o) const { return col_ == o.col_; }

 private:
  const SheetCells* cells_ = nullptr;
  std::size_t row_ = 0, col_ = 0;
};
inline SheetCells::Row::const_iterator SheetCells::Row::begin() const { return {cells_, row_, 0}; }
inline SheetCells::Row::const_iterator SheetCells::Row::end() const { return {cells_, row_, size()}; }

class SheetCells::const_iterator {
 public:
  using value_type = Row;
  using difference_type = std::ptrdiff_t;
  const_iterator() = default;
  const_iterator(const SheetCells* cells, std::size_t i) : cells_(cells), i_(i) {}
  Row operator*() const { return (*cells_)[i_]; }
  const_iterator& operator++() { ++i_; return *this; }
  const_iterator operator++(int) { auto t = *this; ++i_; return t; }
  bool operator==(const const_iterator& o) const { return i_ == o.i_; }

 private:
  const SheetCells* cells_ = nullptr;
  std::size_t i_ = 0;
};
inline SheetCells::const_iterator SheetCells::begin() const { return {this, 0}; }
inline SheetCells::const_iterator SheetCells::end() const { return {this, size()}; }

struct NativeSheetData {
  std::string name;
  std::uint64_t total_rows = 0;
  std::uint64_t total_cols = 0;
  bool truncated = false;
  std::uint64_t header_row_idx = 0;
  std::vector<std::uint64_t> col_widths_px;
  SheetCells rows;
  std::vector<NativeSheetMerge> merges;
};

// Writers: every member, in the order the front end reads them.
OrderedJson to_json(const NativeSheetMerge& m);
OrderedJson write_native_sheet(const NativeSheetData& sheet);
OrderedJson write_native_sheet(NativeSheetData&& sheet);
inline OrderedJson to_json(const NativeSheetData& sheet) { return write_native_sheet(sheet); }

// Returns whether the cell is blank (empty once Unicode white space is trimmed).
bool is_blank_cell(std::string_view cell);

// Returns the index of the row taken as the header: the first of the first
// 20 rows with 3 or more non-blank cells, else the first of the first 10 with
// 2 or more, else 0.
std::size_t detect_header_row(const SheetCells& rows);

// Returns one width in pixels per column (84 to 420): 8 units plus the
// largest measure of the header cell (+2) and of the 250 rows after it, each
// unit 8 px, plus 26.
std::vector<std::uint64_t> compute_col_widths_px(const SheetCells& rows,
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
