// The client locations: one function per file of the location table, the
// path lists built from them, and the presence and currency tests.
#include "mcp/clients/client_locations.h"

#include <cstdlib>
#include <system_error>

#include "mcp/clients/config_files.h"
#include "util/json.h"
#include "util/text.h"

namespace km::mcp {

namespace fs = std::filesystem;

namespace {

// Returns `value` when it is set and valid UTF-8.
std::optional<std::string> usable(const std::optional<std::string>& value) {
  // Invalid bytes count as unset, so the caller moves on to its next choice: a HOME that is not
  // UTF-8 makes from() try USERPROFILE.
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The error-code overload does not throw on a file system error; an unreadable path counts as
// absent, and so does a plain file of that name.
bool folder_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path kimi_desktop_runtime_mcp_path(const fs::path& app_data) {
  return app_data / "kimi-desktop" / "daimon-share" / "daimon" / "runtime" / "kimi-code" / "home" / "mcp.json";
}
fs::path kimi_code_mcp_path(const ClientEnvironment& env) { return env.home / ".kimi-code" / "mcp.json"; }
fs::path kimi_home_mcp_path(const ClientEnvironment& env) { return env.home / ".kimi" / "mcp.json"; }
fs::path kimi_daimon_runtime_mcp_path(const ClientEnvironment& env) {
  return env.home / ".kimi" / "daimon" / "runtime" / "kimi-code" / "home" / "mcp.json";
}
// The application-data folder first, then the earlier ones.
std::vector<fs::path> app_data_dirs(const ClientEnvironment& env) {
  std::vector<fs::path> out;
  if (env.app_data) out.push_back(*env.app_data);
  out.insert(out.end(), env.earlier_app_data.begin(), env.earlier_app_data.end());
  return without_repeats(std::move(out));
}

// Builds the key by which without_repeats compares paths. Symbolic links in the existing part are
// resolved and the rest is normalised, so two spellings of one place become equal; if that fails,
// the path is only normalised as text.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = p.lexically_normal();
  // A trailing slash leaves an empty file name, so "/xdg/" becomes "/xdg" and equals the spelling
  // without the slash.
  if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();  // "/xdg/"
  return out;
}

// The WorkBuddy (and CodeBuddy) files W1 to W5.
fs::path workbuddy_w1(const ClientEnvironment& env) { return env.home / ".workbuddy" / ".mcp.json"; }
fs::path workbuddy_w2(const ClientEnvironment& env) { return env.home / ".workbuddy" / "mcp.json"; }
fs::path workbuddy_w3(const ClientEnvironment& env) { return env.home / ".codebuddy" / ".mcp.json"; }

// Returns the object under the server key in the file's "mcpServers", or
// none when the file does not read, parse or hold one.
std::optional<Json> server_entry_of(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  if (!doc) return std::nullopt;
  const Json* servers = member(*doc, "mcpServers");
  if (servers == nullptr) return std::nullopt;
  const Json* entry = member(*servers, kServerKey);
  // An entry that is not an object counts as missing.
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  return *entry;
}

}  // namespace

// Takes the variable lookup as a parameter, so an environment can be described without touching
// the real one; from_process passes getenv.
ClientEnvironment ClientEnvironment::from(const std::function<std::optional<std::string>(const char*)>& lookup) {
  ClientEnvironment env;
  if (auto home = usable(lookup("HOME"))) {
    env.home = *home;
  } else if (auto profile = usable(lookup("USERPROFILE"))) {
    env.home = *profile;
  } else {
    env.home = "~";
  }
  auto config_home = usable(lookup("XDG_CONFIG_HOME"));
  // A relative XDG folder is invalid and ignored, as the clients do.
  if (config_home && !config_home->empty() && config_home->front() == '/') {
    env.app_data = fs::path(*config_home);
  } else {
    env.app_data = env.home / ".config";
  }
  if (auto app_data = usable(lookup("APPDATA")); app_data && !app_data->empty()) {
    // The current folder goes in first so that an equal APPDATA is dropped as its repeat, and the
    // erase then removes the current folder itself. With ~/.config as current, APPDATA=/data
    // leaves one earlier folder, while APPDATA naming ~/.config leaves none.
    env.earlier_app_data = without_repeats({*env.app_data, fs::path(*app_data)});
    env.earlier_app_data.erase(env.earlier_app_data.begin());
  }
  return env;
}

ClientEnvironment ClientEnvironment::from_process() {
  return from([](const char* name) -> std::optional<std::string> {
    // The value is copied at once, since the pointer from getenv may not survive later changes to
    // the environment.
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

fs::path codex_config_path(const ClientEnvironment& env) { return env.home / ".codex" / "config.toml"; }
fs::path cursor_config_path(const ClientEnvironment& env) { return env.home / ".cursor" / "mcp.json"; }
fs::path windsurf_config_path(const ClientEnvironment& env) {
  return env.home / ".codeium" / "windsurf" / "mcp_config.json";
}
fs::path claude_code_config_path(const ClientEnvironment& env) { return env.home / ".claude.json"; }
fs::path claude_desktop_config_path(const ClientEnvironment& env) {
  // from() always sets app_data; the fallback to the home folder serves an environment filled in
  // another way.
  return env.app_data.value_or(env.home) / "Claude" / "claude_desktop_config.json";
}
std::vector<fs::path> claude_desktop_earlier_paths(const ClientEnvironment& env) {
  // The current path leads the list so that repeats of it are dropped, and the erase below then
  // removes it, leaving only other places. Without app_data the home variant equals the current
  // path and is not listed.
  std::vector<fs::path> out{claude_desktop_config_path(env)};
  for (const auto& d : env.earlier_app_data) out.push_back(d / "Claude" / "claude_desktop_config.json");
  // Where the file went while APPDATA was unset.
  out.push_back(env.home / "Claude" / "claude_desktop_config.json");
  out = without_repeats(std::move(out));
  out.erase(out.begin());
  return out;
}
fs::path gemini_mcp_config_path(const ClientEnvironment& env) {
  return env.home / ".gemini" / "config" / "mcp_config.json";
}
fs::path gemini_settings_path(const ClientEnvironment& env) { return env.home / ".gemini" / "settings.json"; }

std::vector<fs::path> gemini_config_paths(const ClientEnvironment& env) {
  return {gemini_mcp_config_path(env), gemini_settings_path(env)};
}

std::vector<fs::path> kimi_install_targets(const ClientEnvironment& env) {
  std::vector<fs::path> out;
  for (const auto& d : app_data_dirs(env)) {
    if (folder_exists(d / "kimi-desktop")) out.push_back(kimi_desktop_runtime_mcp_path(d));
  }
  if (folder_exists(env.home / ".kimi-code")) out.push_back(kimi_code_mcp_path(env));
  if (folder_exists(env.home / ".kimi")) out.push_back(kimi_home_mcp_path(env));
  if (folder_exists(env.home / ".kimi" / "daimon")) out.push_back(kimi_daimon_runtime_mcp_path(env));
  // With no Kimi folder at all, the default places are used, so the list is never empty.
  // kimi_entries_current depends on this, since an empty list would make it report current entries
  // where there are none.
  if (out.empty()) {
    if (env.app_data) out.push_back(kimi_desktop_runtime_mcp_path(*env.app_data));
    out.push_back(kimi_code_mcp_path(env));
  }
  return without_repeats(std::move(out));
}

// Every place an entry may be, whether or not its folder exists; used for detection, removal and
// the start-up repair.
std::vector<fs::path> kimi_known_config_paths(const ClientEnvironment& env) {
  std::vector<fs::path> out;
  for (const auto& d : app_data_dirs(env)) out.push_back(kimi_desktop_runtime_mcp_path(d));
  out.push_back(kimi_code_mcp_path(env));
  out.push_back(kimi_home_mcp_path(env));
  out.push_back(kimi_daimon_runtime_mcp_path(env));
  return without_repeats(std::move(out));
}

fs::path kimi_display_config_path(const ClientEnvironment& env) {
  for (const auto& d : app_data_dirs(env)) {
    if (path_exists(d / "kimi-desktop")) return kimi_desktop_runtime_mcp_path(d);
  }
  if (path_exists(env.home / ".kimi-code")) return kimi_code_mcp_path(env);
  return kimi_home_mcp_path(env);
}

std::vector<fs::path> workbuddy_install_targets(const ClientEnvironment& env) {
  // The two ~/.workbuddy files are always targets; the others need their folder to exist.
  std::vector<fs::path> out{workbuddy_w1(env), workbuddy_w2(env)};
  if (folder_exists(env.home / ".codebuddy")) out.push_back(workbuddy_w3(env));
  for (const auto& d : app_data_dirs(env)) {
    if (folder_exists(d / "WorkBuddy")) out.push_back(d / "WorkBuddy" / "mcp.json");
  }
  return without_repeats(std::move(out));
}

std::vector<fs::path> workbuddy_candidate_paths(const ClientEnvironment& env) {
  std::vector<fs::path> out{workbuddy_w1(env), workbuddy_w2(env), workbuddy_w3(env)};
  for (const auto& d : app_data_dirs(env)) {
    out.push_back(d / "WorkBuddy" / "mcp.json");
    // This place is searched and cleaned but is not among the install targets.
    out.push_back(d / "CodeBuddy" / "mcp.json");
  }
  return without_repeats(std::move(out));
}

fs::path workbuddy_display_config_path(const ClientEnvironment& env) {
  for (const auto& p : workbuddy_candidate_paths(env)) {
    if (path_exists(p)) return p;
  }
  // With no config file yet, the CodeBuddy path is shown only when its folder exists alone;
  // otherwise W1 is shown, even if absent.
  if (path_exists(env.home / ".codebuddy") && !path_exists(env.home / ".workbuddy")) return workbuddy_w3(env);
  return workbuddy_w1(env);
}

std::optional<SingleFileTarget> single_file_client_target(const ClientEnvironment& env, std::string_view id) {
  if (id == "claude_desktop") {
    // Only Claude Desktop lists earlier paths; the targets below leave that member empty.
    return SingleFileTarget{claude_desktop_config_path(env), ConfigFormat::kJson, "Claude Desktop",
                            claude_desktop_earlier_paths(env)};
  }
  if (id == "claude_code") return SingleFileTarget{claude_code_config_path(env), ConfigFormat::kJson, "Claude Code"};
  if (id == "cursor") return SingleFileTarget{cursor_config_path(env), ConfigFormat::kJson, "Cursor"};
  if (id == "windsurf") return SingleFileTarget{windsurf_config_path(env), ConfigFormat::kJson, "Windsurf"};
  if (id == "codex") return SingleFileTarget{codex_config_path(env), ConfigFormat::kToml, "Codex / ChatGPT"};
  return std::nullopt;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool path_or_parent_exists(const fs::path& path) {
  if (path_exists(path)) return true;
  const fs::path parent = path.parent_path();
  return !parent.empty() && path_exists(parent);
}

bool config_has_server_entry(const fs::path& path) { return server_entry_of(path).has_value(); }

// Demands a good entry in every install target, so a Kimi folder that appears after the install
// makes the answer false and lets the start-up repair run.
bool kimi_entries_current(const ClientEnvironment& env) {
  for (const auto& p : kimi_install_targets(env)) {
    const auto entry = server_entry_of(p);
    if (!entry) return false;
    const Json* deferred = member(*entry, "deferred");
    // Only a real boolean false passes; a missing member or the text "false" counts as outdated.
    if (deferred == nullptr || !deferred->is_boolean() || deferred->get<bool>()) return false;
    const auto command = string_member(*entry, "command");
    if (!command || command->empty()) return false;
  }
  return true;
}

// Keeps the first of equal paths in its original spelling and order; the comparable form serves
// only as the key. Callers rely on the first element surviving when they erase it afterwards.
std::vector<fs::path> without_repeats(std::vector<fs::path> paths) {
  std::vector<fs::path> out;
  std::vector<fs::path> seen;
  for (auto& p : paths) {
    fs::path key = comparable(p);
    bool repeat = false;
    for (const auto& s : seen) repeat = repeat || s == key;
    if (repeat) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(p));
  }
  return out;
}

// File names on POSIX systems may hold any bytes, while JSON text must be valid UTF-8, so the
// result is for showing and may differ from the real name.
std::string display_path(const fs::path& path) { return text::to_valid_utf8(path.native()); }

}  // namespace km::mcp
