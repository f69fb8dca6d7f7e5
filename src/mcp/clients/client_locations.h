// Where each AI client keeps its MCP configuration, which files an install,
// a removal and the start-up repair touch, and the tests that tell whether a
// client is present and whether its entry is current. Everything is computed
// from a `ClientEnvironment` (home and application-data folders), so tests
// point it at a temporary home.
//
//   const auto env = mcp::ClientEnvironment::from_process();
//   if (mcp::config_has_server_entry(mcp::cursor_config_path(env))) { ... }
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km::mcp {

// The name of the program's server in every client file: the member under
// "mcpServers" and the Codex table name. The clients' own files and the
// front end's snippets depend on it.
inline constexpr std::string_view kServerKey = "kestrelmound";

// The folders every location is built from.
struct ClientEnvironment {
  // HOME when set and valid UTF-8, else USERPROFILE likewise, else "~"
  // (a relative folder). A set but empty value is kept as it is.
  std::filesystem::path home;
  // The application-data folder the clients read on this system:
  // XDG_CONFIG_HOME when set, absolute and valid UTF-8, else home/.config.
  // None only in environments built by hand, and every location based on it
  // is then absent.
  std::optional<std::filesystem::path> app_data;
  // Application-data folders an earlier build wrote to (APPDATA when set,
  // valid UTF-8 and not app_data). Entries found there are kept current and
  // removed on uninstall; nothing new is written there.
  std::vector<std::filesystem::path> earlier_app_data;

  // Returns the environment read through `lookup` (a variable's value, or
  // none when unset).
  static ClientEnvironment from(const std::function<std::optional<std::string>(const char*)>& lookup);
  // Returns the environment of this process.
  static ClientEnvironment from_process();
};

// --- One file per client ------------------------------------------------------
std::filesystem::path codex_config_path(const ClientEnvironment& env);
std::filesystem::path cursor_config_path(const ClientEnvironment& env);
std::filesystem::path windsurf_config_path(const ClientEnvironment& env);
std::filesystem::path claude_code_config_path(const ClientEnvironment& env);
// Under the application-data folder, else under home.
std::filesystem::path claude_desktop_config_path(const ClientEnvironment& env);
// Where earlier builds put Claude Desktop's file (under each earlier
// application-data folder, and under home where none was set), without the
// current one: entries there are kept current, never added.
std::vector<std::filesystem::path> claude_desktop_earlier_paths(const ClientEnvironment& env);
std::filesystem::path gemini_mcp_config_path(const ClientEnvironment& env);
std::filesystem::path gemini_settings_path(const ClientEnvironment& env);

// --- Clients with several files ------------------------------------------------
// Gemini's two files: the MCP file, then the settings file.
std::vector<std::filesystem::path> gemini_config_paths(const ClientEnvironment& env);
// The Kimi files an install writes: those of the Kimi folders that exist,
// else the desktop file (with an application-data folder) and Kimi Code's;
// never empty.
std::vector<std::filesystem::path> kimi_install_targets(const ClientEnvironment& env);
// Every Kimi file the program may have written, with no test of existence.
std::vector<std::filesystem::path> kimi_known_config_paths(const ClientEnvironment& env);
// The one Kimi file shown to the user.
std::filesystem::path kimi_display_config_path(const ClientEnvironment& env);
// The WorkBuddy files an install writes.
std::vector<std::filesystem::path> workbuddy_install_targets(const ClientEnvironment& env);
// Every WorkBuddy file the program may have written, with no test of existence.
std::vector<std::filesystem::path> workbuddy_candidate_paths(const ClientEnvironment& env);
// The one WorkBuddy file shown to the user.
std::filesystem::path workbuddy_display_config_path(const ClientEnvironment& env);

// --- Clients with one file -----------------------------------------------------
enum class ConfigFormat { kJson, kToml };

struct SingleFileTarget {
  std::filesystem::path path;
  ConfigFormat format = ConfigFormat::kJson;
  std::string display_name;
  // Files of earlier builds: an entry found there is updated with the
  // install and removed with the uninstall, and none is added.
  std::vector<std::filesystem::path> earlier_paths;
};

// Returns the file of "claude_desktop", "claude_code", "cursor", "windsurf"
// or "codex"; none for any other id.
std::optional<SingleFileTarget> single_file_client_target(const ClientEnvironment& env, std::string_view client_id);

// --- Tests -----------------------------------------------------------------------
// Returns whether the file system reports metadata for `path` (links followed).
bool path_exists(const std::filesystem::path& path);
// Returns whether `path` or the folder holding it exists.
bool path_or_parent_exists(const std::filesystem::path& path);
// Returns whether the file reads as UTF-8, parses as JSON, and its root's
// "mcpServers" holds an object under the server key. Any failure: false.
bool config_has_server_entry(const std::filesystem::path& path);
// Returns whether every Kimi install target holds the entry as an object
// whose "deferred" is the boolean false and whose "command" is a non-empty
// string. One failing file: false.
bool kimi_entries_current(const ClientEnvironment& env);

// Returns `paths` in order without a second spelling of one file (the same
// path, or one reaching the same file through links or "..").
std::vector<std::filesystem::path> without_repeats(std::vector<std::filesystem::path> paths);

// Returns `path` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace km::mcp
