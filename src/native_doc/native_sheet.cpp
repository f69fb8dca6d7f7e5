// The CSV reader works on a stream: a file read in fixed chunks, decoded
// chunk by chunk, and parsed by a small state machine that keeps only the
// rows the preview shows, so a file of any size costs the same memory.
#include "native_doc/native_sheet.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "native_doc/text_decoding.h"
#include "util/files.h"
#include "util/text.h"

namespace km::native_doc {

namespace {

constexpr std::size_t kHeaderSearchRows = 20;      // for 3 or more non-blank cells
constexpr std::size_t kHeaderFallbackRows = 10;    // for 2 or more
constexpr std::size_t kWidthRowsAfterHeader = 250;
constexpr std::size_t kWidthCharsPerCell = 120;
constexpr std::uint64_t kBaseUnits = 8;
constexpr std::uint64_t kHeaderExtraUnits = 2;
constexpr std::uint64_t kMinWidthPx = 84;
constexpr std::uint64_t kMaxWidthPx = 420;
constexpr std::size_t kDelimiterSampleLines = 5;
constexpr std::size_t kReadChunk = 1 << 20;
// A cell that is not kept is only looked at to know whether it is blank.
constexpr std::size_t kUnkeptCellBytes = 4096;

std::size_t non_blank_cells(SheetCells::Row row) {
  std::size_t n = 0;
  for (std::string_view c : row) n += is_blank_cell(c) ? 0 : 1;
  return n;
}

// A text's length before its bytes: seven bits a byte, low bits first, the
// top bit set on every byte but the last (at most 3 bytes for a chunk).
constexpr std::size_t kMaxLengthBytes = 3;
constexpr SheetCells::Ref kOffsetMask = SheetCells::kChunkBytes - 1;
constexpr int kChunkShift = 21;
static_assert(SheetCells::kChunkBytes == std::size_t{1} << kChunkShift);
static_assert(kMaxCellBytes + kMaxLengthBytes < SheetCells::kChunkBytes, "a kept cell fits one chunk");

std::uint64_t cell_measure(std::string_view cell) {
  if (auto lf = cell.find('\n'); lf != std::string_view::npos) {
    cell = cell.substr(0, lf);
    if (cell.ends_with('\r')) cell.remove_suffix(1);
  }
  std::uint64_t units = 0;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kWidthCharsPerCell && pos < cell.size(); ++n) {
    units += static_cast<unsigned char>(cell[pos]) < 0x80 ? 1 : 2;
    const std::size_t before = pos;
    if (!text::decode_scalar(cell, pos)) pos = before + 1;
  }
  return units;
}

// Removes a character whose last bytes a cut left out.
void drop_partial_character(std::string& s) {
  std::size_t cont = 0;
  while (cont < 3 && cont < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - cont]) & 0xC0) == 0x80) ++cont;
  if (cont == s.size()) return;
  const auto lead = static_cast<unsigned char>(s[s.size() - 1 - cont]);
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (len > cont + 1) s.resize(s.size() - 1 - cont);
}

std::string_view strip_trailing_cr(std::string_view s) {
  while (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

// Reads a file in chunks from its start, as often as asked.
class ChunkReader {
 public:
  explicit ChunkReader(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) err_ = errno;
  }
  ~ChunkReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  int open_error() const { return err_; }

  // Calls `f(chunk)` for every chunk; `f` returns false to stop early.
  template <typename F>
  Result<void> each_chunk(F&& f) {
    std::string buf(kReadChunk, '\0');
    off_t offset = 0;
    while (true) {
      const ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(files::errno_text(errno));
      }
      if (n == 0) return {};
      offset += n;
      if (!f(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return {};
    }
  }

 private:
  int fd_;
  int err_ = 0;
};

// Counts the delimiter candidates over the first lines of a text fed in pieces.
struct DelimiterSample {
  std::size_t lines = 0;
  std::size_t tabs = 0, commas = 0, semicolons = 0;
  bool done() const { return lines >= kDelimiterSampleLines; }
  void feed(std::string_view text) {
    for (char c : text) {
      if (done()) return;
      switch (c) {
        case '\n': ++lines; break;
        case '\t': ++tabs; break;
        case ',': ++commas; break;
        case ';': ++semicolons; break;
        default: break;
      }
    }
  }
  char delimiter() const {
    if (tabs > commas && tabs >= 2) return '\t';
    if (semicolons >= 3 && semicolons > 2 * commas) return ';';
    return ',';
  }
};

// The record reader. Lenient as spreadsheet programs are: a quote inside an
// unquoted field is a plain character, text after a closing quote joins the
// field, and a quote left open runs to the end of the file; so no record of
// a decoded text is ever refused.
class CsvBuilder {
 public:
  explicit CsvBuilder(char delimiter) : delim_(delimiter) {}

  void feed(std::string_view text) {
    for (char c : text) step(c);
  }

  void finish() {
    if (state_ != State::record_start) end_record();
  }

  NativeSheetData take(std::string name) {
    NativeSheetData s;
    s.name = std::move(name);
    s.total_rows = counted_;
    rows_.set_cols(cols_);
    s.total_cols = cols_;
    s.truncated = counted_ > rows_.size();
    s.header_row_idx = detect_header_row(rows_);
    s.col_widths_px = compute_col_widths_px(rows_, s.header_row_idx, cols_);
    s.rows = std::move(rows_);
    return s;
  }

 private:
  enum class State { record_start, field_start, unquoted, quoted, quote_in_quoted, after_cr };

  bool keeping() const { return rows_.size() < kMaxSheetRows && !budget_spent_; }

  void add(char c) {
    const bool kept_cell = keeping() && record_.size() < kMaxSheetCols;
    if (kept_cell) {
      const bool budget_left = kept_bytes_ + record_bytes_ < kMaxSheetTextBytes;
      if (field_.size() < kMaxCellBytes && budget_left) {
        field_.push_back(c);
        ++record_bytes_;
        return;
      }
      if (!budget_left) budget_cut_ = true;
    } else if (field_.size() < kUnkeptCellBytes) {
      field_.push_back(c);
      return;
    }
    cut_ = true;
    // Past what is kept, a field only needs to show whether it is blank.
    const auto b = static_cast<unsigned char>(c);
    if (!(b == ' ' || (b >= 0x09 && b <= 0x0D))) overflow_non_blank_ = true;
  }

  void end_field() {
    std::string kept(strip_trailing_cr(field_));
    if (cut_) drop_partial_character(kept);
    if (overflow_non_blank_ || !is_blank_cell(kept)) record_non_blank_ = true;
    ++fields_;
    if (record_.size() < kMaxSheetCols) record_.push_back(std::move(kept));
    field_.clear();
    overflow_non_blank_ = false;
    cut_ = false;
  }

  void end_record() {
    if (state_ == State::field_start || state_ == State::unquoted || state_ == State::quoted ||
        state_ == State::quote_in_quoted) {
      end_field();
    }
    if (fields_ > 0 && record_non_blank_) {
      ++counted_;
      // A row the text budget cut short is not shown cut: it and every row
      // after it are only counted.
      if (budget_cut_) budget_spent_ = true;
      if (keeping()) {
        kept_bytes_ += record_bytes_;
        cols_ = std::max(cols_, record_.size());
        rows_.push_row(record_);
      }
    }
    record_.clear();
    fields_ = 0;
    record_bytes_ = 0;
    record_non_blank_ = false;
    budget_cut_ = false;
  }

  void step(char c) {
    switch (state_) {
      case State::after_cr:
        state_ = State::record_start;
        if (c == '\n') return;
        [[fallthrough]];
      case State::record_start:
      case State::field_start:
        if (c == '"') {
          state_ = State::quoted;
        } else if (c == delim_) {
          end_field();
          state_ = State::field_start;
        } else if (c == '\r' || c == '\n') {
          end_record_at(c);
        } else {
          add(c);
          state_ = State::unquoted;
        }
        return;
      case State::unquoted:
        if (c == delim_) {
          end_field();
          state_ = State::field_start;
        } else if (c == '\r' || c == '\n') {
          end_record_at(c);
        } else {
          add(c);
        }
        return;
      case State::quoted:
        if (c == '"') {
          state_ = State::quote_in_quoted;
        } else {
          add(c);
        }
        return;
      case State::quote_in_quoted:
        if (c == '"') {
          add('"');
          state_ = State::quoted;
        } else if (c == delim_) {
          end_field();
          state_ = State::field_start;
        } else if (c == '\r' || c == '\n') {
          end_record_at(c);
        } else {
          add(c);
          state_ = State::unquoted;
        }
        return;
    }
  }

  void end_record_at(char c) {
    // An empty line still ends a record (of one empty field, later skipped).
    if (state_ == State::record_start) state_ = State::field_start;
    end_record();
    state_ = c == '\r' ? State::after_cr : State::record_start;
  }

  char delim_;
  State state_ = State::record_start;
  std::string field_;
  bool overflow_non_blank_ = false;
  bool cut_ = false;  // the field holds only the start of its text
  std::vector<std::string> record_;
  std::size_t fields_ = 0;
  std::size_t record_bytes_ = 0;
  bool record_non_blank_ = false;
  bool budget_cut_ = false;
  bool budget_spent_ = false;
  std::size_t kept_bytes_ = 0;
  std::uint64_t counted_ = 0;
  SheetCells rows_;
  std::size_t cols_ = 0;
};

std::string sheet_name(const std::filesystem::path& path) {
  std::string stem = path.filename().stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) return "CSV";
  return stem;
}

}  // namespace

SheetCells::SheetCells(std::initializer_list<std::vector<std::string>> rows) {
  for (const auto& r : rows) {
    push_row(r);
    cols_ = std::max(cols_, r.size());
  }
}

SheetCells::SheetCells(const std::vector<std::vector<std::string>>& rows) {
  for (const auto& r : rows) {
    push_row(r);
    cols_ = std::max(cols_, r.size());
  }
}

SheetCells::Ref SheetCells::add_text(std::string_view text) {
  if (text.empty()) return 0;
  // Longer texts than a kept cell never come here; cut rather than spill
  // past a chunk.
  text = text.substr(0, kChunkBytes - 1 - kMaxLengthBytes);
  const std::size_t need = kMaxLengthBytes + text.size();
  if (chunks_.empty() || chunks_.back().size() + need > kChunkBytes) {
    // The first chunk grows as a small sheet needs; later ones are taken
    // whole, their pages touched only as they fill.
    chunks_.emplace_back();
    if (chunks_.size() > 1) chunks_.back().reserve(kChunkBytes);
    // Offset 0 of the first chunk is never a text, so reference 0 is "".
    if (chunks_.size() == 1) chunks_.back().push_back('\0');
  }
  std::string& chunk = chunks_.back();
  const Ref ref = static_cast<Ref>(((chunks_.size() - 1) << kChunkShift) | chunk.size());
  std::size_t n = text.size();
  while (n >= 0x80) {
    chunk.push_back(static_cast<char>(0x80 | (n & 0x7F)));
    n >>= 7;
  }
  chunk.push_back(static_cast<char>(n));
  chunk.append(text);
  return ref;
}

std::string_view SheetCells::text(Ref ref) const {
  if (ref == 0) return {};
  const std::string& chunk = chunks_[ref >> kChunkShift];
  const char* p = chunk.data() + (ref & kOffsetMask);
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return {p, n};
}

std::string_view SheetCells::at(std::size_t row, std::size_t col) const {
  if (col >= cols_ || col >= stored(row)) return {};
  return text(cells_[row_start_[row] + col]);
}

void SheetCells::push_row(const std::vector<std::string>& texts) {
  start_row();
  for (const auto& t : texts) push_cell(add_text(t));
}

bool operator==(const SheetCells::Row& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t c = 0; c < b.size(); ++c) {
    if (a[c] != b[c]) return false;
  }
  return true;
}

bool operator==(const SheetCells& a, const std::vector<std::vector<std::string>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t r = 0; r < b.size(); ++r) {
    if (!(a[r] == b[r])) return false;
  }
  return true;
}

OrderedJson to_json(const NativeSheetMerge& m) {
  OrderedJson j = OrderedJson::object();
  j["start_row"] = m.start_row;
  j["start_col"] = m.start_col;
  j["end_row"] = m.end_row;
  j["end_col"] = m.end_col;
  return j;
}

OrderedJson write_native_sheet(NativeSheetData&& sheet) {
  OrderedJson j = write_native_sheet(std::as_const(sheet));
  sheet.rows = {};
  return j;
}

OrderedJson write_native_sheet(const NativeSheetData& sheet) {
  OrderedJson j = OrderedJson::object();
  // Room for every member first: growing the member vector copies the
  // members already in it, the rows among them.
  j.get_ref<OrderedJson::object_t&>().reserve(8);
  j["name"] = sheet.name;
  j["total_rows"] = sheet.total_rows;
  j["total_cols"] = sheet.total_cols;
  j["truncated"] = sheet.truncated;
  j["header_row_idx"] = sheet.header_row_idx;
  j["col_widths_px"] = sheet.col_widths_px;
  OrderedJson rows = OrderedJson::array();
  rows.get_ref<OrderedJson::array_t&>().reserve(sheet.rows.size());
  for (const auto r : sheet.rows) {
    OrderedJson row = OrderedJson::array();
    row.get_ref<OrderedJson::array_t&>().reserve(r.size());
    for (std::string_view cell : r) row.push_back(std::string(cell));
    rows.push_back(std::move(row));
  }
  j["rows"] = std::move(rows);
  OrderedJson merges = OrderedJson::array();
  for (const auto& m : sheet.merges) merges.push_back(to_json(m));
  j["merges"] = std::move(merges);
  return j;
}

bool is_blank_cell(std::string_view cell) { return text::trim(cell).empty(); }

std::size_t detect_header_row(const SheetCells& rows) {
  for (std::size_t i = 0; i < std::min(rows.size(), kHeaderSearchRows); ++i) {
    if (non_blank_cells(rows[i]) >= 3) return i;
  }
  for (std::size_t i = 0; i < std::min(rows.size(), kHeaderFallbackRows); ++i) {
    if (non_blank_cells(rows[i]) >= 2) return i;
  }
  return 0;
}

std::vector<std::uint64_t> compute_col_widths_px(const SheetCells& rows, std::size_t header_row_idx,
                                                 std::size_t col_count) {
  std::vector<std::uint64_t> units(col_count, kBaseUnits);
  auto raise = [&](SheetCells::Row row, std::uint64_t extra) {
    for (std::size_t c = 0; c < std::min(col_count, row.size()); ++c) {
      units[c] = std::max(units[c], cell_measure(row[c]) + extra);
    }
  };
  if (header_row_idx < rows.size()) {
    raise(rows[header_row_idx], kHeaderExtraUnits);
    const std::size_t end = std::min(rows.size(), header_row_idx + 1 + kWidthRowsAfterHeader);
    for (std::size_t r = header_row_idx + 1; r < end; ++r) raise(rows[r], 0);
  }
  std::vector<std::uint64_t> px;
  px.reserve(col_count);
  for (std::uint64_t u : units) px.push_back(std::clamp<std::uint64_t>(8 * u + 26, kMinWidthPx, kMaxWidthPx));
  return px;
}

Result<CsvSheet> read_native_csv(const std::filesystem::path& path, std::string_view ext) {
  auto failed = [](const std::string& e) { return failf("无法读取表格文件: {}", e); };
  ChunkReader reader(path);
  if (reader.open_error() != 0) return failed(files::errno_text(reader.open_error()));

  EncodingDetector detector;
  if (auto r = reader.each_chunk([&](std::string_view c) {
        detector.feed(c);
        return true;
      });
      !r) {
    return failed(r.error().text);
  }
  const TextEncoding encoding = detector.finish();
  const bool bom = detector.starts_with_utf8_bom();

  char delimiter = '\t';
  if (!text::iequals_ascii(ext, "tsv")) {
    DelimiterSample sample;
    TextDecoder decoder(encoding, bom);
    std::string piece;
    auto r = reader.each_chunk([&](std::string_view c) {
      piece.clear();
      decoder.decode(c, piece);
      sample.feed(piece);
      return !sample.done();
    });
    if (!r) return failed(r.error().text);
    if (!sample.done()) {
      piece.clear();
      decoder.finish(piece);
      sample.feed(piece);
    }
    delimiter = sample.delimiter();
  }

  CsvBuilder builder(delimiter);
  TextDecoder decoder(encoding, bom);
  std::string piece;
  auto r = reader.each_chunk([&](std::string_view c) {
    piece.clear();
    decoder.decode(c, piece);
    builder.feed(piece);
    return true;
  });
  if (!r) return failed(r.error().text);
  piece.clear();
  decoder.finish(piece);
  builder.feed(piece);
  builder.finish();
  return CsvSheet{builder.take(sheet_name(path)), std::string(encoding_label(encoding))};
}

}  // namespace km::native_doc
