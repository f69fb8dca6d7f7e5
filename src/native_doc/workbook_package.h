// Reading the ZIP packages of xlsx, xlsm, xlsb and ods workbooks part by part,
// and a small pull XML reader over a streamed part. Sheets are read as they
// inflate, never whole: a 50,000-row sheet part is tens of megabytes of XML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native_doc/workbook.h"
#include "native_doc/workbook_ole2.h"
#include "util/error.h"

namespace km::native_doc {

// Bounds against ZIP bombs: inflated bytes of one part and entries of one
// package. A genuine 50,000 × 256 sheet part stays well below the first.
inline constexpr std::uint64_t kMaxPartBytes = 2ull << 30;
inline constexpr std::size_t kMaxPackageEntries = 20'000;

// Streams one part: `read` fills up to `cap` bytes and returns how many, 0
// at the end, or fails.
class PartStream {
 public:
  virtual ~PartStream() = default;
  [[nodiscard]] virtual Result<std::size_t> read(char* buf, std::size_t cap) = 0;
};

class Package {
 public:
  // Opens a ZIP package; fails for a file that is not one.
  [[nodiscard]] static Result<Package> open(const std::filesystem::path& path);
  // Returns whether the package holds the part (names without a leading "/").
  bool has(std::string_view name) const;
  // Opens one part; fails when it is missing or encrypted.
  [[nodiscard]] Result<std::unique_ptr<PartStream>> part(std::string_view name) const;
  // Reads a small part whole (at most `cap` bytes).
  [[nodiscard]] Result<std::string> read_all(std::string_view name, std::size_t cap = 64u << 20) const;

 private:
  std::filesystem::path path_;
  std::vector<std::string> names_;
};

// Pull XML reader. Gives start tags (an empty tag gives a start and then an
// end), end tags and decoded text. Refuses DOCTYPE declarations, so no entity
// can be declared, let alone expanded; only the five predefined entities and
// character references are decoded.
class XmlPull {
 public:
  enum class Event { Start, End, Text, Eof };
  explicit XmlPull(PartStream& in) : in_(in) {}
  [[nodiscard]] Result<Event> next();
  // The current element's local name (prefix removed).
  std::string_view name() const { return name_; }
  // The current start tag's attribute by local name, or nullptr.
  const std::string* attr(std::string_view local) const;
  // The current text (decoded).
  const std::string& text() const { return text_; }

 private:
  Result<bool> fill();
  Result<void> parse_tag(std::string_view tag);
  PartStream& in_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool pending_end_ = false;
  std::string name_;
  std::string text_;
  std::vector<std::pair<std::string, std::string>> attrs_;
};

// Decodes the predefined entities and character references of XML text.
std::string xml_unescape(std::string_view raw);

// One relationship of a part: its type's last path segment ("worksheet",
// "sharedStrings", …) and its target resolved to a part name.
struct Relationship {
  std::string type, target;
};
using Relationships = std::unordered_map<std::string, Relationship>;

// Resolves a relationship target against the folder of the part that owns it.
std::string resolve_target(std::string_view base_dir, std::string_view target);

// Reads the relationships part `rels_part`; a missing part gives none (the
// usual part names then apply), a damaged one fails.
[[nodiscard]] Result<Relationships> read_rels(const Package& pkg, std::string_view rels_part,
                                              std::string_view base_dir);

// The main part of an Office Open package (the package relationship of type
// "officeDocument", else `fallback`), its folder and its relationships.
struct MainPart {
  std::string name, dir;
  Relationships rels;
};
[[nodiscard]] Result<MainPart> read_main_part(const Package& pkg, std::string_view fallback);

// Parses an A1 reference ("B2", "$C$10") into zero-based row and column.
bool parse_cell_ref(std::string_view ref, std::uint64_t& row, std::uint64_t& col);

// A workbook whose sheets are parts of a ZIP package (xlsx, xlsb): the
// opening (a compound file refused first, since an encrypted package is one),
// the sheet list and the reading of one sheet's part. `Reader` supplies
// `load()`, which fills `names_` and `targets_`, and
// `read_cells(PartStream&, SheetCollector&)`.
template <class Reader>
class PackageWorkbook : public WorkbookReader {
 public:
  static Result<std::unique_ptr<WorkbookReader>> open(const std::filesystem::path& path) {
    if (auto ole = refuse_compound_file(path); !ole) return std::unexpected(ole.error());
    auto pkg = Package::open(path);
    if (!pkg) return std::unexpected(pkg.error());
    auto r = std::make_unique<Reader>(std::move(*pkg));
    if (auto ok = r->load(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<WorkbookReader>(std::move(r));
  }

  explicit PackageWorkbook(Package pkg) : pkg_(std::move(pkg)) {}

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Result<void> read_sheet(std::size_t index, SheetCollector& out) override {
    if (index >= targets_.size()) return fail("没有该工作表");
    if (targets_[index].empty()) return fail("不是工作表");
    auto s = pkg_.part(targets_[index]);
    if (!s) return std::unexpected(s.error());
    return static_cast<Reader*>(this)->read_cells(**s, out);
  }

 protected:
  Package pkg_;
  std::vector<std::string> names_, targets_;
};

}  // namespace km::native_doc
