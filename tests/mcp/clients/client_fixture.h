// What the client writer tests share: a temporary home, the launch every
// entry is built from, and golden files beside the tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "mcp/clients/client_locations.h"
#include "mcp/mcp_launch.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::test {

// An ordinary launch: paths without any character that needs escaping.
inline mcp::McpServerLaunch ordinary_launch() {
  return {.command = "/opt/km/.venv/bin/python",
          .args = {"/srv/vault/core/mcp_server.py", "--db", "/srv/vault/kestrelmound.db"},
          .cwd = "/srv/vault",
          .db_path = "/srv/vault/kestrelmound.db"};
}

// A home folder of its own, without an application-data folder (Linux).
struct ClientHome {
  TempDir dir;
  std::filesystem::path home() const { return dir.path() / "home"; }
  mcp::ClientEnvironment env() const { return {.home = home(), .app_data = std::nullopt}; }
  // Creates a folder below home.
  void folder(const std::string& rel) const { std::filesystem::create_directories(home() / rel); }
  // Writes a file below home.
  void file(const std::string& rel, std::string_view content) const { write_file(home() / rel, content); }
  std::string read(const std::string& rel) const { return read_file(home() / rel); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(home() / rel); }
};

// Returns the file's permission bits.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Returns the golden file `name` of this folder. With KM_UPDATE_GOLDEN set
// the test writes `actual` there first, so a reviewed change is one run.
inline std::string golden(const std::string& name, const std::string& actual) {
  const auto path = std::filesystem::path(KM_SOURCE_ROOT) / "tests" / "mcp" / "clients" / "golden" / name;
  if (std::getenv("KM_UPDATE_GOLDEN") != nullptr) write_file(path, actual);
  return read_file(path);
}

}  // namespace km::test
