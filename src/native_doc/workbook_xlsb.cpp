// The binary Office Open workbook reader (xlsb): a ZIP package like xlsx
// whose parts are BIFF12 record streams. The workbook part lists the sheets
// and the date system, the shared strings and styles parts give texts and
// date formats, and each sheet part is read as a stream of records, so its
// size costs time, not memory. xlsb sheets report no merged ranges.
#include <unordered_map>

#include "native_doc/workbook.h"
#include "native_doc/workbook_binary.h"
#include "native_doc/workbook_ole2.h"
#include "native_doc/workbook_package.h"

namespace km::native_doc {

namespace {

using bin::u16;
using bin::u32;

enum Brt : std::uint32_t {
  kRowHdr = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellSt = 6,
  kCellIsst = 7,
  kFmlaString = 8,
  kFmlaNum = 9,
  kFmlaBool = 10,
  kFmlaError = 11,
  kSstItem = 19,
  kFmt = 44,
  kXf = 47,
  kWbProp = 153,
  kBundleSh = 156,
  kBeginCellXfs = 617,
  kEndCellXfs = 618,
};

// One record may be at most this long; the format allows 2^28 - 1 bytes,
// but no record a workbook needs comes near this.
constexpr std::uint32_t kMaxRecord = 16u << 20;

// Reads BIFF12 records from a streamed part: a type of one or two 7-bit
// groups and a size of up to four, then the record's bytes.
class RecordStream {
 public:
  explicit RecordStream(PartStream& in) : in_(in) {}

  // Gives the next record; false at the end of the part.
  [[nodiscard]] Result<bool> next(std::uint32_t& type, std::string_view& data) {
    std::uint32_t t = 0, size = 0;
    for (int i = 0; i < 2; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      if (*b < 0) {
        if (i == 0) return false;
        return fail("记录被截断");
      }
      t |= static_cast<std::uint32_t>(*b & 0x7F) << (7 * i);
      if (!(*b & 0x80)) break;
    }
    for (int i = 0; i < 4; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      if (*b < 0) return fail("记录被截断");
      size |= static_cast<std::uint32_t>(*b & 0x7F) << (7 * i);
      if (!(*b & 0x80)) break;
    }
    if (size > kMaxRecord) return fail("记录过长");
    if (auto ok = ensure(size); !ok) return std::unexpected(ok.error());
    if (buf_.size() - pos_ < size) return fail("记录被截断");
    type = t;
    data = std::string_view(buf_).substr(pos_, size);
    pos_ += size;
    return true;
  }

 private:
  Result<void> ensure(std::size_t n) {
    while (buf_.size() - pos_ < n && !eof_) {
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      const std::size_t old = buf_.size();
      const std::size_t want = std::max<std::size_t>(1 << 16, n - old);
      buf_.resize(old + want);
      auto got = in_.read(buf_.data() + old, want);
      if (!got) return std::unexpected(got.error());
      buf_.resize(old + *got);
      if (*got == 0) eof_ = true;
    }
    return {};
  }
  Result<int> byte() {
    if (auto ok = ensure(1); !ok) return std::unexpected(ok.error());
    if (pos_ >= buf_.size()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  PartStream& in_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// An XLWideString: a 32-bit count of UTF-16 units, then the units.
std::string wide_string(std::string_view d, std::size_t at) {
  const std::uint32_t cch = u32(d, at);
  if (cch == 0xFFFFFFFF) return {};  // the nullable form's null
  return bin::utf16le(d, at + 4, std::min<std::size_t>(cch, kMaxCellBytes));
}

class XlsbReader final : public PackageWorkbook<XlsbReader> {
 public:
  using PackageWorkbook::PackageWorkbook;

 private:
  friend class PackageWorkbook<XlsbReader>;
  // Walks every record of a part.
  template <typename F>
  Result<void> each_record(const std::string& part, F&& f) {
    auto s = pkg_.part(part);
    if (!s) return std::unexpected(s.error());
    RecordStream recs(**s);
    std::uint32_t type = 0;
    std::string_view data;
    for (;;) {
      auto more = recs.next(type, data);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      f(type, data);
    }
  }

  Result<void> load() {
    auto main = read_main_part(pkg_, "xl/workbook.bin");
    if (!main) return std::unexpected(main.error());
    if (!main->name.ends_with(".bin")) return fail("不是二进制工作簿: 工作簿部件不是 .bin");
    auto ok = each_record(main->name, [&](std::uint32_t type, std::string_view d) {
      if (type == kWbProp) {
        dates_.date1904 = u32(d, 0) & 1;
      } else if (type == kBundleSh && d.size() >= 12) {
        // hsState, tab id, the relationship id (nullable), the name.
        const std::uint32_t rid_len = u32(d, 8);
        const std::string rid = wide_string(d, 8);
        const std::size_t name_at = 12 + (rid_len == 0xFFFFFFFF ? 0 : 2 * static_cast<std::size_t>(rid_len));
        names_.push_back(wide_string(d, name_at));
        std::string target;
        const auto it = main->rels.find(rid);
        if (it != main->rels.end() && it->second.type == "worksheet") target = it->second.target;
        targets_.push_back(std::move(target));
      }
    });
    if (!ok) return failf("工作簿部件损坏: {}", ok.error().text);
    std::string sst = main->dir + "sharedStrings.bin", styles = main->dir + "styles.bin";
    for (const auto& [id, rel] : main->rels) {
      if (rel.type == "sharedStrings") sst = rel.target;
      if (rel.type == "styles") styles = rel.target;
    }
    if (pkg_.has(sst)) {
      Result<void> added;
      auto s = each_record(sst, [&](std::uint32_t type, std::string_view d) {
        // A flags byte, then the text; runs and phonetics after it are not shown.
        if (type == kSstItem && added) added = strings_.add(wide_string(d, 1));
      });
      if (!s) return failf("共享字符串损坏: {}", s.error().text);
      if (!added) return added;
    }
    if (pkg_.has(styles)) {
      std::unordered_map<std::uint32_t, std::string> custom;
      std::vector<std::uint16_t> xf_formats;
      bool in_cell_xfs = false;
      // Without readable styles no cell is a date; the cells still show.
      (void)each_record(styles, [&](std::uint32_t type, std::string_view d) {
        if (type == kFmt) custom[u16(d, 0)] = wide_string(d, 2);
        else if (type == kBeginCellXfs) in_cell_xfs = true;
        else if (type == kEndCellXfs) in_cell_xfs = false;
        else if (type == kXf && in_cell_xfs && xf_formats.size() < kMaxCellFormats) xf_formats.push_back(u16(d, 2));
      });
      for (const std::uint16_t f : xf_formats) {
        const auto it = custom.find(f);
        dates_.date_style.push_back(is_date_format(f, it == custom.end() ? std::string_view() : it->second));
      }
    }
    return {};
  }


  Result<void> read_cells(PartStream& in, SheetCollector& out) {
    RecordStream recs(in);
    std::uint32_t type = 0, row = 0;
    std::string_view d;
    for (;;) {
      auto more = recs.next(type, d);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (type == kRowHdr) {
        row = u32(d, 0);
        continue;
      }
      if (type > kFmlaError || type == kCellBlank || d.size() < 8) continue;
      // Every cell record starts with its column and its style (24 bits).
      const std::uint32_t col = u32(d, 0), style = u32(d, 4) & 0xFFFFFF;
      WorkbookCell c;
      switch (type) {
        case kCellRk:
          if (d.size() < 12) continue;
          c = dates_.number(style, bin::rk_value(u32(d, 8)));
          break;
        case kCellReal:
        case kFmlaNum:
          if (d.size() < 16) continue;
          c = dates_.number(style, bin::f64(d, 8));
          break;
        case kCellError:
        case kFmlaError:
          if (d.size() < 9) continue;
          c.kind = CellKind::Error;
          c.text = error_code_text(static_cast<std::uint8_t>(d[8]));
          break;
        case kCellBool:
        case kFmlaBool:
          if (d.size() < 9) continue;
          c.kind = CellKind::Bool;
          c.boolean = d[8] != 0;
          break;
        case kCellSt:
        case kFmlaString:
          c.kind = CellKind::Text;
          c.text = wide_string(d, 8);
          break;
        case kCellIsst: {
          if (d.size() < 12) continue;
          c = strings_.cell(u32(d, 8));
          break;
        }
        default:
          continue;
      }
      out.add(row, col, c);
    }
  }

  SharedStrings strings_;
  DateStyles dates_;
};

}  // namespace

Result<std::unique_ptr<WorkbookReader>> open_xlsb_workbook(const std::filesystem::path& path) {
  return XlsbReader::open(path);
}

}  // namespace km::native_doc
