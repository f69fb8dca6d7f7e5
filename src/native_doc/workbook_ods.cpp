// The OpenDocument spreadsheet reader: every table of content.xml, read as a
// stream. Repeated rows and cells are never expanded beyond the kept grid,
// since ordinary files end their tables with a million repeated empty rows.
#include <cstdlib>

#include "native_doc/workbook.h"
#include "native_doc/workbook_package.h"

namespace km::native_doc {

namespace {

// Gives the number of copies a repeat attribute asks for. A missing attribute, text without a
// leading number and 0 all count as 1, so a row or cell takes up at least one position.
std::uint64_t repeat_of(const std::string* v) {
  if (!v) return 1;
  const unsigned long long n = std::strtoull(v->c_str(), nullptr, 10);
  return n == 0 ? 1 : n;
}

class OdsReader final : public WorkbookReader {
 public:
  // Checks the package, then runs `list` before handing the reader out, because `sheet_names` only
  // returns what that first walk stored.
  static Result<std::unique_ptr<WorkbookReader>> open(const std::filesystem::path& path) {
    auto pkg = Package::open(path);
    if (!pkg) return std::unexpected(pkg.error());
    if (!pkg->has("content.xml")) return fail("不是 OpenDocument 表格: 缺少 content.xml");
    // The mimetype entry is optional: the file is refused only when the entry can be read and
    // lacks the spreadsheet type. The substring match also lets longer types through, such as the
    // one for templates.
    if (pkg->has("mimetype")) {
      auto mt = pkg->read_all("mimetype", 4096);
      if (mt && mt->find("opendocument.spreadsheet") == std::string::npos) {
        return fail("不是 OpenDocument 表格");
      }
    }
    auto r = std::make_unique<OdsReader>(std::move(*pkg));
    if (auto ok = r->list(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<WorkbookReader>(std::move(r));
  }
  explicit OdsReader(Package pkg) : pkg_(std::move(pkg)) {}

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Result<void> read_sheet(std::size_t index, SheetCollector& out) override {
    // Tables are read in one pass per sheet: the part is streamed again for
    // each, which keeps memory at one sheet's kept grid.
    return walk(static_cast<long>(index), &out);
  }

 private:
  // No table has number -1, so this walk collects no cells and only fills `names_`.
  Result<void> list() { return walk(-1, nullptr); }

  // Walks content.xml; with `out` set, collects the cells of table `want`,
  // otherwise lists the table names.
  Result<void> walk(long want, SheetCollector* out) {
    auto s = pkg_.part("content.xml");
    if (!s) return std::unexpected(s.error());
    XmlPull x(**s);
    // Number of the current table, raised before use so the first is 0. Both kinds of walk count
    // alike, which makes an index into `names_` valid as `want`.
    long table = -1;
    bool in_wanted = false;
    std::uint64_t row = 0, col = 0, row_rep = 1;
    // A filled cell held until its row ends: `col` is its first column, `cols` how many columns
    // repeat it.
    struct Pending {
      std::uint64_t col, cols;
      WorkbookCell cell;
    };
    std::vector<Pending> row_cells;
    // The current cell.
    bool in_cell = false;
    int p_depth = 0, p_count = 0;
    std::uint64_t cell_rep = 1;
    WorkbookCell cell;
    std::string text;
    int nested_table = 0;
    for (;;) {
      auto ev = x.next();
      if (!ev) return failf("content.xml 损坏: {}", ev.error().text);
      if (*ev == XmlPull::Event::Eof) break;
      const auto nm = x.name();
      if (*ev == XmlPull::Event::Start) {
        if (nm == "table") {
          if (in_cell) {
            ++nested_table;  // a sub-table inside a cell adds nothing
            continue;
          }
          ++table;
          if (!out) {
            const auto* n = x.attr("name");
            // A table without a name still gets an entry; skipping it would shift the index of
            // every later sheet.
            names_.push_back(n ? *n : std::string());
          }
          in_wanted = out && table == want;
          row = 0;
        } else if (!in_wanted || nested_table) {
          continue;
        } else if (nm == "table-row") {
          row_rep = repeat_of(x.attr("number-rows-repeated"));
          col = 0;
          row_cells.clear();
        } else if (nm == "table-cell" || nm == "covered-table-cell") {
          in_cell = true;
          cell_rep = repeat_of(x.attr("number-columns-repeated"));
          cell = WorkbookCell{};
          text.clear();
          p_count = 0;
          const auto* type = x.attr("value-type");
          const std::string t = type ? *type : std::string();
          if (t == "float" || t == "percentage" || t == "currency") {
            const auto* v = x.attr("value");
            if (v) {
              // The kind is set only when the value is there. Without it the cell stays Empty and
              // falls back to its paragraph text at the end tag.
              cell.kind = CellKind::Float;
              cell.number = std::strtod(v->c_str(), nullptr);
            }
          } else if (t == "date" || t == "time") {
            const auto* v = x.attr(t == "date" ? "date-value" : "time-value");
            if (v) {
              cell.kind = CellKind::DateTimeIso;
              cell.text = *v;
            }
          } else if (t == "boolean") {
            const auto* v = x.attr("boolean-value");
            cell.kind = CellKind::Bool;
            cell.boolean = v && (*v == "true" || *v == "1");
          } else if (t == "string") {
            cell.kind = CellKind::Text;
            if (const auto* v = x.attr("string-value")) cell.text = *v;
          }
        } else if (in_cell && nm == "p") {
          // The line feed goes before each paragraph but the first, so two paragraphs "a" and "b"
          // give "a\nb" with nothing trailing.
          if (p_count++ > 0) text += '\n';
          ++p_depth;
        } else if (in_cell && p_depth > 0 && nm == "s") {
          // One element can stand for many spaces; the limit of 1,024 keeps a huge count from
          // filling memory.
          text.append(std::min<std::uint64_t>(repeat_of(x.attr("c")), 1024), ' ');
        } else if (in_cell && p_depth > 0 && nm == "tab") {
          text += '\t';
        } else if (in_cell && p_depth > 0 && nm == "line-break") {
          text += '\n';
        } else if (in_cell && (nm == "annotation")) {
          skip_ = true;
        }
      } else if (*ev == XmlPull::Event::End) {
        if (nm == "table") {
          if (nested_table) {
            --nested_table;
            // `in_cell` stayed set during the sub-table, so the outer cell carries on from here.
            continue;
          }
          // The wanted table is complete, so the rest of the part is not parsed.
          if (in_wanted) return {};
          continue;
        }
        if (!in_wanted || nested_table) continue;
        if (nm == "annotation") {
          skip_ = false;
        } else if (nm == "p" && in_cell) {
          --p_depth;
        } else if ((nm == "table-cell" || nm == "covered-table-cell") && in_cell) {
          in_cell = false;
          // Paragraph text is only a fallback: a string-value attribute that isn't empty wins over
          // it.
          if (cell.kind == CellKind::Text && cell.text.empty()) cell.text = text;
          if (cell.kind == CellKind::Empty && !text.empty()) {
            cell.kind = CellKind::Text;
            cell.text = text;
          }
          if (cell.kind != CellKind::Empty) row_cells.push_back({col, cell_rep, std::move(cell)});
          // Empty cells move the column too. After a cell at column 2 repeated 3 times, the next
          // one starts at column 5.
          col += cell_rep;
        } else if (nm == "table-row") {
          for (const auto& p : row_cells) out->add_block(row, p.col, row_rep, p.cols, p.cell);
          // With `row` 5 and `row_rep` 3, the cells above cover rows 5 to 7 and the next row is 8.
          // A repeated empty row has nothing in `row_cells`, so it costs just this addition.
          row += row_rep;
          row_cells.clear();
        }
      } else if (*ev == XmlPull::Event::Text && in_wanted && in_cell && p_depth > 0 && !skip_) {
        // The size is tested before appending, so one piece may run past the limit; the collector
        // cuts the stored text to `kMaxCellBytes`.
        if (text.size() < kMaxCellBytes) text += x.text();
      }
    }
    // The part ended before table `want` was reached.
    if (out && !in_wanted && table < want) return fail("没有该工作表");
    return {};
  }

  Package pkg_;
  std::vector<std::string> names_;
  bool skip_ = false;
};

}  // namespace

Result<std::unique_ptr<WorkbookReader>> open_ods_workbook(const std::filesystem::path& path) {
  return OdsReader::open(path);
}

}  // namespace km::native_doc
