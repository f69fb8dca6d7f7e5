// The Office Open XML workbook reader (xlsx, xlsm, xlam): the workbook part,
// its relationships, shared strings, cell styles and each sheet part, all read
// as streams so a sheet's size costs time, not memory.
#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include "native_doc/workbook.h"
#include "native_doc/workbook_ole2.h"
#include "native_doc/workbook_package.h"

namespace km::native_doc {

namespace {

// Shared-string escapes such as "_x000D_" stand for one UTF-16 unit.
std::string unescape_ooxml(std::string s) {
  // Text without "_x" cannot hold an escape, so it goes back unchanged and skips the copy below.
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is exactly seven characters. With "_x000D_" at i, the digits sit at i + 2 to i + 5
    // and the closing underscore at i + 6, which the bound keeps inside the string.
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      unsigned v = 0;
      auto r = std::from_chars(s.data() + i + 2, s.data() + i + 6, v, 16);
      // The end pointer must reach the fourth digit: "_x00G1_" stops after two and stays literal.
      // Surrogate values have no UTF-8 form of their own, so those escapes are copied as written
      // too.
      if (r.ec == std::errc{} && r.ptr == s.data() + i + 6 && (v < 0xD800 || v > 0xDFFF)) {
        // Re-encode as UTF-8.
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else if (v < 0x800) {
          out += static_cast<char>(0xC0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3F));
        } else {
          // Four hex digits reach at most 0xFFFF, so three bytes are enough: 0x20AC becomes E2 82
          // AC.
          out += static_cast<char>(0xE0 | (v >> 12));
          out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (v & 0x3F));
        }
        // The loop's own increment passes the seventh character. Decoded output is not scanned
        // again, so "_x005F_x000D_" yields the literal text "_x000D_".
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// load fills the sheet list, shared strings and date styles. read_cells then turns one sheet's XML
// into cells, and make_cell resolves their string and style indexes against those tables, so load
// has to come first.
class XlsxReader final : public PackageWorkbook<XlsxReader> {
 public:
  using PackageWorkbook::PackageWorkbook;

 private:
  // load and read_cells are private and not called within this class; friendship opens them to the
  // base.
  friend class PackageWorkbook<XlsxReader>;
  Result<void> load() {
    auto main = read_main_part(pkg_, "xl/workbook.xml");
    if (!main) return std::unexpected(main.error());
    const std::string& wb_part = main->name;
    if (wb_part.ends_with(".bin")) return fail("二进制工作簿不是 XML 格式");
    const std::string& dir = main->dir;
    const Relationships* rels = &main->rels;

    auto s = pkg_.part(wb_part);
    if (!s) return std::unexpected(s.error());
    XmlPull x(**s);
    for (;;) {
      auto ev = x.next();
      if (!ev) return failf("工作簿部件损坏: {}", ev.error().text);
      if (*ev == XmlPull::Event::Eof) break;
      if (*ev != XmlPull::Event::Start) continue;
      if (x.name() == "workbookPr") {
        if (const auto* d = x.attr("date1904")) dates_.date1904 = *d == "1" || *d == "true";
      } else if (x.name() == "sheet") {
        const auto* name = x.attr("name");
        const auto* rid = x.attr("id");
        // names_ and targets_ grow together, so one index means the same sheet in both. A sheet
        // whose relationship is missing or is not a worksheet keeps its name and gets an empty
        // target.
        names_.push_back(name ? *name : std::string());
        std::string target;
        if (rid) {
          auto it = rels->find(*rid);
          if (it != rels->end() && it->second.type == "worksheet") target = it->second.target;
        }
        targets_.push_back(std::move(target));
      }
    }
    // The usual part names serve as defaults; a relationship of the matching type overrides them.
    std::string sst = dir + "sharedStrings.xml", styles = dir + "styles.xml";
    for (const auto& [id, rel] : *rels) {
      if (rel.type == "sharedStrings") sst = rel.target;
      if (rel.type == "styles") styles = rel.target;
    }
    // A workbook without this part still loads, but a damaged one fails the load, because cells
    // refer to its entries by index.
    if (pkg_.has(sst)) {
      if (auto r = load_strings(sst); !r) return r;
    }
    if (pkg_.has(styles)) load_styles(styles);  // without styles no cell is a date
    return {};
  }

  Result<void> load_strings(const std::string& part) {
    auto s = pkg_.part(part);
    if (!s) return std::unexpected(s.error());
    XmlPull x(**s);
    // Only <t> directly in <si> or in a run <r>; phonetic readings (<rPh>)
    // would otherwise be joined into the text.
    int depth_in_si = -1, depth = 0, skip_depth = -1;
    bool in_t = false;
    std::string cur;
    for (;;) {
      auto ev = x.next();
      if (!ev) return failf("共享字符串损坏: {}", ev.error().text);
      if (*ev == XmlPull::Event::Eof) break;
      if (*ev == XmlPull::Event::Start) {
        // Depth rises before the start checks and falls after the end checks, so both tags of an
        // element see the same number. With si at 2 and rPh at 3, a t inside rPh is at 4 and
        // skipping ends when rPh closes at 3.
        ++depth;
        if (x.name() == "si") {
          depth_in_si = depth;
          cur.clear();
        } else if (depth_in_si >= 0 && skip_depth < 0 && (x.name() == "rPh" || x.name() == "phoneticPr")) {
          skip_depth = depth;
        } else if (depth_in_si >= 0 && skip_depth < 0 && x.name() == "t") {
          in_t = true;
        }
      } else if (*ev == XmlPull::Event::End) {
        if (x.name() == "t") in_t = false;
        if (depth == skip_depth) skip_depth = -1;
        if (depth == depth_in_si && x.name() == "si") {
          // An empty si is added as well: cells find strings by position, and leaving one out
          // would shift all later ones.
          if (auto ok = strings_.add(unescape_ooxml(std::move(cur))); !ok) return ok;
          cur.clear();
          depth_in_si = -1;
        }
        --depth;
      } else if (*ev == XmlPull::Event::Text && in_t && skip_depth < 0) {
        // The limit is tested before appending, so the last piece may run past it; later pieces
        // are dropped.
        if (cur.size() < kMaxCellBytes) cur += x.text();
      }
    }
    return {};
  }

  // Reports no error: if the part cannot be opened or breaks off, the styles read so far stay in
  // use. A custom code is found only if its numFmt came before the xf using it.
  void load_styles(const std::string& part) {
    auto s = pkg_.part(part);
    if (!s) return;
    XmlPull x(**s);
    std::unordered_map<std::uint32_t, std::string> custom;
    bool in_xfs = false;
    for (;;) {
      auto ev = x.next();
      if (!ev || *ev == XmlPull::Event::Eof) break;
      if (*ev == XmlPull::Event::End && x.name() == "cellXfs") in_xfs = false;
      if (*ev != XmlPull::Event::Start) continue;
      if (x.name() == "numFmt") {
        const auto* id = x.attr("numFmtId");
        const auto* code = x.attr("formatCode");
        if (id && code) custom[static_cast<std::uint32_t>(std::strtoul(id->c_str(), nullptr, 10))] = *code;
      } else if (x.name() == "cellXfs") {
        // Other style lists also contain xf elements, but a cell's s attribute counts only those
        // in cellXfs.
        in_xfs = true;
      } else if (in_xfs && x.name() == "xf") {
        const auto* id = x.attr("numFmtId");
        const auto n = id ? static_cast<std::uint32_t>(std::strtoul(id->c_str(), nullptr, 10)) : 0u;
        const auto it = custom.find(n);
        if (dates_.date_style.size() < kMaxCellFormats) {
          // One entry per xf, date or not, keeps the position equal to the style index. A format
          // id without a custom code is judged by its number, with an empty code.
          dates_.date_style.push_back(is_date_format(n, it == custom.end() ? std::string_view() : it->second));
        }
      }
    }
  }

  Result<void> read_cells(PartStream& in, SheetCollector& out) {
    XmlPull x(in);
    // Zero-based running position, used for rows and cells that carry no reference.
    std::uint64_t row = 0, col = 0;
    // Keeps a first row without a number at index 0 instead of advancing it to 1.
    bool row_seen = false;
    // The current cell.
    bool in_c = false, in_v = false, in_is = false, in_t = false;
    int skip_depth = 0;
    std::string type, value;
    bool has_value = false;
    std::size_t style = 0;
    std::uint64_t crow = 0, ccol = 0;
    bool in_merges = false, merges_ok = true;
    std::vector<NativeSheetMerge> merges;
    for (;;) {
      auto ev = x.next();
      if (!ev) {
        // Cells already read stand; a damaged tail only loses its merges.
        if (in_merges) break;
        return std::unexpected(ev.error());
      }
      if (*ev == XmlPull::Event::Eof) break;
      const auto nm = x.name();
      if (*ev == XmlPull::Event::Start) {
        if (skip_depth > 0) {
          ++skip_depth;
        } else if (nm == "row") {
          const auto* r = x.attr("r");
          std::uint64_t v = 0;
          // Row numbers start at 1, so 0 is refused before the subtraction could wrap. A row with
          // r="5" gets index 4, and an unnumbered row after it gets 5.
          if (r && std::from_chars(r->data(), r->data() + r->size(), v).ec == std::errc{} && v > 0) {
            row = v - 1;
          } else if (row_seen) {
            ++row;
          }
          row_seen = true;
          col = 0;
        } else if (nm == "c") {
          in_c = true;
          has_value = false;
          value.clear();
          const auto* r = x.attr("r");
          std::uint64_t rr = 0, cc = 0;
          if (r && parse_cell_ref(*r, rr, cc)) {
            crow = rr, ccol = cc;
          } else {
            crow = row, ccol = col;
          }
          // Counting resumes after the cell just placed: after C1 (column 2), a cell without a
          // reference lands in column 3.
          col = ccol + 1;
          const auto* t = x.attr("t");
          type = t ? *t : std::string();
          const auto* st = x.attr("s");
          style = st ? std::strtoul(st->c_str(), nullptr, 10) : 0;
        } else if (in_c && nm == "v") {
          in_v = true;
          has_value = true;
        } else if (in_c && nm == "is") {
          in_is = true;
          has_value = true;
        } else if (in_is && (nm == "rPh" || nm == "phoneticPr")) {
          // Counts open elements from here: rPh makes 1, a t inside it 2, and their end tags bring
          // it back to 0. Until then no other branch runs, so that t cannot set in_t.
          skip_depth = 1;
        } else if (in_is && nm == "t") {
          in_t = true;
        } else if (nm == "mergeCells") {
          in_merges = true;
        } else if (in_merges && nm == "mergeCell") {
          const auto* ref = x.attr("ref");
          // A single unreadable reference drops all merges of the sheet, not just its own.
          if (!ref || !add_merge_ref(*ref, merges)) merges_ok = false;
        }
      } else if (*ev == XmlPull::Event::End) {
        if (skip_depth > 0) {
          --skip_depth;
        } else if (nm == "v") {
          in_v = false;
        } else if (nm == "t") {
          in_t = false;
        } else if (nm == "is") {
          in_is = false;
        } else if (nm == "c" && in_c) {
          in_c = false;
          // A cell with neither v nor is, such as one holding only a style, is not reported.
          // make_cell may move value away; the next c clears it before reuse.
          if (has_value) out.add(crow, ccol, make_cell(type, value, style));
        } else if (nm == "mergeCells") {
          in_merges = false;
        }
      } else if (*ev == XmlPull::Event::Text && skip_depth == 0 && (in_v || in_t)) {
        // Several t runs of an inline string join here. Formula text in f is left out, since
        // neither flag is set for it.
        if (value.size() < kMaxCellBytes) value += x.text();
      }
    }
    // in_merges is still set if the input ended or broke inside mergeCells, and the partial list
    // is then discarded.
    if (merges_ok && !in_merges) {
      for (const auto& m : merges) out.add_merge(m);
    }
    return {};
  }

  static bool add_merge_ref(std::string_view ref, std::vector<NativeSheetMerge>& merges) {
    const auto colon = ref.find(':');
    std::uint64_t r0, c0, r1, c1;
    // Without a colon, substr takes the whole text, so "B2" is read as a one-cell range.
    if (!parse_cell_ref(ref.substr(0, colon), r0, c0)) return false;
    if (colon == std::string_view::npos) {
      r1 = r0, c1 = c0;
    } else if (!parse_cell_ref(ref.substr(colon + 1), r1, c1)) {
      return false;
    }
    // Corners may come in any order: "C3:A1" gives rows 0 to 2 and columns 0 to 2, as "A1:C3"
    // does.
    const NativeSheetMerge m{std::min(r0, r1), std::min(c0, c1), std::max(r0, r1), std::max(c0, c1)};
    // A merge left out here still returns true, because false would make the caller drop the whole
    // list.
    if (merges.size() < kMaxMerges && merge_may_be_kept(m)) merges.push_back(m);
    return true;
  }

  WorkbookCell make_cell(const std::string& type, std::string& value, std::size_t style) const {
    WorkbookCell c;
    if (type == "s") {
      std::size_t idx = 0;
      // An index that does not parse gives the default cell.
      if (std::from_chars(value.data(), value.data() + value.size(), idx).ec != std::errc{}) return c;
      return strings_.cell(idx);  // a dangling index holds nothing
    } else if (type == "str" || type == "inlineStr") {
      c.kind = CellKind::Text;
      c.text = unescape_ooxml(std::move(value));
    } else if (type == "b") {
      c.kind = CellKind::Bool;
      c.boolean = value == "1" || value == "true";
    } else if (type == "e") {
      c.kind = CellKind::Error;
      c.text = std::move(value);
    } else if (type == "d") {
      c.kind = CellKind::DateTimeIso;
      c.text = std::move(value);
    } else {
      // The plain decimal form first (fast); anything else strtod reads.
      double v = 0;
      const char* const first = value.data();
      const char* end = first;
      if (const auto r = std::from_chars(first, first + value.size(), v); r.ec == std::errc{}) {
        end = r.ptr;
      } else {
        char* e = nullptr;
        // Takes forms from_chars rejects, such as a leading plus sign or space.
        v = std::strtod(value.c_str(), &e);
        end = e;
      }
      // Content with no leading number is kept as text rather than lost.
      if (value.empty() || end == first) {
        c.kind = CellKind::Text;
        c.text = std::move(value);
        return c;
      }
      // The style decides whether the number is shown as a date.
      const WorkbookCell n = dates_.number(style, v);
      c.kind = n.kind;
      c.number = n.number;
    }
    return c;
  }

  SharedStrings strings_;
  DateStyles dates_;
};

}  // namespace

Result<std::unique_ptr<WorkbookReader>> open_xlsx_workbook(const std::filesystem::path& path) {
  return XlsxReader::open(path);
}

}  // namespace km::native_doc
