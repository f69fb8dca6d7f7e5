// The MCP server launch: canonical forms of its paths and its command.
#include "mcp/mcp_launch.h"

#include <system_error>

#include "state/app_state.h"
#include "util/text.h"

namespace km::mcp {

namespace fs = std::filesystem;

namespace {

// Turns a vault root, an interpreter and a database path into one launch record of UTF-8 text, and
// that record into a process command. The overload taking the state feeds its three paths to the
// other one, which resolves each of them but keeps the interpreter's own name; the command is then
// filled from the record alone.
std::string display(const fs::path& path) { return text::to_valid_utf8(path.native()); }

}  // namespace

std::string canonical_path_text(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return display(ec ? path : resolved);
}

std::string canonical_interpreter_text(const fs::path& python) {
  std::error_code ec;
  // A bare "python" has no parent path and returns here, before a file of that name in the current
  // folder could be taken for it. For /v/bin/python only /v/bin is resolved, and "python" is
  // appended again below.
  if (!python.has_parent_path() || !fs::exists(python, ec) || ec) return display(python);
  fs::path folder = fs::canonical(python.parent_path(), ec);
  if (ec) return display(python);
  return display(folder / python.filename());
}

McpServerLaunch locate_mcp_server_script(const fs::path& vault_root, const fs::path& python,
                                         const fs::path& db_path) {
  McpServerLaunch launch;
  launch.command = canonical_interpreter_text(python);
  launch.db_path = canonical_path_text(db_path);
  launch.cwd = canonical_path_text(vault_root);
  launch.args = {canonical_path_text(vault_root / kMcpServerScriptFolder / kMcpServerScriptName), kMcpDbOption,
                 launch.db_path};
  return launch;
}

McpServerLaunch locate_mcp_server_script(const state::AppState& state) {
  return locate_mcp_server_script(state.vault_root, state.python_path, state::get_db_path(state));
}

platform::Command mcp_server_command(const McpServerLaunch& launch) {
  platform::Command cmd = platform::build_sidecar_command(launch.command);
  cmd.args = launch.args;
  cmd.working_dir = fs::path(launch.cwd);
  cmd.stdin_mode = platform::Stdio::kPipe;
  cmd.stdout_mode = platform::Stdio::kPipe;
  cmd.stderr_mode = platform::Stdio::kPipe;
  return cmd;
}

}  // namespace km::mcp
