// The server entries written into the AI clients' files and shown for
// copying: the stdio entry, Kimi's entry, the Codex TOML table, and the shell
// lines that launch or register the server. Pure text and JSON builders.
//
//   const McpServerLaunch launch{"/v/.venv/bin/python", {"/v/core/mcp_server.py", "--db", "/v/k.db"}, "/v", "/v/k.db"};
//   Json entry = mcp::stdio_server_entry(launch);
//   std::string table = mcp::codex_toml_table(launch);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/clients/server_launch.h"
#include "util/json.h"

namespace km::mcp {

// Returns {args, command, env} (env: PYTHONIOENCODING "utf-8", PYTHONUTF8 "1").
Json stdio_server_entry(const McpServerLaunch& launch);
// Returns Kimi's entry: the stdio entry plus cwd, deferred false, enabled
// true, startupTimeoutMs 30000, toolTimeoutMs 180000 and transport "stdio".
Json kimi_stdio_server_entry(const McpServerLaunch& launch);

// Returns `text` as a TOML basic string: backslash and double quote escaped,
// and every control character too (newline as "\n", the others as \uXXXX
// or their short forms), so no path can end the string or the line early.
std::string quote_toml_string(std::string_view text);
// Returns the eight lines of the Codex table `[mcp_servers.kestrelmound]`,
// each ending in a line feed.
std::string codex_toml_table(const McpServerLaunch& launch);

// Returns `text` inside double quotes for a POSIX shell line, with `"`, `$`,
// backquote and backslash escaped by a backslash, so pasting the line runs
// no substitution; other text is kept byte for byte.
std::string shell_double_quote(std::string_view text);
// Returns `"C" "S" --db "D"`: the launch as one shell line (S: the first
// argument or ""; D: the database path).
std::string cli_command_line(const McpServerLaunch& launch);
// Returns `claude mcp add kestrelmound -- ` or `codex mcp add kestrelmound -- `
// before the launch line.
std::string claude_install_line(const McpServerLaunch& launch);
std::string codex_install_line(const McpServerLaunch& launch);

}  // namespace km::mcp
