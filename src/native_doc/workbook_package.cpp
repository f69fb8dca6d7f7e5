// ZIP parts through libarchive and the pull XML reader over them.
#include "native_doc/workbook_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>

#include "util/text.h"

namespace km::native_doc {

namespace {

// Lists the entries of a ZIP file, inflates single parts on demand and turns their bytes into XML
// events, on which the relationship lookup is built. Package keeps just the path and the entry
// names; part() reopens the file for each stream, so every stream owns its archive handle and
// several can be read side by side. XmlPull pulls 64 KiB blocks from such a stream into one buffer
// and drops the consumed front at each refill. read_main_part() goes through read_rels() twice,
// first for the package and then for the workbook part it found. Errors travel up as Result
// values.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Result<ArchivePtr> open_archive(const std::filesystem::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail("内存不足");
  // Registering the format has to come before the open call. ZIP is the one format enabled, so
  // other archive kinds are refused.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    const char* e = archive_error_string(a.get());
    return failf("不是 ZIP 文件: {}", e ? e : "无法读取");
  }
  return a;
}

// Drops every leading slash, so "/xl/workbook.xml" and "xl/workbook.xml" compare equal. The result
// is a view into the argument and lives no longer than it.
std::string_view strip_slash(std::string_view n) {
  while (!n.empty() && n.front() == '/') n.remove_prefix(1);
  return n;
}

class ZipPartStream final : public PartStream {
 public:
  // Takes over an archive already positioned on the wanted entry; read() then delivers that
  // entry's data.
  explicit ZipPartStream(ArchivePtr a) : a_(std::move(a)) {}
  Result<std::size_t> read(char* buf, std::size_t cap) override {
    const la_ssize_t n = archive_read_data(a_.get(), buf, cap);
    if (n < 0) {
      const char* e = archive_error_string(a_.get());
      return failf("部件解压失败: {}", e ? e : "数据损坏");
    }
    total_ += static_cast<std::uint64_t>(n);
    // The sum counts inflated bytes over all calls, so it does not rely on the size the archive
    // declares. A part of exactly the limit still passes.
    if (total_ > kMaxPartBytes) return fail("部件解压后过大");
    return static_cast<std::size_t>(n);
  }

 private:
  ArchivePtr a_;
  std::uint64_t total_ = 0;
};

}  // namespace

// Walks all the headers once to collect names, without inflating any data. An archive with no
// entries is refused as not being a ZIP file.
Result<Package> Package::open(const std::filesystem::path& path) {
  auto a = open_archive(path);
  if (!a) return std::unexpected(a.error());
  Package p;
  p.path_ = path;
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still yields a usable header, so only other results stop the listing.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* t = archive_error_string(a->get());
      return failf("不是 ZIP 文件: {}", t ? t : "目录损坏");
    }
    if (p.names_.size() >= kMaxPackageEntries) return fail("压缩包条目过多");
    const char* n = archive_entry_pathname(e);
    // An entry without a readable name is stored as an empty string, so it still counts towards
    // the entry limit.
    p.names_.emplace_back(strip_slash(n ? n : ""));
  }
  if (p.names_.empty()) return fail("不是 ZIP 文件: 没有条目");
  return p;
}

bool Package::has(std::string_view name) const {
  name = strip_slash(name);
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// Searches the headers from the start for an exact, case-sensitive name; with duplicate names the
// first entry wins. Encryption is checked only on the matching entry, so other encrypted entries
// do not matter.
Result<std::unique_ptr<PartStream>> Package::part(std::string_view name) const {
  name = strip_slash(name);
  auto a = open_archive(path_);
  if (!a) return std::unexpected(a.error());
  archive_entry* e = nullptr;
  for (std::size_t i = 0; i <= kMaxPackageEntries; ++i) {
    const int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail("压缩包目录损坏");
    const char* n = archive_entry_pathname(e);
    if (strip_slash(n ? n : "") != name) continue;
    if (archive_entry_is_encrypted(e)) return fail("工作簿已加密");
    // The archive moves into the stream with its position kept: the data of this header is what
    // the next read returns.
    return std::unique_ptr<PartStream>(std::make_unique<ZipPartStream>(std::move(*a)));
  }
  return failf("缺少部件 {}", name);
}

Result<std::string> Package::read_all(std::string_view name, std::size_t cap) const {
  auto s = part(name);
  if (!s) return std::unexpected(s.error());
  std::string out;
  char buf[1 << 16];
  for (;;) {
    auto n = (*s)->read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Tested before the append, so the result never grows past the cap; a part of exactly `cap`
    // bytes is accepted.
    if (out.size() + *n > cap) return failf("部件 {} 过大", name);
    out.append(buf, *n);
  }
  return out;
}

// ---- XML ----

namespace {

// A character reference names any number: one that is no scalar becomes
// U+FFFD before it is written.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  text::append_utf8(out, static_cast<char32_t>(cp));
}

// A start tag, its text or a CDATA section may be at most this long; a
// longer one is a damaged or hostile part. Spreadsheet programs cap a cell
// at 32,767 characters, so no genuine token comes near it.
constexpr std::size_t kMaxToken = 16u << 20;

std::string_view local_of(std::string_view qname) {
  const auto c = qname.find(':');
  return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string xml_unescape(std::string_view raw) {
  // Most text has no reference at all and is copied without the scan.
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const auto semi = raw.find(';', i);
    // The longest useful references, such as "&#x10FFFF;", have their semicolon 9 characters after
    // the ampersand. Beyond 12, or with no semicolon, the ampersand is kept as plain text and
    // scanning goes on with the next character.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    const auto ent = raw.substr(i + 1, semi - i - 1);
    if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "amp") out += '&';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      std::uint32_t cp = 0;
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      for (char c : ent.substr(hex ? 2 : 1)) {
        const int d = (c >= '0' && c <= '9') ? c - '0'
                      : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                     : -1;
        // Testing before the multiplication keeps the value within 32 bits: at most 0x10FFFF * 16
        // + 15. For "&#x41;" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
        if (d < 0 || cp > 0x10FFFF) {
          cp = 0xFFFD;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      append_utf8(out, cp);
    } else {
      // An unknown entity is copied through unchanged, with its ampersand and semicolon.
      out.append(raw.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

// Appends one block to the buffer and returns false at the end of the part. It first erases the
// consumed bytes and resets pos_ to 0, so absolute offsets and views into buf_ held by a caller
// become invalid; callers keep offsets relative to pos_ across the call.
Result<bool> XmlPull::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + (1 << 16));
  auto n = in_.read(buf_.data() + old, 1 << 16);
  if (!n) return std::unexpected(n.error());
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

// Returns the first match. The pointer goes into attrs_, so it must not be used after a later tag
// has been read.
const std::string* XmlPull::attr(std::string_view local) const {
  for (const auto& [k, v] : attrs_) {
    if (k == local) return &v;
  }
  return nullptr;
}

Result<void> XmlPull::parse_tag(std::string_view tag) {
  // tag: the text between '<' and '>' of a start tag.
  std::size_t i = 0;
  while (i < tag.size() && !is_space(tag[i]) && tag[i] != '/') ++i;
  // Only the local name is kept, so "x:row" and "row" look the same to callers.
  name_ = std::string(local_of(tag.substr(0, i)));
  attrs_.clear();
  for (;;) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '/') break;
    const std::size_t k0 = i;
    while (i < tag.size() && tag[i] != '=' && !is_space(tag[i])) ++i;
    const auto key = tag.substr(k0, i - k0);
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') return fail("XML 属性损坏");
    ++i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return fail("XML 属性损坏");
    // The value runs to the same kind of quote that opened it, so the other kind may occur inside.
    const char q = tag[i++];
    const auto end = tag.find(q, i);
    if (end == std::string_view::npos) return fail("XML 属性损坏");
    // Prefixes are dropped here too: "r:id" is found as "id".
    attrs_.emplace_back(std::string(local_of(key)), xml_unescape(tag.substr(i, end - i)));
    i = end + 1;
  }
  return {};
}

Result<XmlPull::Event> XmlPull::next() {
  // Second half of an empty tag such as "<c/>": name_ is still that of the start tag, so the
  // caller sees a matching end.
  if (pending_end_) {
    pending_end_ = false;
    return Event::End;
  }
  for (;;) {
    if (pos_ >= buf_.size()) {
      auto f = fill();
      if (!f) return std::unexpected(f.error());
      // Once the part has ended, further calls keep returning Eof.
      if (!*f) return Event::Eof;
    }
    if (buf_[pos_] != '<') {
      // Only the bytes each fill adds are searched, so a long text run
      // costs its length once.
      std::size_t lt, scanned = 0;
      while ((lt = buf_.find('<', pos_ + scanned)) == std::string::npos) {
        scanned = buf_.size() - pos_;
        if (scanned > kMaxToken) return fail("XML 文本过长");
        auto f = fill();
        if (!f) return std::unexpected(f.error());
        if (!*f) {
          lt = buf_.size();
          break;
        }
      }
      // Decoding makes a copy, so the text survives later refills. A comment or CDATA section
      // inside an element splits its text into several events, which the caller has to join.
      text_ = xml_unescape(std::string_view(buf_).substr(pos_, lt - pos_));
      pos_ = lt;
      return Event::Text;
    }
    // Markup: make sure the whole construct is buffered.
    auto need = [&](std::string_view closer, std::size_t from) -> Result<std::size_t> {
      std::size_t at;
      while ((at = buf_.find(closer, pos_ + from)) == std::string::npos) {
        if (buf_.size() - pos_ > kMaxToken) return fail("XML 标记过长");
        const std::size_t rel = buf_.size() - pos_;
        auto f = fill();
        if (!f) return std::unexpected(f.error());
        if (!*f) return fail("XML 意外结束");
        // The search resumes a closer's length before the old end, so a closer split between two
        // blocks is found. With 100 bytes buffered and "-->" sought, it resumes at offset 97.
        from = rel > closer.size() ? rel - closer.size() : 0;
      }
      return at;
    };
    // Nine bytes is the length of "<![CDATA[", the longest opener tested below. Without them, a
    // block ending inside an opener would be taken for something else.
    while (buf_.size() - pos_ < 9 && !eof_) {
      auto f = fill();
      if (!f) return std::unexpected(f.error());
    }
    const std::string_view head = std::string_view(buf_).substr(pos_);
    if (head.starts_with("<!--")) {
      auto at = need("-->", 4);
      if (!at) return std::unexpected(at.error());
      pos_ = *at + 3;
      continue;
    }
    if (head.starts_with("<![CDATA[")) {
      auto at = need("]]>", 9);
      if (!at) return std::unexpected(at.error());
      // CDATA is taken literally, so it is not unescaped.
      text_ = buf_.substr(pos_ + 9, *at - pos_ - 9);
      pos_ = *at + 3;
      return Event::Text;
    }
    // Must follow the comment and CDATA tests, since those openers also begin with "<!".
    if (head.starts_with("<!")) return fail("XML 含有文档类型声明, 拒绝读取");
    if (head.starts_with("<?")) {
      auto at = need("?>", 2);
      if (!at) return std::unexpected(at.error());
      pos_ = *at + 2;
      continue;
    }
    // A start or end tag: find the '>' outside quoted attribute values.
    std::size_t i = pos_ + 1;
    char quote = 0;
    for (;;) {
      if (i >= buf_.size()) {
        if (buf_.size() - pos_ > kMaxToken) return fail("XML 标记过长");
        const std::size_t rel = i - pos_;
        auto f = fill();
        if (!f) return std::unexpected(f.error());
        if (!*f) return fail("XML 意外结束");
        // The refill moved the tag to the front of the buffer, so the index is rebuilt from its
        // distance to pos_. The quote state carries over, and a '>' in a value such as t="a>b"
        // does not end the tag.
        i = pos_ + rel;
        continue;
      }
      const char c = buf_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++i;
    }
    std::string_view tag = std::string_view(buf_).substr(pos_ + 1, i - pos_ - 1);
    // pos_ may move on while `tag` still views the buffer, because nothing refills it before the
    // tag has been parsed.
    pos_ = i + 1;
    if (!tag.empty() && tag[0] == '/') {
      tag.remove_prefix(1);
      while (!tag.empty() && is_space(tag.back())) tag.remove_suffix(1);
      name_ = std::string(local_of(tag));
      attrs_.clear();
      return Event::End;
    }
    const bool empty = !tag.empty() && tag.back() == '/';
    // The slash is removed before parsing and remembered in pending_end_, which makes the next
    // call report the end.
    if (empty) tag.remove_suffix(1);
    if (auto r = parse_tag(tag); !r) return std::unexpected(r.error());
    pending_end_ = empty;
    return Event::Start;
  }
}

std::string resolve_target(std::string_view base_dir, std::string_view target) {
  // A leading slash means the target counts from the package root, so the base folder is ignored.
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  std::string out(base_dir);
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    // Removes the trailing slash, then cuts back to the one before it: "xl/worksheets/" with
    // "../media/a.png" leaves "xl/" and gives "xl/media/a.png". Steps above the root stay at the
    // root.
    if (!out.empty()) out.pop_back();
    const auto slash = out.rfind('/');
    out = slash == std::string::npos ? std::string() : out.substr(0, slash + 1);
  }
  out += target;
  return out;
}

Result<Relationships> read_rels(const Package& pkg, std::string_view rels_part, std::string_view base_dir) {
  Relationships out;
  auto s = pkg.part(rels_part);
  if (!s) return out;  // a package without relationships uses the usual names
  XmlPull x(**s);
  for (;;) {
    auto ev = x.next();
    if (!ev) return std::unexpected(ev.error());
    if (*ev == XmlPull::Event::Eof) break;
    if (*ev != XmlPull::Event::Start || x.name() != "Relationship") continue;
    const auto* id = x.attr("Id");
    const auto* target = x.attr("Target");
    const auto* type = x.attr("Type");
    if (!id || !target) continue;
    std::string t = type ? *type : std::string();
    // Types are URIs; keeping just the last segment lets callers compare with short names such as
    // "worksheet".
    if (const auto slash = t.rfind('/'); slash != std::string::npos) t.erase(0, slash + 1);
    out[*id] = Relationship{t, resolve_target(base_dir, *target)};
  }
  return out;
}


Result<MainPart> read_main_part(const Package& pkg, std::string_view fallback) {
  MainPart m;
  m.name = std::string(fallback);
  // A failure here is not passed on: the fallback name stays and the has() check below decides.
  if (auto root = read_rels(pkg, "_rels/.rels", ""); root) {
    for (const auto& [id, rel] : *root) {
      if (rel.type == "officeDocument") m.name = rel.target;
    }
  }
  if (!pkg.has(m.name)) return fail("不是 Office Open XML 工作簿: 缺少工作簿部件");
  const auto slash = m.name.rfind('/');
  m.dir = slash == std::string::npos ? std::string() : m.name.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? m.name : m.name.substr(slash + 1);
  // The relationships of "xl/workbook.xml" are in "xl/_rels/workbook.xml.rels", and their targets
  // resolve against "xl/". Unlike above, damage here fails the call.
  auto rels = read_rels(pkg, m.dir + "_rels/" + file + ".rels", m.dir);
  if (!rels) return std::unexpected(rels.error());
  m.rels = std::move(*rels);
  return m;
}

// Accepts one to three letters and one to seven digits, each group with an optional "$", and
// nothing after them. The outputs are written only on success.
bool parse_cell_ref(std::string_view ref, std::uint64_t& row, std::uint64_t& col) {
  std::size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::uint64_t c = 0;
  std::size_t letters = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Columns count in base 26 with digits 1 to 26: "AA" is 1 * 26 + 1 = 27, which becomes the
    // zero-based column 26.
    c = c * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    ++i;
    if (++letters > 3) return false;
  }
  if (i < ref.size() && ref[i] == '$') ++i;
  std::uint64_t r = 0;
  std::size_t digits = 0;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    ++i;
    if (++digits > 7) return false;
  }
  // Row 0 is refused because the subtraction below would wrap around.
  if (i != ref.size() || letters == 0 || digits == 0 || r == 0) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

}  // namespace km::native_doc
