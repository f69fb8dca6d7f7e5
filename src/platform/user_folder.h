// The per-user folder ".kestrelmound": the session file, the device
// identifier, the telemetry spool and the downloaded updates live there. One
// function finds and creates it, so every user of the folder agrees on where
// it is and that only its owner may read it.
//
//   const auto folder = km::platform::auth_home_dir();
//   files::write_atomic(folder / "device.id", id, 0600);
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace km::platform {

// The folder's name under the home folder; the state's start-up clean-up
// and the account, telemetry and update files all live in it.
inline constexpr const char* kUserFolderName = ".kestrelmound";

// Returns the parent's ".kestrelmound" for the values of HOME and
// USERPROFILE (none: unset or not UTF-8): HOME when set, also when empty,
// else USERPROFILE, else ".". Creates nothing.
std::filesystem::path auth_home_dir_from(const std::optional<std::string>& home,
                                         const std::optional<std::string>& user_profile);

// Returns the folder for this process's environment and creates it with any
// missing parents, each made 0700. Never fails: a folder that cannot be made
// is still returned, and whatever then reads or writes inside it reports
// its own failure.
std::filesystem::path auth_home_dir();

// Creates `folder` as auth_home_dir does (for a folder given to a test or a
// caller that was handed one); failures are ignored.
void ensure_user_folder(const std::filesystem::path& folder);

}  // namespace km::platform
