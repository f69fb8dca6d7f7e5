// The launch record of the MCP server: what every client entry is written
// from. Its own header so the client writers name it without the launch
// code of km_mcp, which sits above them.
#pragma once

#include <string>
#include <vector>

namespace km::mcp {

// The launch of the server. Built fresh by every call; nothing is cached.
struct McpServerLaunch {
  std::string command;            // the Python interpreter
  std::vector<std::string> args;  // script, "--db", database
  std::string cwd;                // the vault root
  std::string db_path;            // the same text as args[2]
  bool operator==(const McpServerLaunch&) const = default;
};

}  // namespace km::mcp
