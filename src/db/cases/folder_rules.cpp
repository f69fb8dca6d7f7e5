// The forbidden-folder rules, in the order they are tried, and the common
// parent of a list of paths. Paths are compared as component sequences,
// never as raw text.
#include "db/cases/folder_rules.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "db/cases/system_folder_rules.h"
#include "util/files.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

using Components = std::vector<std::string>;

// Roots forbidden as such (equality only).
constexpr std::array<std::string_view, 6> kForbiddenRoots = {"/Users", "/Volumes", "/tmp",
                                                             "/private/tmp", "/var", "/private/var"};
// Folder names that forbid every path holding them as a component: the
// trash and the data folders of chat applications.
struct ForbiddenName {
  std::string_view name;
  bool ignore_ascii_case;
};
constexpr std::array<ForbiddenName, 9> kForbiddenNames = {{
    {".Trash", false},
    {"WXWork", false},
    {"$recycle.bin", true},
    {"WeChat Files", false},
    {"xwechat_files", false},
    {"Tencent Files", false},
    {"com.tencent.qq", false},
    {"com.tencent.xinWeChat", false},
    {"com.tencent.WeWorkMac", false},
}};
// The home folder's standard folders (equality only; "" is the home itself).
constexpr std::array<std::string_view, 10> kHomeFolders = {"",         "Desktop", "Downloads", "Documents", "Pictures",
                                                           "Videos",   "Movies",  "Music",     "Public",    "Library"};
// Sub-trees of the home folder's Library (the folder and all below it).
constexpr std::array<std::string_view, 5> kLibraryTrees = {"Containers", "Group Containers", "Caches", "Mail",
                                                           "Application Support"};

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

fs::path canonical_or_given(const fs::path& p) { return canonical_of(p).value_or(p); }

bool starts_with(const Components& path, const Components& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

// Whether the path has a parent: it ends in a name ("." and ".." count),
// not in a root, and is not empty.
bool has_parent(const Components& c) { return !c.empty() && c.back() != "/"; }

Components parent_of(Components c) {
  c.pop_back();
  return c;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool is_forbidden_project_folder(const fs::path& folder, const fs::path& vault_root) {
  const Components f = files::path_components(canonical_or_given(folder));

  if (!has_parent(f)) return true;
  for (std::string_view root : kForbiddenRoots) {
    if (f == files::path_components(fs::path(root))) return true;
  }
  if (parent_of(f) == files::path_components(fs::path("/Volumes"))) return true;

  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) {
    if (auto t = canonical_of(temp); t && f == files::path_components(*t)) return true;
  }
  if (auto v = canonical_of(vault_root)) {
    const Components vault = files::path_components(*v);
    if (starts_with(f, vault) || starts_with(vault, f)) return true;
  }
  for (const std::string& part : f) {
    if (!text::is_valid_utf8(part)) continue;
    for (const auto& [name, ignore_case] : kForbiddenNames) {
      if (part.size() != name.size()) continue;
      if (ignore_case ? text::iequals_ascii(part, name) : part == name) return true;
    }
  }
  // Linux: system trees, the folders holding homes and mounts, disk roots.
  if (internal::is_linux_system_folder(f)) return true;

  std::optional<std::string> home = env_text("HOME");
  if (!home) home = env_text("USERPROFILE");
  if (!home) return false;
  const fs::path home_path(*home);
  for (std::string_view sub : kHomeFolders) {
    const fs::path p = sub.empty() ? home_path : home_path / sub;
    if (f == files::path_components(canonical_or_given(p))) return true;
  }
  for (std::string_view tree : kLibraryTrees) {
    if (starts_with(f, files::path_components(canonical_or_given(home_path / "Library" / tree)))) return true;
  }
  // The desktop's trash (freedesktop.org layout).
  if (starts_with(f, files::path_components(canonical_or_given(home_path / ".local" / "share" / "Trash")))) return true;
  return false;
}

std::optional<fs::path> common_parent_dir(std::span<const fs::path> paths) {
  if (paths.empty()) return std::nullopt;
  Components common = files::path_components(paths.front());
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const Components next = files::path_components(paths[i]);
    std::size_t n = 0;
    while (n < common.size() && n < next.size() && common[n] == next[n]) ++n;
    common.resize(n);
    if (common.empty()) return std::nullopt;
  }
  fs::path out;
  for (const std::string& part : common) out /= part;
  return out;
}

}  // namespace km::db
