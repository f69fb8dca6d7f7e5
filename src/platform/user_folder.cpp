// The per-user folder: the home variables and the private creation.
#include "platform/user_folder.h"

#include <cstdlib>

#include "util/files.h"
#include "util/text.h"

namespace km::platform {

namespace {

// Chooses the per-user folder from two environment values and creates it. The choice itself takes
// plain values and touches neither the environment nor the disk; auth_home_dir joins the steps.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::filesystem::path auth_home_dir_from(const std::optional<std::string>& home,
                                         const std::optional<std::string>& user_profile) {
  // Presence decides, not content: an empty HOME still wins over USERPROFILE, and joining the name
  // to an empty path gives the relative path ".kestrelmound".
  const std::filesystem::path parent = home           ? std::filesystem::path(*home)
                                       : user_profile ? std::filesystem::path(*user_profile)
                                                      : std::filesystem::path(".");
  return parent / kUserFolderName;
}

void ensure_user_folder(const std::filesystem::path& folder) { (void)files::create_private_dirs(folder); }

std::filesystem::path auth_home_dir() {
  auto folder = auth_home_dir_from(env_text("HOME"), env_text("USERPROFILE"));
  ensure_user_folder(folder);
  return folder;
}

}  // namespace km::platform
