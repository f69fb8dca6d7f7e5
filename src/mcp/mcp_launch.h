// How the MCP server script is started: the one record every caller takes
// (the self-check, the HTTP service, the client catalogue and writers), so
// every place names the same interpreter, script, database and folder in the
// same text form, and the one command that starts it.
//
//   auto launch = km::mcp::locate_mcp_server_script(state);
//   auto cmd = km::mcp::mcp_server_command(launch);   // stdio: all pipes
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mcp/clients/server_launch.h"
#include "platform/process.h"

namespace km::state {
class AppState;
}

namespace km::mcp {

// The server script under the vault root; the runtime copy puts it there.
inline constexpr const char* kMcpServerScriptFolder = "core";
inline constexpr const char* kMcpServerScriptName = "mcp_server.py";
// The option naming the case database; AI clients' entries carry it too.
inline constexpr const char* kMcpDbOption = "--db";

// Returns the path fully resolved (absolute, links resolved) when it exists,
// else exactly as given, as UTF-8 text (bad bytes become U+FFFD).
std::string canonical_path_text(const std::filesystem::path& path);

// Returns the interpreter's path with its folder resolved but its own name
// kept: a venv's "python" is a link to the system interpreter, and resolving
// it would drop the venv (and its packages) from every launch. A path that
// does not exist, or a bare name looked up on PATH, comes back as given.
std::string canonical_interpreter_text(const std::filesystem::path& python);

// Returns the launch for these locations. Cannot fail: nothing is checked for
// existence; a missing script shows when the interpreter runs it.
McpServerLaunch locate_mcp_server_script(const std::filesystem::path& vault_root,
                                         const std::filesystem::path& python,
                                         const std::filesystem::path& db_path);
// The same for the state's vault, interpreter and current database path.
McpServerLaunch locate_mcp_server_script(const state::AppState& state);

// Returns the command that starts the launch: its program, arguments and
// folder, with Python's UTF-8 switches on top of the inherited environment
// and every standard stream a pipe. Cannot fail.
platform::Command mcp_server_command(const McpServerLaunch& launch);

}  // namespace km::mcp
