// The format-independent half of the workbook preview: cell texts, dates,
// the bounded sheet collector and the choice of reader by extension.
#include "native_doc/workbook.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <fmt/format.h>

namespace km::native_doc {

namespace {

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

// 1899-12-30 as days since 1970-01-01.
constexpr std::int64_t kSerialEpochDays = -25569;

std::string shortest_plain(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return fmt::format("{}", v);
  return std::string(buf, r.ptr);
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    return std::string(buf, r.ptr);
  }
  // Below 10^7 a double lies within half a unit of the eighth decimal of
  // its shortest form, so when that form has at most eight decimals it is
  // what rounding to eight gives (with the trailing zeros already gone).
  if (std::fabs(v) < 1e7) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    const std::string_view s(buf, r.ptr - buf);
    const auto dot = s.find('.');
    if (r.ec == std::errc{} && (dot == std::string_view::npos || s.size() - dot - 1 <= 8)) return std::string(s);
  }
  std::string s = fmt::format("{:.8f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string date_serial_text(double serial, bool date1904) {
  double v = serial + (date1904 ? 1462.0 : 0.0);
  // Serials below 60 sit before the 1900 leap day that never was; moving
  // them a day later keeps serial 1 on 1900-01-01.
  if (v < 60) v += 1;
  // Years 1 to 9999 keep the four-digit year the text promises.
  if (!std::isfinite(v) || v < -693593.0 || v > 2958466.0) return shortest_plain(serial);
  const auto ms = static_cast<std::int64_t>(std::llround(v * 86'400'000.0));
  std::int64_t days = ms / 86'400'000;
  std::int64_t rest = ms % 86'400'000;
  if (rest < 0) {
    rest += 86'400'000;
    days -= 1;
  }
  const Civil c = civil_from_days(days + kSerialEpochDays);
  if (c.y < 1 || c.y > 9999) return shortest_plain(serial);
  const auto h = rest / 3'600'000, mi = rest / 60'000 % 60, s = rest / 1000 % 60, milli = rest % 1000;
  // Formatted in place: most cells are dates alone, shorter than the
  // full text, so the kept text fits a string's inline buffer.
  char buf[64];
  char* end = fmt::format_to(buf, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.y, c.m, c.d, h, mi, s);
  if (milli != 0) {
    end = fmt::format_to(end, ".{:03}", milli);
  } else if (std::string_view(buf, end - buf).ends_with(" 00:00:00")) {
    end -= 9;
  }
  return std::string(buf, end);
}

std::string cell_display_text(WorkbookCell&& cell) {
  switch (cell.kind) {
    case CellKind::Text: {
      if (cell.shared) return cell_display_text(std::as_const(cell));
      std::string s = std::move(cell.text);
      while (!s.empty() && s.back() == '\r') s.pop_back();
      return s;
    }
    case CellKind::Error:
    case CellKind::DateTimeIso:
      return std::move(cell.text);
    default:
      return cell_display_text(std::as_const(cell));
  }
}

std::string cell_display_text(const WorkbookCell& cell) {
  switch (cell.kind) {
    case CellKind::Empty:
      return {};
    case CellKind::Text: {
      std::string s = cell.shared ? *cell.shared : cell.text;
      while (!s.empty() && s.back() == '\r') s.pop_back();
      return s;
    }
    case CellKind::Int:
      return std::to_string(cell.integer);
    case CellKind::Float:
      return number_text(cell.number);
    case CellKind::Bool:
      return cell.boolean ? "TRUE" : "FALSE";
    case CellKind::Error:
    case CellKind::DateTimeIso:
      return cell.text;
    case CellKind::DateTime:
      return date_serial_text(cell.number, false);
  }
  return {};
}

WorkbookCell DateStyles::number(std::size_t style, double v) const {
  WorkbookCell c;
  const bool date = style < date_style.size() && date_style[style];
  c.kind = date ? CellKind::DateTime : CellKind::Float;
  c.number = date && date1904 ? v + 1462 : v;
  return c;
}

bool is_date_format(std::uint32_t id, std::string_view code) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58)) {
    return true;
  }
  bool in_quote = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char ch = code[i];
    if (in_quote) {
      if (ch == '"') in_quote = false;
      continue;
    }
    switch (ch) {
      case '"':
        in_quote = true;
        break;
      case '\\':
      case '_':
      case '*':
        ++i;  // the next character is literal (or padding)
        break;
      case '[': {
        const auto close = code.find(']', i);
        if (close == std::string_view::npos) return false;
        // Elapsed-time sections such as [h] and [mm] are times too.
        const auto inner = code.substr(i + 1, close - i - 1);
        if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
              return c == 'h' || c == 'H' || c == 'm' || c == 'M' || c == 's' || c == 'S';
            })) {
          return true;
        }
        i = close;
        break;
      }
      case ';':
        // Only the first section decides; later ones are for negatives etc.
        return false;
      default:
        switch (ch) {
          case 'y': case 'Y': case 'm': case 'M': case 'd': case 'D':
          case 'h': case 'H': case 's': case 'S':
            return true;
          default:
            break;
        }
    }
  }
  return false;
}

std::string error_code_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    // 0x2B means the value is still being fetched: nothing to show but
    // that it is unknown.
    default: return "#UNKNOWN!";
  }
}

Result<void> SharedStrings::add(std::string s) {
  if (strings_.size() >= kMaxSharedStrings || bytes_ + s.size() > kMaxSharedStringBytes) {
    return fail("共享字符串表过大");
  }
  bytes_ += s.size();
  strings_.push_back(std::move(s));
  return {};
}

WorkbookCell SharedStrings::cell(std::size_t i) const {
  WorkbookCell c;
  if (i >= strings_.size()) return c;
  c.kind = CellKind::Text;
  c.shared = &strings_[i];
  c.shared_index = i;
  return c;
}

bool merge_may_be_kept(const NativeSheetMerge& m) {
  return m.start_row < kMaxSheetRows && m.start_col < kMaxSheetCols &&
         (m.end_row > m.start_row || m.end_col > m.start_col);
}

// ---- SheetCollector ----

void SheetCollector::add_merge(const NativeSheetMerge& m) {
  if (merges_.size() < kMaxMerges && merge_may_be_kept(m)) merges_.push_back(m);
}

bool SheetCollector::keeps(std::uint64_t row, std::uint64_t col) const {
  return row - first_row_ < kMaxSheetRows && col - first_col_ < kMaxSheetCols && text_bytes_ < kMaxSheetTextBytes;
}

void SheetCollector::add(std::uint64_t row, std::uint64_t col, const WorkbookCell& cell) {
  add_block(row, col, 1, 1, cell);
}

void SheetCollector::add(std::uint64_t row, std::uint64_t col, WorkbookCell&& cell) {
  if (cell.kind == CellKind::Empty || !track(row, col, 1, 1) || text_bytes_ >= kMaxSheetTextBytes) return;
  const SheetCells::Ref ref = cell.shared ? shared_ref(cell) : own_ref(cell_display_text(std::move(cell)));
  store(row, col, ref, grid_.text(ref).size());
}

bool SheetCollector::track(std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t row_end = row + rows - 1, col_end = col + cols - 1;
  if (!any_) {
    first_row_ = row, last_row_ = row_end, first_col_ = col, last_col_ = col_end;
    any_ = true;
  } else {
    first_row_ = std::min(first_row_, row), last_row_ = std::max(last_row_, row_end);
    first_col_ = std::min(first_col_, col), last_col_ = std::max(last_col_, col_end);
  }
  return keeps(row, col);
}

SheetCells::Ref SheetCollector::own_ref(std::string text) {
  if (text.size() > kMaxCellBytes) text.resize(kMaxCellBytes);
  return grid_.add_text(text);
}

SheetCells::Ref SheetCollector::shared_ref(const WorkbookCell& cell) {
  if (cell.shared_index >= shared_refs_.size()) shared_refs_.resize(cell.shared_index + 1, kNotStored);
  SheetCells::Ref& ref = shared_refs_[cell.shared_index];
  if (ref == kNotStored) ref = own_ref(cell_display_text(cell));
  return ref;
}

void SheetCollector::store(std::uint64_t row, std::uint64_t col, SheetCells::Ref ref, std::size_t bytes) {
  text_bytes_ += bytes;
  if (grid_.empty() && late_.empty()) {
    anchor_row_ = row;
    base_col_ = first_col_;  // kept cells lie within the kept columns from it
  }
  if (row >= anchor_row_ && col >= base_col_ && col - base_col_ < kMaxSheetCols) {
    // Kept rows lie within the kept window from the first used row, which
    // the anchor is at or below: the gap is bounded by the window.
    const auto r = static_cast<std::size_t>(row - anchor_row_);
    const auto c = static_cast<std::size_t>(col - base_col_);
    while (grid_.size() <= r) grid_.start_row();
    const std::size_t have = grid_.stored(r);
    if (c < have) {
      grid_.cells_[grid_.row_start_[r] + c] = ref;
      return;
    }
    if (r + 1 == grid_.size()) {
      grid_.cells_.resize(grid_.cells_.size() + (c - have), 0);
      grid_.push_cell(ref);
      return;
    }
  }
  late_.push_back({row, col, ref});
  // Laid out again once the late cells outnumber the grid's, so cells in
  // any order cost time in proportion to their number.
  constexpr std::size_t kLateCells = 1u << 16;
  if (late_.size() > std::max(kLateCells, grid_.cells_.size())) regrid();
}

void SheetCollector::regrid() {
  const std::uint64_t width = std::min<std::uint64_t>(last_col_ - first_col_ + 1, kMaxSheetCols);
  std::uint64_t end_row = grid_.empty() ? first_row_ : anchor_row_ + grid_.size();
  for (const Late& l : late_) end_row = std::max(end_row, l.row + 1);
  const std::uint64_t height = std::min<std::uint64_t>(end_row - first_row_, kMaxSheetRows);
  SheetCells g;
  g.chunks_ = std::move(grid_.chunks_);
  g.cells_.assign(static_cast<std::size_t>(height * width), 0);
  g.row_start_.resize(static_cast<std::size_t>(height));
  for (std::size_t i = 0; i < g.row_start_.size(); ++i) g.row_start_[i] = static_cast<std::uint32_t>(i * width);
  auto put = [&](std::uint64_t row, std::uint64_t col, SheetCells::Ref ref) {
    if (row < first_row_ || col < first_col_ || row - first_row_ >= height || col - first_col_ >= width) return;
    g.cells_[static_cast<std::size_t>((row - first_row_) * width + (col - first_col_))] = ref;
  };
  for (std::size_t i = 0; i < grid_.size(); ++i) {
    const std::size_t start = grid_.row_start_[i], n = grid_.stored(i);
    for (std::size_t j = 0; j < n; ++j) put(anchor_row_ + i, base_col_ + j, grid_.cells_[start + j]);
  }
  for (const Late& l : late_) put(l.row, l.col, l.ref);
  grid_ = std::move(g);
  anchor_row_ = first_row_;
  base_col_ = first_col_;
  late_.clear();
  late_.shrink_to_fit();
}

void SheetCollector::add_block(std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols,
                               const WorkbookCell& cell) {
  if (cell.kind == CellKind::Empty || rows == 0 || cols == 0) return;
  const std::uint64_t row_end = row + rows - 1, col_end = col + cols - 1;
  if (!track(row, col, rows, cols) || text_bytes_ >= kMaxSheetTextBytes) return;
  // One text for the whole block, however many positions show it.
  const SheetCells::Ref ref = cell.shared ? shared_ref(cell) : own_ref(cell_display_text(cell));
  const std::size_t bytes = grid_.text(ref).size();
  const std::uint64_t r_stop = std::min(row_end + 1, first_row_ + kMaxSheetRows);
  const std::uint64_t c_stop = std::min(col_end + 1, first_col_ + kMaxSheetCols);
  for (std::uint64_t r = row; r < r_stop; ++r) {
    for (std::uint64_t c = col; c < c_stop; ++c) {
      if (text_bytes_ >= kMaxSheetTextBytes) return;
      store(r, c, ref, bytes);
    }
  }
}

namespace {

// Most cells start with a printable ASCII character, which no white space
// is: only the others need the full rule.
bool blank(std::string_view s) {
  if (s.empty()) return true;
  const auto first = static_cast<unsigned char>(s.front());
  return (first > ' ' && first < 0x7F) ? false : is_blank_cell(s);
}

}  // namespace

NativeSheetData SheetCollector::finish(std::string name) && {
  NativeSheetData sheet;
  sheet.name = std::move(name);
  if (any_) {
    const std::uint64_t height = last_row_ - first_row_ + 1;
    const std::uint64_t width = last_col_ - first_col_ + 1;
    const std::uint64_t walked = std::min<std::uint64_t>(height, kMaxSheetRows);
    const std::uint64_t cols_kept = std::min<std::uint64_t>(width, kMaxSheetCols);
    if (!late_.empty() || (!grid_.empty() && base_col_ != first_col_)) regrid();
    shared_refs_ = {};
    // Now cell j of a stored row is column `first_col_` + j. The used size
    // comes from the non-blank cells alone, so a sheet padded with blank
    // rows or columns sends only its used part.
    std::uint64_t used_cols = 0, used_rows = 0;
    for (std::size_t i = 0; i < grid_.size(); ++i) {
      const std::uint64_t r = anchor_row_ + i - first_row_;
      if (r >= walked) continue;
      const std::size_t start = grid_.row_start_[i];
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(grid_.stored(i), cols_kept));
      for (std::size_t j = 0; j < n; ++j) {
        const SheetCells::Ref ref = grid_.cells_[start + j];
        if (ref == 0 || blank(grid_.text(ref))) continue;
        used_cols = std::max<std::uint64_t>(used_cols, j + 1);
        used_rows = std::max(used_rows, r + 1);
      }
    }
    // The grid becomes the sheet's in place: rows past the used ones cut,
    // the unstored rows above the first stored one put before it (a row
    // that holds a used cell is a stored one, so they are fewer).
    if (used_rows == 0) {
      grid_ = {};
    } else {
      const auto lead = static_cast<std::size_t>(anchor_row_ - first_row_);
      const auto keep = static_cast<std::size_t>(used_rows) - lead;
      if (grid_.size() > keep) {
        grid_.cells_.resize(grid_.row_start_[keep]);
        grid_.row_start_.resize(keep);
      }
      grid_.row_start_.insert(grid_.row_start_.begin(), lead, 0);
      grid_.set_cols(static_cast<std::size_t>(used_cols));
    }
    sheet.rows = std::move(grid_);
    sheet.total_cols = used_cols;
    sheet.total_rows = height <= kMaxSheetRows ? used_rows : height;
    sheet.truncated = height > kMaxSheetRows;
  }
  const std::uint64_t kept = sheet.rows.size();
  for (const auto& m : merges_) {
    if (m.start_row >= kept || m.start_col >= sheet.total_cols) continue;
    if (m.end_row <= m.start_row && m.end_col <= m.start_col) continue;
    NativeSheetMerge c = m;
    c.end_row = std::min(std::max(c.end_row, c.start_row), kept - 1);
    c.end_col = std::min(std::max(c.end_col, c.start_col), sheet.total_cols - 1);
    sheet.merges.push_back(c);
  }
  sheet.header_row_idx = detect_header_row(sheet.rows);
  sheet.col_widths_px = compute_col_widths_px(sheet.rows, sheet.header_row_idx, sheet.total_cols);
  return sheet;
}

// ---- opening ----

Result<std::unique_ptr<WorkbookReader>> open_workbook(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "xls" || ext == "xla") return open_xls_workbook(path);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return open_xlsx_workbook(path);
  if (ext == "xlsb") return open_xlsb_workbook(path);
  if (ext == "ods") return open_ods_workbook(path);
  for (auto opener : {open_xls_workbook, open_xlsx_workbook, open_xlsb_workbook, open_ods_workbook}) {
    auto r = opener(path);
    if (r) return r;
  }
  return fail("Cannot detect file format");
}

Result<std::vector<NativeSheetData>> read_native_spreadsheet(const std::filesystem::path& path) {
  auto wb = open_workbook(path);
  if (!wb) return failf("无法打开电子表格: {}", wb.error().text);
  std::vector<NativeSheetData> sheets;
  const auto& names = (*wb)->sheet_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SheetCollector col;
    if (!(*wb)->read_sheet(i, col)) continue;
    sheets.push_back(std::move(col).finish(names[i]));
  }
  if (sheets.empty()) {
    NativeSheetData empty;
    empty.name = "Sheet1";
    sheets.push_back(std::move(empty));
  }
  return sheets;
}

}  // namespace km::native_doc
