// The MCP client catalogue and the client commands' bodies: the ten client
// entries with their snippets, steps and flags, installing the server entry
// into one client or every detected one, removing it, and the start-up
// repair of Kimi's entries. The launch and the MCP HTTP settings loader are
// given by the caller (the MCP service over the application state).
//
//   const auto env = mcp::ClientEnvironment::from_process();
//   OrderedJson answer = mcp::write_client_configs(mcp::build_client_configs(launch, env));
//   auto text = mcp::install_mcp_client_config(launch, env, "cursor");
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/clients/client_locations.h"
#include "mcp/clients/server_entries.h"
#include "util/error.h"
#include "util/json.h"
#include "util/record/args.h"

namespace km::mcp {

// One client of the catalogue, as the connection page shows it.
struct McpClientEntry {
  std::string id;
  std::string name;
  std::string subtitle;
  std::string format;  // "json" or "toml": the syntax of config_snippet
  std::optional<std::string> config_path;
  std::string config_snippet;
  std::vector<std::string> steps;
  bool can_auto_install = false;
  bool detected = false;
  bool installed = false;
  std::optional<std::string> cli_install_cmd;
};

// The catalogue: the launch, the launch as one line and the ten clients.
struct McpClientConfigs {
  std::string server_key;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::string db_path;
  std::string cli_command_line;
  std::vector<McpClientEntry> clients;
};

// Returns the catalogue for `launch` on the machine `env` describes. Reads
// the file system only; never fails (an unreadable or broken client file
// makes its flags false).
McpClientConfigs build_client_configs(const McpServerLaunch& launch, const ClientEnvironment& env);
OrderedJson write_client_configs(const McpClientConfigs& configs);

// Writes the server entry into the files of `client_id`; returns the
// success text or the failure text of the first file that failed.
[[nodiscard]] Result<std::string> install_mcp_client_config(const McpServerLaunch& launch, const ClientEnvironment& env,
                                                            std::string_view client_id);
// Removes the server entry from the files of `client_id`; returns the
// confirmation text, or the failure text (single-file clients only; the
// clients with several files ignore each file's failure).
[[nodiscard]] Result<std::string> uninstall_mcp_client_config(const ClientEnvironment& env, std::string_view client_id);

// The answer of installing into every detected client.
struct InstallAllResult {
  std::vector<std::string> installed;  // catalogue names, in catalogue order
  std::vector<std::string> failed;     // "{name}: {error}", in catalogue order
};
// Installs into every client the catalogue marks can_auto_install and
// detected; one client's failure does not stop the others.
InstallAllResult install_all_detected_clients(const McpServerLaunch& launch, const ClientEnvironment& env);
// Returns {"count", "failed", "installed"} (keys in byte order).
OrderedJson write_install_all(const InstallAllResult& result);

// The start-up repair: when a Kimi file already holds the server entry but
// not every current Kimi location holds it with tool deferral off, installs
// Kimi again. No other client is touched; reports nothing. `launch` is
// asked only when the install runs.
void refresh_kimi_client_configs(const ClientEnvironment& env, const std::function<McpServerLaunch()>& launch);

}  // namespace km::mcp

template <>
struct km::args::RecordTraits<km::mcp::McpClientEntry> {
  static const RecordSpec<km::mcp::McpClientEntry>& spec();
};
template <>
struct km::args::RecordTraits<km::mcp::McpClientConfigs> {
  static const RecordSpec<km::mcp::McpClientConfigs>& spec();
};
