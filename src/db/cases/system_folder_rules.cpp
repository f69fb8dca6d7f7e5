// Linux system folders. Components start with the root "/", so "/etc" is
// {"/", "etc"}.
#include "db/cases/system_folder_rules.h"

#include <array>
#include <optional>
#include <string_view>

namespace km::db::internal {

namespace {

using Components = std::vector<std::string>;

// Top-level trees whose every folder belongs to the system.
constexpr std::array<std::string_view, 13> kSystemTrees = {"etc",   "usr",   "bin",    "sbin", "lib",
                                                           "lib32", "lib64", "libx32", "boot", "proc",
                                                           "sys",   "dev",   "run"};

// Folders that hold homes or mounts, forbidden themselves and down to the
// depth at which a home or a mounted disk's root sits (like "/Volumes/X").
struct MountHolder {
  std::array<std::string_view, 2> path;  // below "/"; "" when one level
  std::size_t forbidden_depth;           // levels below it that are forbidden too
};
constexpr std::array<MountHolder, 7> kMountHolders = {{
    {{"home", ""}, 1},    // /home/<user>
    {{"root", ""}, 0},
    {{"media", ""}, 2},   // /media/<user>/<disk> (or /media/<disk>)
    {{"mnt", ""}, 1},     // /mnt/<disk>
    {{"run", "media"}, 2},  // /run/media/<user>/<disk>
    {{"srv", ""}, 0},
    {{"opt", ""}, 0},
}};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Depth of `c` below the holder, or none when it is not the holder or below it.
std::optional<std::size_t> depth_below(const Components& c, const MountHolder& h) {
  const std::size_t holder_len = h.path[1].empty() ? 2 : 3;
  if (c.size() < holder_len || c[1] != h.path[0]) return std::nullopt;
  if (!h.path[1].empty() && c[2] != h.path[1]) return std::nullopt;
  return c.size() - holder_len;
}

}  // namespace

bool is_linux_system_folder(const Components& c) {
  if (c.empty() || c[0] != "/") return false;
  if (c.size() == 1) return true;
  for (const MountHolder& h : kMountHolders) {
    if (auto d = depth_below(c, h); d && *d <= h.forbidden_depth) return true;
  }
  // The mounts of removable disks and of GVfs shares live below /run, but a
  // folder inside such a disk or share is the user's.
  if (c[1] == "run") {
    if (c.size() > 5 && c[2] == "media") return false;  // below /run/media/<user>/<disk>
    // Below /run/user/<uid>/gvfs/<share>; the share's own root stays forbidden.
    if (c.size() > 6 && c[2] == "user" && all_digits(c[3]) && c[4] == "gvfs") return false;
    return true;
  }
  for (std::string_view tree : kSystemTrees) {
    if (c[1] == tree) return true;
  }
  return false;
}

}  // namespace km::db::internal
