// The import walk: folder steps, file steps and the two archive steps.
#include "db/import/import_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "db/cases/case_dirs.h"
#include "db/cases/folder_rules.h"
#include "db/core/file_digest.h"
#include "db/core/folder_probes.h"
#include "db/core/hashes.h"
#include "platform/file_attributes.h"
#include "util/files.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

// Folders of the program's own work, skipped with everything inside them.
constexpr std::array<std::string_view, 5> kOwnFolders = {"work", "_pages", "__pycache__", "隼丘交付", "_分类工作"};
// A filing scheme's work sub-folder: "05_…" directly inside "97_…".
constexpr std::string_view kWorkSubfolderPrefix = "05_";
constexpr std::string_view kWorkParentPrefix = "97_";
// Index, log and report files the scripts write into case folders.
constexpr std::array<std::string_view, 7> kOwnFileNames = {
    "README.md", "_Case_Index.md", "_Filing_Log.md", "_案件索引.md", "_事件索引.md", "_归位记录.md", "_整理記録.md"};
// Transcripts the scripts write beside a source ("{stem}_转录.md").
constexpr std::array<std::string_view, 2> kTranscriptSuffixes = {"_转录.md", "_VLM转录.md"};
constexpr std::array<std::string_view, 3> kOwnReportPrefixes = {"归位报告_", "体检报告_", "案卷体检报告_"};
// Names shown for a file whose own name is not text.
constexpr std::string_view kUnnamedFile = "evidence";
constexpr std::string_view kUnnamedArchive = "archive.zip";
constexpr std::string_view kLocal = "local";
constexpr std::string_view kCloudOnly = "cloud_only";

// Whether the name is that of a transcript the scripts write beside a source.
bool is_transcript_name(std::string_view name) {
  for (std::string_view suffix : kTranscriptSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

template <std::size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// "dir/" names "dir": a trailing separator does not make the name empty.
fs::path without_trailing_separator(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// The last component as text; empty when there is none or it is not UTF-8.
std::string name_text(const fs::path& p) {
  std::string name = p.filename().string();
  return text::is_valid_utf8(name) ? name : std::string();
}

// The part after the last "."; none when there is no dot or the only one
// begins the name.
std::optional<std::string> extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_zip_name(const std::string& name) {
  auto ext = extension_of(name);
  return ext && ext->size() == 3 && text::is_valid_utf8(*ext) && text::iequals_ascii(*ext, "zip");
}

bool stat_followed(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

bool is_regular_followed(const fs::path& p) {
  struct stat st {};
  return stat_followed(p, st) && S_ISREG(st.st_mode);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The canonical form of a file that may not exist (an iCloud stub's target):
// itself, else its folder's canonical form joined with its name, else as given.
fs::path canonical_file(const fs::path& r) {
  std::error_code ec;
  fs::path c = fs::canonical(r, ec);
  if (!ec) return c;
  if (r.has_parent_path() && r.has_filename()) {
    fs::path parent = fs::canonical(r.parent_path(), ec);
    if (!ec) return parent / r.filename();
  }
  return r;
}

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Length from the file's own metadata (a final link not followed).
std::optional<std::uint64_t> own_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
}

OptText non_empty(const std::string& s) { return s.empty() ? OptText{} : OptText{s}; }

// What a folder walk already knows of the folder an entry lies in.
struct FolderInfo {
  const fs::path* given = nullptr;        // the folder as the walk reached it
  std::string prefix;                     // its canonical text ending in one "/", for joining names
  bool prefix_is_text = false;            // the prefix is UTF-8, so prefix + a listed name is too
  std::unordered_set<std::string> names;  // the names it lists, when one is a transcript's
  bool lists_transcripts = false;         // one of them is a transcript's name
  int fd = -1;                            // the folder opened, for metadata reads by name
};

// Reads an entry's metadata (links followed) by its name in the open
// folder, so the kernel does not walk the whole path again for each file.
bool stat_in(const FolderInfo& info, const std::string& name, struct stat& st) {
  return ::fstatat(info.fd, name.c_str(), &st, 0) == 0;
}

// One listed entry of a folder with what its sort order needs.
struct Listed {
  ListedEntry entry;
  bool stub = false;  // an iCloud stub's name
};

class Walk {
 public:
  Walk(const ArchiveContext& archives, ImportScanContext& ctx, std::deque<ScannedImportFile>& out)
      : archives_(archives), ctx_(ctx), out_(out) {}

  // `in_folder`: see collect_import_files; none for a path given to the
  // scan, which is walked as in a folder when it is one (links followed).
  void path(const fs::path& given, std::optional<bool> in_folder, int depth) {
    const fs::path p = without_trailing_separator(given);
    const std::string n = name_text(p);
    if (!n.empty()) {
      if (auto target = icloud_placeholder_target_name(n)) {
        const fs::path r = p.has_parent_path() ? p.parent_path() / *target : fs::path(*target);
        std::error_code ec;
        file(r, p, true, in_folder ? *in_folder : fs::is_directory(given, ec));
        return;
      }
    }
    // The path's own metadata first: for anything but a link it is what
    // following links gives, and it tells that the path is no link.
    struct stat st {};
    const bool own = ::lstat(p.c_str(), &st) == 0;
    const bool link = !own || S_ISLNK(st.st_mode);
    if (link && !stat_followed(p, st)) {
      if (!is_cloud_only_placeholder(p)) return;
      file(p, std::nullopt, true, in_folder.value_or(false));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      file(p, std::nullopt, is_cloud_only_placeholder(p), in_folder.value_or(false));
      return;
    }
    folder(p, n, st, depth, {}, !link);
  }

 private:
  // `canonical`, when not empty, is the folder's canonical text already
  // known (a folder listed in a folder whose canonical form is known);
  // `not_a_link`: the path itself was found to be no link.
  void folder(const fs::path& p, const std::string& n, const struct stat& st, int depth,
              std::string canonical = {}, bool not_a_link = false) {
    if (depth > kMaxWalkDepth) return;
    if (!n.empty()) {
      if (is_one_of(n, kOwnFolders)) return;
      if (n.starts_with(kWorkSubfolderPrefix) && p.has_parent_path()) {
        const std::string parent = name_text(p.parent_path());
        if (parent.size() >= 3 && parent.starts_with(kWorkParentPrefix)) return;
      }
    }
    const std::pair<std::uint64_t, std::uint64_t> id{static_cast<std::uint64_t>(st.st_dev),
                                                     static_cast<std::uint64_t>(st.st_ino)};
    if (!ctx_.open_folders.insert(id).second) return;  // already being walked above
    if (!ctx_.walked_folders.insert(id).second) ctx_.expect_repeat_visits();
    FolderInfo info;
    info.given = &p;
    info.fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (info.fd < 0) {
      take_manifest(p);
      ctx_.open_folders.erase(id);
      return;
    }
    // Every entry shares this folder, so the order of cmp_local_before_icloud_stub
    // is that of (stub, name).
    std::vector<Listed> listed;
    bool lists_manifest = false;
    for (ListedEntry& e : list_open_folder(info.fd, &lists_manifest)) {
      const bool stub = icloud_placeholder_target_name(e.name).has_value();
      listed.push_back({std::move(e), stub});
    }
    // A folder whose listing holds no manifest has none to read.
    take_manifest(p, lists_manifest);
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
      if (a.stub != b.stub) return b.stub;
      return a.entry.name < b.entry.name;
    });
    info.prefix = canonical.empty() ? canonical_folder_text(p, not_a_link) : std::move(canonical);
    if (info.prefix.empty() || info.prefix.back() != '/') info.prefix.push_back('/');
    info.prefix_is_text = text::is_valid_utf8(info.prefix);
    for (const Listed& l : listed) {
      if (is_transcript_name(l.entry.name)) info.lists_transcripts = true;
    }
    // Only a folder holding a transcript is asked whether a name is listed.
    if (info.lists_transcripts) {
      info.names.reserve(listed.size());
      for (const Listed& l : listed) info.names.insert(l.entry.name);
    }
    for (const Listed& l : listed) entry(l.entry, info, depth + 1);
    ::close(info.fd);
    ctx_.open_folders.erase(id);
  }

  // The canonical text of a folder reached by its path: that of its parent
  // (found once per scan) and its name, when the folder itself is no link.
  std::string canonical_folder_text(const fs::path& p, bool not_a_link) {
    const fs::path file_name = p.filename();  // kept: `name` refers into it
    const std::string& name = file_name.native();
    const fs::path parent = p.parent_path();
    struct stat own {};
    if (name.empty() || name == "." || name == ".." || parent.empty() ||
        (!not_a_link && (::lstat(p.c_str(), &own) != 0 || S_ISLNK(own.st_mode)))) {
      return canonical_or_given(p).native();
    }
    auto known = ctx_.canonical_parents.find(parent.native());
    if (known == ctx_.canonical_parents.end()) {
      std::error_code ec;
      const fs::path c = fs::canonical(parent, ec);
      if (ec) return canonical_or_given(p).native();
      known = ctx_.canonical_parents.emplace(parent.native(), c.native()).first;
    }
    const std::string& base = known->second;
    return base + (base.ends_with('/') ? "" : "/") + name;
  }

  // One listed entry; the listing's own type saves a metadata read for
  // folders and links, and the entry's path is built only for what is not a
  // plain local file.
  void entry(const ListedEntry& e, const FolderInfo& info, int depth) {
    const std::string& name = e.name;
    const auto joined = [&] { return *info.given / name; };
    if (icloud_placeholder_target_name(name)) {
      path(joined(), true, depth);
      return;
    }
    struct stat st {};
    switch (listed_type(e, info)) {
      case DT_LNK:
        // A link to a folder inside a walked folder is not entered: it may
        // lead back up, to the root, or into another case.
        if (stat_in(info, name, st) && S_ISDIR(st.st_mode)) return;
        path(joined(), true, depth);
        return;
      case DT_DIR:
        // Listed as a folder, not a link: its canonical form is its folder's and its name.
        if (stat_in(info, name, st) && S_ISDIR(st.st_mode)) folder(joined(), name, st, depth, info.prefix + name);
        return;
      case DT_REG:
        if (!stat_in(info, name, st)) return;
        if (!S_ISREG(st.st_mode)) {
          path(joined(), true, depth);
          return;
        }
        // The metadata was readable, so only the attributes can mark it
        // online-only; such a file takes the general steps.
        if (cloud_attributes_ && platform::has_cloud_only_attributes(joined())) {
          file(joined(), std::nullopt, true, true);
          return;
        }
        listed_file(name, st, info);
        return;
      default:
        path(joined(), true, depth);
        return;
    }
  }

  // The entry's type as listed; read from its own metadata (links not
  // followed) where the file system lists none. DT_UNKNOWN: neither a link,
  // a folder nor a regular file, or unreadable.
  static unsigned char listed_type(const ListedEntry& e, const FolderInfo& info) {
    if (e.type != DT_UNKNOWN) return e.type;
    struct stat own {};
    if (::fstatat(info.fd, e.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISLNK(own.st_mode)) return DT_LNK;
    if (S_ISDIR(own.st_mode)) return DT_DIR;
    return S_ISREG(own.st_mode) ? DT_REG : DT_UNKNOWN;
  }

  // A local regular file listed in a folder being walked: its name, its
  // metadata and its folder are known, so its path is joined as text and
  // nothing is read twice. The folder's manifest was read when it was entered.
  void listed_file(const std::string& name, const struct stat& st, const FolderInfo& info) {
    // A listed name is already known to be UTF-8 (the listing skips others)
    // and, not being an iCloud stub's, not to begin with ".": its extension
    // is found once for both questions below.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return;  // no extension: no import kind either
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension.size() == 3 && text::iequals_ascii(extension, "zip")) {
      archive(*info.given / name);
      return;
    }
    auto ext = import_kind_of_extension(extension);
    if (!ext) return;
    if (is_program_file(name)) return;
    if (info.lists_transcripts && has_sibling_transcript(*info.given / name, &info.names)) return;
    const FileStamp stamp = file_stamp_of(st);
    offer(info.prefix + name, name, std::move(*ext), stamp.size, false, std::nullopt, true, &stamp,
          info.prefix_is_text);
  }

  void file(const fs::path& r, const std::optional<fs::path>& stub, bool online, bool in_folder) {
    if (is_zip_name(r.filename().string())) {
      if (online) {
        online_archive(r, stub);
      } else {
        archive(r);
      }
      return;
    }
    auto ext = importable_extension(r);
    if (!ext) return;
    const std::string own_name = name_text(r);
    const std::string shown_name = own_name.empty() ? std::string(kUnnamedFile) : own_name;
    if (in_folder && is_program_file(shown_name)) return;
    if (r.has_parent_path()) {
      take_manifest(r.parent_path());
      if (in_folder && has_sibling_transcript(r, nullptr)) return;
    }
    const fs::path c = canonical_file(r);
    const std::string c_name = name_text(c);
    offer(c.native(), c_name.empty() ? std::string(kUnnamedFile) : c_name, std::move(*ext),
          own_size(stub ? *stub : c), online, stub, in_folder, nullptr, false);
  }

  // The steps every file shares once its canonical path `c` is known: files
  // the manifests list, ignored, already met or already known by digest are
  // left out; the rest is offered. `stamp`, when known, is the file's
  // metadata just read (links followed), so its digest is looked up without
  // reading it again. `text_path`: `c` is known to be UTF-8.
  void offer(std::string c, std::string file_name, std::string ext, std::optional<std::uint64_t> size, bool online,
             const std::optional<fs::path>& stub, bool in_folder, const FileStamp* stamp, bool text_path) {
    if (in_folder && !ctx_.manifest_paths.empty() && ctx_.manifest_paths.contains(fs::path(c))) return;
    if (!ctx_.ignored_paths.empty() && ctx_.ignored_paths.contains(fs::path(c))) return;
    if (stub && ctx_.ignored_paths.contains(*stub)) return;
    // A file of a folder's listing (`stamp` known) is met for the first
    // time unless files may be met twice.
    std::string_view path;
    if (stamp != nullptr && !ctx_.visits_may_repeat) {
      path = ctx_.note_visit(c);
    } else {
      ctx_.expect_repeat_visits();
      const auto [met, first_time] = ctx_.visited.emplace(c);
      if (!first_time) return;
      path = *met;
    }

    std::string digest;
    if (online) {
      digest = file_fingerprint(stub ? *stub : fs::path(path));
    } else if (size && *size > 0 && should_hash(*size)) {
      ctx_.hashed_bytes = saturating_add(ctx_.hashed_bytes, *size);
      auto hashed = stamp != nullptr ? file_sha256_hex(path, *stamp) : file_sha256_hex(fs::path(path));
      if (hashed) digest = std::move(*hashed);
    }
    if (!digest.empty() && !ctx_.first_digest(digest)) return;

    ScannedImportFile& f = out_.emplace_back();  // filled in place
    // An absolute path in UTF-8 is already in its stored form.
    f.path = path.starts_with('/') && (text_path || text::is_valid_utf8(path)) ? std::move(c)
                                                                                : stored_path_text(fs::path(path));
    f.file_name = std::move(file_name);
    f.ext = std::move(ext);
    f.size_bytes = size.value_or(0);
    f.sha256 = std::move(digest);
    f.cloud_status = std::string(online ? kCloudOnly : kLocal);
    if (stub) f.cloud_stub_path = stored_path_text(*stub);
    emitted();
  }

  // Notes what the scan's later steps ask of the record just added, while
  // it is at hand: where the walk's path order breaks, and whether any
  // file was left unhashed.
  void emitted() {
    const std::size_t n = out_.size();
    const ScannedImportFile& f = out_[n - 1];
    if (n >= 2 && f.path < out_[n - 2].path) ctx_.run_starts.push_back(n - 1);
    if (f.sha256.empty() && f.size_bytes > 0 && f.cloud_status != kCloudOnly) ctx_.any_unhashed = true;
  }

  // A folder's manifest is read once per scan: reading it again adds nothing.
  // `may_exist` false: the folder's listing showed there is none to read.
  void take_manifest(const fs::path& folder, bool may_exist = true) {
    if (ctx_.manifest_folders.insert(folder.string()).second && may_exist) {
      read_export_manifest(folder, ctx_.manifest_paths, ctx_.known_hashes);
    }
  }

  static bool is_program_file(const std::string& name) {
    if (is_one_of(name, kOwnFileNames)) return true;
    if (is_transcript_name(name)) return true;
    for (std::string_view prefix : kOwnReportPrefixes) {
      if (name.starts_with(prefix)) return true;
    }
    return false;
  }

  // Whether "{stem}_转录.md" or "{stem}_VLM转录.md" is a regular file beside
  // `r`; `listed` (the folder's names, when known) spares a look-up for
  // names that are not there.
  static bool has_sibling_transcript(const fs::path& r, const std::unordered_set<std::string>* listed) {
    const std::string stem = r.stem().string();
    if (!text::is_valid_utf8(stem)) return false;
    for (std::string_view suffix : kTranscriptSuffixes) {
      const std::string name = stem + std::string(suffix);
      if (listed != nullptr && !listed->contains(name)) continue;
      if (is_regular_followed(r.parent_path() / name)) return true;
    }
    return false;
  }

  // A file whose size matches an imported file is always hashed, so a copy
  // of it is never offered; others while the budget lasts.
  bool should_hash(std::uint64_t size) const {
    if (ctx_.raw_sizes.contains(size)) return true;
    if ((!ctx_.known_hashes.empty() || ctx_.met_any_digest()) && ctx_.sizes_incomplete) return true;
    if (size > kSmallFileBytes) return ctx_.ignored_content_hash;
    return !(saturating_add(ctx_.hashed_bytes, size) > kScanHashBudgetBytes && !ctx_.ignored_content_hash);
  }

  void online_archive(const fs::path& r, const std::optional<fs::path>& stub) {
    const fs::path c = canonical_file(r);
    if (ctx_.ignored_paths.contains(c)) return;
    ctx_.expect_repeat_visits();
    if (!ctx_.visited.emplace(c.native()).second) return;
    const auto size = own_size(stub ? *stub : c);
    std::string digest = file_fingerprint(stub ? *stub : c);
    if (!ctx_.first_digest(digest)) return;
    ScannedImportFile f;
    f.path = stored_path_text(c);
    f.file_name = name_text(c).empty() ? std::string(kUnnamedArchive) : name_text(c);
    f.ext = "zip";
    f.size_bytes = size.value_or(0);
    f.sha256 = std::move(digest);
    f.cloud_status = std::string(kCloudOnly);
    if (stub) f.cloud_stub_path = stored_path_text(*stub);
    out_.push_back(std::move(f));
    emitted();
  }

  void archive(const fs::path& r) {
    // Only a regular file is handed to the unpack tool: a pipe named
    // "x.zip" would keep it reading for ever.
    if (!is_regular_followed(r) || !archives_.unpack) return;
    const std::vector<UnpackedZipFile> members = archives_.unpack(r, archives_.staging_dir);
    const fs::path staging = canonical_or_given(archives_.staging_dir);  // made by the tool
    for (const UnpackedZipFile& member : members) {
      auto ext = importable_extension(member.path);
      if (!ext) continue;
      const fs::path c = canonical_or_given(member.path);
      // The tool only ever writes inside the staging folder; a path it
      // reports elsewhere is not ours to offer.
      if (!files::path_within(c, staging)) continue;
      if (ctx_.ignored_paths.contains(c)) continue;
      ctx_.expect_repeat_visits();
      if (!ctx_.visited.emplace(c.native()).second) continue;
      std::string digest = member.sha256.empty() ? file_sha256_hex(c).value_or("") : member.sha256;
      if (!digest.empty() && !ctx_.first_digest(digest)) continue;
      ScannedImportFile f;
      f.path = stored_path_text(c);
      f.file_name = member.file_name;
      f.ext = *ext;
      f.size_bytes = member.size_bytes;
      f.sha256 = std::move(digest);
      f.zip_source = non_empty(member.zip_source);
      f.cloud_status = std::string(kLocal);
      out_.push_back(std::move(f));
      emitted();
    }
  }

  const ArchiveContext& archives_;
  ImportScanContext& ctx_;
  std::deque<ScannedImportFile>& out_;
  // Whether the platform can mark files online-only at all (never on Linux).
  const bool cloud_attributes_ = platform::file_attribute_provider() != nullptr;
};

}  // namespace

std::string_view ImportScanContext::note_visit(std::string_view path) {
  char* kept = static_cast<char*>(arena->allocate(path.size(), 1));
  std::memcpy(kept, path.data(), path.size());
  return noted_visits.emplace_back(kept, path.size());
}

void ImportScanContext::expect_repeat_visits() {
  if (visits_may_repeat) return;
  visits_may_repeat = true;
  for (std::string_view path : noted_visits) visited.emplace(path);
  noted_visits.clear();
}

std::size_t MetDigestHash::operator()(const MetDigest& d) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, d.text.data() + 40, sizeof a);
  std::memcpy(&b, d.text.data() + 56, sizeof b);
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(((a * kOdd) ^ b) * kOdd);
}

bool ImportScanContext::first_digest(const std::string& digest) {
  if (!known_hashes.empty() && known_hashes.contains(digest)) return false;
  MetDigest key;
  if (digest.size() != key.text.size()) return met_other_hashes.emplace(digest).second;
  std::memcpy(key.text.data(), digest.data(), key.text.size());
  return met_hashes.insert(key).second;
}

void collect_import_files(const fs::path& path, const ArchiveContext& archives, ImportScanContext& ctx,
                          std::deque<ScannedImportFile>& out) {
  Walk(archives, ctx, out).path(path, std::nullopt, 0);
}

}  // namespace km::db
