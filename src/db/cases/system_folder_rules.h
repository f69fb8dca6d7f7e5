// The Linux system and mount folders that may not become a case folder,
// beside the fixed tables of folder_rules.cpp: the top-level system trees,
// the folders that hold homes and mounts, and each mounted disk's own root.
// Internal to the forbidden-folder rule.
#pragma once

#include <string>
#include <vector>

namespace km::db::internal {

// Returns true when the path of `components` (as path_components gives them,
// of an absolute path) is a Linux system folder, lies in a system tree, or
// is a home, mount or disk-root folder; false for the folders a user keeps
// work in below those (a folder on a mounted disk, in a GVfs share, in a home).
bool is_linux_system_folder(const std::vector<std::string>& components);

}  // namespace km::db::internal
