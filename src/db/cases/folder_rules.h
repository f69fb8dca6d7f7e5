// Which folders may not become a case's own folder (project folder, offline
// mirror, relocation target, a folder derived from dropped files), and the
// deepest folder a list of paths shares. Pure functions of their arguments,
// the environment (HOME, USERPROFILE, the temporary folder) and the file
// system as it is now; every folder-binding command asks them.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace km::db {

// Returns true when `folder` must not be a case folder: a root, a system or
// temporary root, the system's temporary folder, anything that equals, lies
// in or contains `vault_root`, a trash or chat-application data folder, the
// home folder or one of its standard folders. Never fails.
bool is_forbidden_project_folder(const std::filesystem::path& folder, const std::filesystem::path& vault_root);

// Returns the deepest folder all `paths` share, compared component by
// component ("." and ".." are ordinary components); none for an empty list or
// paths that share not even their first component.
std::optional<std::filesystem::path> common_parent_dir(std::span<const std::filesystem::path> paths);

}  // namespace km::db
