// The legacy xls workbook reader (BIFF8 inside an OLE2 compound file): the
// globals substream for sheets, strings, formats and the date system, then
// each worksheet substream for its cells and merged ranges. The Workbook
// stream is held whole (xls is not compressed, so that costs the file's
// size); every record is read against its own length.
#include <unordered_map>

#include "native_doc/workbook.h"
#include "native_doc/workbook_binary.h"
#include "native_doc/workbook_ole2.h"
#include "native_doc/workbook_package.h"

namespace km::native_doc {

namespace {

using bin::u16;
using bin::u32;

enum Rec : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kXf = 0x00E0,
  kMergedCells = 0x00E5,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kFormat = 0x041E,
  kBof = 0x0809,
};

constexpr std::uint16_t kBiff8 = 0x0600;
constexpr std::uint16_t kBofGlobals = 0x0005;
constexpr std::uint16_t kBofWorksheet = 0x0010;

constexpr const char* kEncrypted = "工作簿已加密";

struct Record {
  std::uint16_t type = 0;
  std::string_view data;
  std::size_t end = 0;  // stream offset after the record
};

// Walks the records of the stream from an offset; a record cut short by the
// end of the stream ends the walk.
class Records {
 public:
  Records(std::string_view stream, std::size_t at) : s_(stream), pos_(at) {}
  bool next(Record& r) {
    if (pos_ + 4 > s_.size()) return false;
    const std::uint16_t len = u16(s_, pos_ + 2);
    if (pos_ + 4 + len > s_.size()) return false;
    r.type = u16(s_, pos_);
    r.data = s_.substr(pos_ + 4, len);
    pos_ += 4 + static_cast<std::size_t>(len);
    r.end = pos_;
    return true;
  }
  // The type of the next record, 0 at the end.
  std::uint16_t peek() const { return pos_ + 4 <= s_.size() ? u16(s_, pos_) : 0; }

 private:
  std::string_view s_;
  std::size_t pos_;
};

// Reads strings out of a record and the CONTINUE records after it. A string's
// characters may run into the next record, which then starts with a fresh
// flags byte saying whether the rest is stored in one byte or two per
// character; any other field just goes on in the next record.
class ContinuedReader {
 public:
  explicit ContinuedReader(std::vector<std::string_view> segments) : seg_(std::move(segments)) {}

  bool at_end() {
    while (i_ < seg_.size() && at_ >= seg_[i_].size()) ++i_, at_ = 0;
    return i_ >= seg_.size();
  }
  bool byte(std::uint8_t& v) {
    if (at_end()) return false;
    v = static_cast<std::uint8_t>(seg_[i_][at_++]);
    return true;
  }
  bool bytes_le(std::size_t n, std::uint32_t& v) {
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      std::uint8_t b;
      if (!byte(b)) return false;
      v |= static_cast<std::uint32_t>(b) << (8 * k);
    }
    return true;
  }
  void skip(std::uint64_t n) {
    while (n > 0 && !at_end()) {
      const std::uint64_t k = std::min<std::uint64_t>(n, seg_[i_].size() - at_);
      at_ += static_cast<std::size_t>(k);
      n -= k;
    }
  }
  // Reads one XLUnicodeString (16-bit count) or, with `short_count`, its
  // 8-bit-count form. Returns false when the bytes end before its header.
  bool string(std::string& out, bool short_count = false) {
    out.clear();
    std::uint32_t cch = 0;
    if (!bytes_le(short_count ? 1 : 2, cch)) return false;
    std::uint8_t flags = 0;
    if (!byte(flags)) return false;
    std::uint32_t runs = 0, ext = 0;
    if ((flags & 0x08) && !bytes_le(2, runs)) return false;
    if ((flags & 0x04) && !bytes_le(4, ext)) return false;
    bool wide = flags & 0x01;
    bin::Utf16Appender app(out);
    std::size_t segment = i_;
    while (cch > 0 && !at_end()) {
      if (i_ != segment) {
        // The characters went on in a CONTINUE record: its first byte is
        // the width of the rest.
        segment = i_;
        std::uint8_t f = 0;
        if (!byte(f)) break;
        wide = f & 0x01;
        if (at_end()) break;
        if (i_ != segment) continue;  // an empty CONTINUE
      }
      const std::size_t left = seg_[i_].size() - at_;
      const std::size_t width = wide ? 2 : 1;
      std::size_t n = std::min<std::size_t>(cch, left / width);
      if (n == 0) {  // half a character at a record's end: damaged, skip it
        at_ = seg_[i_].size();
        continue;
      }
      const std::string_view s = seg_[i_];
      for (std::size_t k = 0; k < n; ++k) {
        if (out.size() < kMaxCellBytes) {
          app.unit(wide ? u16(s, at_ + 2 * k) : static_cast<std::uint8_t>(s[at_ + k]));
        }
      }
      at_ += n * width;
      cch -= static_cast<std::uint32_t>(n);
    }
    app.flush();
    skip(4ull * runs + ext);
    return true;
  }

 private:
  std::vector<std::string_view> seg_;
  std::size_t i_ = 0, at_ = 0;
};

std::string record_string(std::string_view data, std::size_t at, bool short_count = false) {
  std::string out;
  if (at <= data.size()) ContinuedReader({data.substr(at)}).string(out, short_count);
  return out;
}

// Gathers the CONTINUE records that follow the current one.
std::vector<std::string_view> with_continues(const Record& first, Records& recs) {
  std::vector<std::string_view> segs{first.data};
  Record r;
  while (recs.peek() == kContinue && recs.next(r)) segs.push_back(r.data);
  return segs;
}

struct SheetEntry {
  std::uint32_t offset;
  std::uint8_t type;
};

class XlsReader final : public WorkbookReader {
 public:
  static Result<std::unique_ptr<WorkbookReader>> open(const std::filesystem::path& path) {
    auto cf = CompoundFile::open(path);
    if (!cf) return std::unexpected(cf.error());
    // An encrypted Office Open package is a compound file too.
    if (cf->has_stream("EncryptionInfo")) return fail(kEncrypted);
    if (!cf->has_stream("Workbook")) {
      if (cf->has_stream("Book")) return fail("不支持 Excel 95 及更早版本的 xls 工作簿");
      return fail("不是 xls 工作簿: 缺少 Workbook 流");
    }
    auto stream = cf->read_stream("Workbook", kMaxPartBytes);
    if (!stream) return std::unexpected(stream.error());
    auto r = std::make_unique<XlsReader>(std::move(*stream));
    if (auto ok = r->load(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<WorkbookReader>(std::move(r));
  }

  explicit XlsReader(std::string stream) : stream_(std::move(stream)) {}

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Result<void> read_sheet(std::size_t index, SheetCollector& out) override {
    if (index >= sheets_.size()) return fail("没有该工作表");
    if (sheets_[index].type != 0) return fail("不是工作表");
    return read_cells(sheets_[index].offset, out);
  }

 private:
  Result<void> load() {
    Records recs(stream_, 0);
    Record r;
    if (!recs.next(r) || r.type != kBof || r.data.size() < 4) return fail("不是 xls 工作簿: 缺少 BOF 记录");
    if (u16(r.data, 0) != kBiff8) return fail("不支持 Excel 95 及更早版本的 xls 工作簿");
    if (u16(r.data, 2) != kBofGlobals) return fail("不是 xls 工作簿: 缺少工作簿全局区");
    std::unordered_map<std::uint16_t, std::string> formats;
    std::vector<std::uint16_t> xf_formats;
    while (recs.next(r) && r.type != kEof) {
      switch (r.type) {
        case kFilePass:
          return fail(kEncrypted);
        case kDateMode:
          dates_.date1904 = u16(r.data, 0) != 0;
          break;
        case kFormat:
          formats[u16(r.data, 0)] = record_string(r.data, 2);
          break;
        case kXf:
          if (xf_formats.size() < kMaxCellFormats) xf_formats.push_back(u16(r.data, 2));
          break;
        case kSst: {
          ContinuedReader rd(with_continues(r, recs));
          rd.skip(8);  // the declared counts: the strings themselves decide
          std::string s;
          while (!rd.at_end() && rd.string(s)) {
            if (auto ok = strings_.add(std::move(s)); !ok) return ok;
          }
          break;
        }
        case kBoundSheet:
          if (r.data.size() < 8) break;
          sheets_.push_back({u32(r.data, 0), static_cast<std::uint8_t>(r.data[5])});
          names_.push_back(record_string(r.data, 6, true));
          break;
        default:
          break;
      }
    }
    dates_.date_style.reserve(xf_formats.size());
    for (const std::uint16_t f : xf_formats) {
      const auto it = formats.find(f);
      dates_.date_style.push_back(is_date_format(f, it == formats.end() ? std::string_view() : it->second));
    }
    return {};
  }


  static WorkbookCell text_cell(std::string s) {
    WorkbookCell c;
    c.kind = CellKind::Text;
    c.text = std::move(s);
    return c;
  }

  static WorkbookCell bool_or_error(std::uint8_t value, bool error) {
    WorkbookCell c;
    if (error) {
      c.kind = CellKind::Error;
      c.text = error_code_text(value);
    } else {
      c.kind = CellKind::Bool;
      c.boolean = value != 0;
    }
    return c;
  }

  Result<void> read_cells(std::uint32_t offset, SheetCollector& out) {
    if (offset >= stream_.size()) return fail("工作表位置超出工作簿流");
    Records recs(stream_, offset);
    Record r;
    if (!recs.next(r) || r.type != kBof || r.data.size() < 4) return fail("工作表缺少 BOF 记录");
    if (u16(r.data, 2) != kBofWorksheet) return fail("不是工作表");
    // Embedded charts nest their own BOF ... EOF inside a worksheet.
    int depth = 1;
    // A formula whose result is text: the text follows in a STRING record.
    bool pending = false;
    std::uint16_t prow = 0, pcol = 0;
    while (depth > 0 && recs.next(r)) {
      if (r.type == kBof) {
        ++depth;
        continue;
      }
      if (r.type == kEof) {
        --depth;
        continue;
      }
      if (depth > 1) continue;
      const std::string_view d = r.data;
      const std::uint16_t row = u16(d, 0), col = u16(d, 2), xf = u16(d, 4);
      switch (r.type) {
        case kNumber:
          if (d.size() >= 14) out.add(row, col, dates_.number(xf, bin::f64(d, 6)));
          break;
        case kRk:
          if (d.size() >= 10) out.add(row, col, dates_.number(xf, bin::rk_value(u32(d, 6))));
          break;
        case kMulRk:
          // row, first column, then (xf, RK) pairs, then the last column.
          for (std::size_t at = 4, c = col; at + 6 + 2 <= d.size(); at += 6, ++c) {
            out.add(row, c, dates_.number(u16(d, at), bin::rk_value(u32(d, at + 2))));
          }
          break;
        case kLabelSst:
          if (d.size() >= 10) {
            out.add(row, col, strings_.cell(u32(d, 6)));
          }
          break;
        case kLabel:
        case kRString:
          if (d.size() >= 9) {
            ContinuedReader rd(with_continues(r, recs));
            rd.skip(6);
            std::string s;
            rd.string(s);
            out.add(row, col, text_cell(std::move(s)));
          }
          break;
        case kBoolErr:
          if (d.size() >= 8) out.add(row, col, bool_or_error(static_cast<std::uint8_t>(d[6]), d[7] != 0));
          break;
        case kFormula: {
          if (d.size() < 14) break;
          pending = false;
          if (u16(d, 12) != 0xFFFF) {
            out.add(row, col, dates_.number(xf, bin::f64(d, 6)));
            break;
          }
          switch (static_cast<std::uint8_t>(d[6])) {
            case 0:
              pending = true, prow = row, pcol = col;
              break;
            case 1:
              out.add(row, col, bool_or_error(static_cast<std::uint8_t>(d[8]), false));
              break;
            case 2:
              out.add(row, col, bool_or_error(static_cast<std::uint8_t>(d[8]), true));
              break;
            case 3:
              out.add(row, col, text_cell({}));
              break;
            default:
              break;
          }
          break;
        }
        case kString:
          if (pending) {
            ContinuedReader rd(with_continues(r, recs));
            std::string s;
            rd.string(s);
            out.add(prow, pcol, text_cell(std::move(s)));
            pending = false;
          }
          break;
        case kMergedCells: {
          const std::size_t n = std::min<std::size_t>(u16(d, 0), (d.size() - std::min<std::size_t>(d.size(), 2)) / 8);
          for (std::size_t k = 0; k < n; ++k) {
            const std::size_t at = 2 + 8 * k;
            const std::uint16_t r0 = u16(d, at), r1 = u16(d, at + 2), c0 = u16(d, at + 4), c1 = u16(d, at + 6);
            out.add_merge({std::min(r0, r1), std::min(c0, c1), std::max(r0, r1), std::max(c0, c1)});
          }
          break;
        }
        default:
          break;
      }
    }
    return {};
  }

  std::string stream_;
  std::vector<std::string> names_;
  SharedStrings strings_;
  std::vector<SheetEntry> sheets_;
  DateStyles dates_;
};

}  // namespace

Result<std::unique_ptr<WorkbookReader>> open_xls_workbook(const std::filesystem::path& path) {
  return XlsReader::open(path);
}

}  // namespace km::native_doc
