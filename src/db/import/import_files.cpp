// The import's file rules.
#include "db/import/import_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "db/core/folder_probes.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

// Asks stat, which follows links: a link to a regular file counts, while a dangling link, a folder
// or an unreadable path gives false.
bool is_regular_file_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The UTF-8 check comes first, so a name of arbitrary bytes does not reach the placeholder parser.
bool is_icloud_stub_name(const fs::path& p) {
  const std::string name = p.filename().string();
  return text::is_valid_utf8(name) && icloud_placeholder_target_name(name).has_value();
}

}  // namespace

std::optional<std::string> import_kind_of_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || !text::is_valid_utf8(name)) return std::nullopt;
  // Only the last dot counts: "a.tar.txt" is judged as "txt", and "a." yields an empty extension,
  // which import_kind_of_extension turns down.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return import_kind_of_extension(name.substr(dot + 1));
}

std::optional<std::string> import_kind_of_extension(std::string_view extension) {
  // An extension longer than every kind is none, and is not lower-cased to find out.
  constexpr std::size_t kLongestKind =
      std::max_element(kImportExtensions.begin(), kImportExtensions.end(),
                       [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
          ->size();
  // The longest kind is "markdown", so nine or more characters are refused before a lower-cased
  // copy is made.
  if (extension.empty() || extension.size() > kLongestKind) return std::nullopt;
  std::string ext = text::ascii_lower(extension);
  if (std::find(kImportExtensions.begin(), kImportExtensions.end(), ext) == kImportExtensions.end()) {
    return std::nullopt;
  }
  return ext;
}

std::optional<std::string> importable_extension(const fs::path& path) {
  if (!is_regular_file_followed(path) && !is_cloud_only_placeholder(path)) return std::nullopt;
  return import_kind_of_name(path.filename().string());
}

std::vector<ListedEntry> list_open_folder(int folder_fd, bool* lists_manifest) {
  std::vector<ListedEntry> out;
  // Set before anything can fail, so both early returns below report "may hold a manifest" along
  // with an empty list.
  if (lists_manifest != nullptr) *lists_manifest = true;
  // The stream gets its own descriptor, so closing it leaves the caller's open.
  const int listing_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return out;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return out;
  }
  // From here the folder can be read, so the answer starts at false. The duplicated descriptor
  // shares its read position with the caller's, hence the rewind: without it, a folder already
  // listed through `folder_fd` would come out empty or partial.
  if (lists_manifest != nullptr) *lists_manifest = false;
  ::rewinddir(dir);
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared before the call
    // tells the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // A listing cut short by an error cannot tell the manifest is missing.
      if (errno != 0 && lists_manifest != nullptr) *lists_manifest = true;
      break;
    }
    const std::string_view name(e->d_name);
    if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) continue;
    // The manifest's own name begins with ".", so it is noticed here and then skipped: callers
    // learn of it through the flag, not as an entry.
    if (name.front() == '.' && !icloud_placeholder_target_name(name)) {
      if (lists_manifest != nullptr && name == kExportManifestName) *lists_manifest = true;
      continue;
    }
    // `name` points into the stream's buffer, which the next readdir may overwrite, so the entry
    // keeps its own copy.
    out.push_back({std::string(name), e->d_type});
  }
  ::closedir(dir);
  return out;
}

std::vector<fs::path> collect_dir_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  // O_DIRECTORY makes the open fail on anything but a folder, so a file's path gives an empty
  // list.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  for (const ListedEntry& e : list_open_folder(fd)) out.push_back(folder / e.name);
  ::close(fd);
  return out;
}

bool cmp_local_before_icloud_stub(const fs::path& a, const fs::path& b) {
  const bool a_stub = is_icloud_stub_name(a);
  const bool b_stub = is_icloud_stub_name(b);
  // Exactly one of the two is a stub here, and `a` goes first when that one is `b`. Equal kinds
  // fall through to the path comparison, which keeps the order consistent for sorting.
  if (a_stub != b_stub) return b_stub;
  // fs::path compares component by component, names byte by byte on POSIX.
  return a.compare(b) < 0;
}

void read_export_manifest(const fs::path& folder, std::set<fs::path>& paths,
                          std::unordered_set<std::string>& hashes) {
  const fs::path manifest = folder / kExportManifestName;
  if (!is_regular_file_followed(manifest) || is_cloud_only_placeholder(manifest)) return;
  auto body = files::read_regular_file(manifest, kMaxExportManifestBytes);
  if (!body) return;
  auto doc = parse_json(*body);
  if (!doc) return;
  const Json* exports = member(*doc, "exports");
  if (exports == nullptr || !exports->is_object()) return;
  for (const auto& [name, entry] : exports->items()) {
    // A relative name lands below `folder`; an absolute one replaces it in the join.
    const fs::path joined = folder / fs::path(name);
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    paths.insert(ec ? joined : canonical);
    // The path is already recorded by now, so an entry that is no object loses only its digest.
    if (!entry.is_object()) continue;
    if (auto digest = string_member(entry, "sha256")) {
      const std::string_view trimmed = text::trim(*digest);
      if (!trimmed.empty()) hashes.insert(text::ascii_lower(trimmed));
    }
  }
}

fs::path zip_staging_dir(const fs::path& vault_root, const std::optional<std::string>& case_id) {
  const fs::path base = vault_root / "out" / "vault" / kZipStagingFolderName;
  std::string name = case_id ? text::trim_copy(*case_id) : std::string();
  // The id must serve as a single folder name: " c7 " becomes "c7", while "a/b", an id holding a
  // NUL or a drive-like "C:x" falls back to the manual folder.
  const bool usable = !name.empty() && name != "." && name != ".." &&
                      name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos &&
                      !(name.size() >= 2 && name[1] == ':');
  return base / (usable ? name : std::string(kManualStagingName));
}

}  // namespace km::db
