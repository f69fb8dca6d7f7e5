// Workbook preview: turns an xlsx, xlsm, xls, xlsb or ods file into preview
// sheets. Each file format has its own reader behind `WorkbookReader`; this
// header holds that interface, the cell kinds the readers give, the cell-text
// rule and the bounded sheet collector every reader fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native_doc/native_sheet.h"
#include "util/error.h"

namespace km::native_doc {

enum class CellKind { Empty, Text, Int, Float, Bool, Error, DateTime, DateTimeIso };

// One cell as a reader gives it. `number` holds Float values and DateTime
// serials (already in the 1900 system), `integer` Int values, `text` Text,
// Error codes and ISO texts. A Text cell of a shared string points at the
// table's string instead (`shared`, its index `shared_index`), so the sheet
// can keep that text once however many cells show it.
struct WorkbookCell {
  CellKind kind = CellKind::Empty;
  std::string text;
  double number = 0;
  std::int64_t integer = 0;
  bool boolean = false;
  const std::string* shared = nullptr;
  std::size_t shared_index = 0;
};

// Returns the preview text of one workbook cell (the second form takes the
// cell's text instead of copying it).
std::string cell_display_text(const WorkbookCell& cell);
std::string cell_display_text(WorkbookCell&& cell);

// Returns the calendar text of a date serial counted from 1899-12-30 in the
// 1900 system (the 1904 system adds 1,462 days first), or the plain number
// when no calendar date-time fits.
std::string date_serial_text(double serial, bool date1904);

// Returns whether a number format is a date format: a built-in id of a date
// or time (the East Asian built-ins 27-36 and 50-58 included), or a custom
// code with y, m, d, h or s outside quotes, brackets and escapes.
bool is_date_format(std::uint32_t num_fmt_id, std::string_view format_code);

// What a workbook's cell formats say about its numbers: which style index
// shows a date, and whether serials count from 1904.
struct DateStyles {
  std::vector<bool> date_style;
  bool date1904 = false;
  // A number in style `style`: a date-time when the style shows a date (its
  // serial moved to the 1900 system), else a float.
  WorkbookCell number(std::size_t style, double v) const;
};

// Returns the text of a built-in error byte (xls and xlsb), "#UNKNOWN!" for
// bytes no program defines.
std::string error_code_text(std::uint8_t code);

// Bounds of the tables a workbook holds besides its cells, whatever counts
// it declares: a shared-string table past either of the first two refuses
// the workbook (memory would otherwise follow a hostile part's size); cell
// formats past the third are not dates; merged ranges past the fourth, or
// any that cannot begin inside a kept grid, are dropped.
inline constexpr std::size_t kMaxSharedStrings = 1u << 22;
inline constexpr std::size_t kMaxSharedStringBytes = 256u << 20;
inline constexpr std::size_t kMaxCellFormats = 1u << 20;
inline constexpr std::size_t kMaxMerges = 1u << 20;

// A workbook's shared strings, in order.
class SharedStrings {
 public:
  // Appends one; fails with "共享字符串表过大" past the bounds above.
  [[nodiscard]] Result<void> add(std::string s);
  // Returns string `i`, or nullptr for an index the table does not hold.
  const std::string* at(std::size_t i) const { return i < strings_.size() ? &strings_[i] : nullptr; }
  // Returns the Text cell of string `i` (pointing at it), or an Empty cell
  // for an index the table does not hold.
  WorkbookCell cell(std::size_t i) const;

 private:
  std::vector<std::string> strings_;
  std::size_t bytes_ = 0;
};

// Returns whether a merged range could be sent: it spans more than one cell
// and begins inside the largest grid a sheet keeps.
bool merge_may_be_kept(const NativeSheetMerge& m);

// Collects one sheet's cells while a reader walks them, keeping only what
// the preview can send: rows from the first used row on, at most 50,000 of
// them, and 256 columns from the first used column on. The used range is
// tracked from every cell, kept or not, so huge or sparse sheets cost no
// more memory than the kept grid.
class SheetCollector {
 public:
  // Adds a cell at zero-based sheet coordinates; an Empty cell is ignored.
  // A later cell at the same place replaces the earlier one.
  void add(std::uint64_t row, std::uint64_t col, const WorkbookCell& cell);
  void add(std::uint64_t row, std::uint64_t col, WorkbookCell&& cell);
  // Adds the same cell over a block of `rows` × `cols` positions (repeated
  // cells), storing only the positions the kept grid can hold.
  void add_block(std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols,
                 const WorkbookCell& cell);
  // Adds a merged range in sheet coordinates (see `merge_may_be_kept`).
  void add_merge(const NativeSheetMerge& m);
  // Returns the preview sheet named `name`.
  NativeSheetData finish(std::string name) &&;

 private:
  bool keeps(std::uint64_t row, std::uint64_t col) const;
  // Widens the used range by a block; returns whether its first cell is kept.
  bool track(std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols);
  // Stores a cell's text (cut to `kMaxCellBytes`); a shared string's only
  // the first time a cell shows it.
  SheetCells::Ref own_ref(std::string text);
  SheetCells::Ref shared_ref(const WorkbookCell& cell);
  void store(std::uint64_t row, std::uint64_t col, SheetCells::Ref ref, std::size_t bytes);
  // Lays the stored and the late cells out as one grid from the first used
  // row and column, as wide as the kept columns (late ones applied in turn).
  void regrid();
  // Cells arrive row by row and left to right in every format, so they are
  // appended to `grid_` as they come: its row i is sheet row `anchor_row_` +
  // i, its cell j column `base_col_` + j. A cell that cannot go there
  // (above or left of it, or past the end of an earlier row) waits in
  // `late_` until `regrid` makes room.
  SheetCells grid_;
  std::uint64_t anchor_row_ = 0, base_col_ = 0;
  struct Late {
    std::uint64_t row, col;
    SheetCells::Ref ref;
  };
  std::vector<Late> late_;
  // A shared string's reference once stored (`kNotStored` before).
  static constexpr SheetCells::Ref kNotStored = ~SheetCells::Ref{0};
  std::vector<SheetCells::Ref> shared_refs_;
  std::vector<NativeSheetMerge> merges_;
  bool any_ = false;
  std::uint64_t first_row_ = 0, last_row_ = 0, first_col_ = 0, last_col_ = 0;
  std::size_t text_bytes_ = 0;
};

// One open workbook of one file format.
class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  // Returns the names of all sheets the workbook lists, hidden ones included.
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // Reads sheet `index` into `out`; fails when its cells cannot be read
  // (a chart sheet, a damaged part), and the sheet is then left out.
  [[nodiscard]] virtual Result<void> read_sheet(std::size_t index, SheetCollector& out) = 0;
};

// Openers, one per format. Each fails with the reader's own error text.
[[nodiscard]] Result<std::unique_ptr<WorkbookReader>> open_xlsx_workbook(const std::filesystem::path& path);
[[nodiscard]] Result<std::unique_ptr<WorkbookReader>> open_ods_workbook(const std::filesystem::path& path);
[[nodiscard]] Result<std::unique_ptr<WorkbookReader>> open_xls_workbook(const std::filesystem::path& path);
[[nodiscard]] Result<std::unique_ptr<WorkbookReader>> open_xlsb_workbook(const std::filesystem::path& path);

// Opens a workbook by its extension ("xls"/"xla", "xlsx"/"xlsm"/"xlam",
// "xlsb", "ods"; compared exactly) or, for any other extension, by trying
// xls, xlsx, xlsb and ods in turn. Fails with the reader's error text, or
// "Cannot detect file format" when no format opens the file.
[[nodiscard]] Result<std::unique_ptr<WorkbookReader>> open_workbook(const std::filesystem::path& path);

// Returns the preview sheets of a workbook in workbook order, never empty
// (one empty "Sheet1" when no sheet could be built), or fails with
// "无法打开电子表格: {reader's error text}".
[[nodiscard]] Result<std::vector<NativeSheetData>> read_native_spreadsheet(const std::filesystem::path& path);

}  // namespace km::native_doc
