// The entry builders and the two quoting rules (TOML basic strings, shell
// double quotes).
#include "mcp/clients/server_entries.h"

#include <fmt/format.h>

#include "mcp/clients/client_locations.h"

namespace km::mcp {

namespace {

// The environment every client entry gives the server; the launch by the
// back end sets the same two variables.
Json server_env() { return Json{{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}}; }

// Kimi waits this long for the server to start and for one tool call.
constexpr int kKimiStartupTimeoutMs = 30000;
constexpr int kKimiToolTimeoutMs = 180000;

// All three shell lines end in this text. Only the first argument is taken from args, and the
// database is added again from db_path, so further entries of args do not reach the line.
std::string launch_tail(const McpServerLaunch& launch) {
  // front() on an empty vector is undefined, so a launch without arguments gives an empty script,
  // shown as "".
  const std::string script = launch.args.empty() ? std::string() : launch.args.front();
  return shell_double_quote(launch.command) + " " + shell_double_quote(script) + " --db " +
         shell_double_quote(launch.db_path);
}

}  // namespace

Json stdio_server_entry(const McpServerLaunch& launch) {
  Json entry = Json::object();
  entry["args"] = launch.args;
  entry["command"] = launch.command;
  entry["env"] = server_env();
  return entry;
}

Json kimi_stdio_server_entry(const McpServerLaunch& launch) {
  // Starting from the stdio entry keeps args, command and env the same for both kinds of client.
  Json entry = stdio_server_entry(launch);
  entry["cwd"] = launch.cwd;
  entry["deferred"] = false;
  entry["enabled"] = true;
  entry["startupTimeoutMs"] = kKimiStartupTimeoutMs;
  entry["toolTimeoutMs"] = kKimiToolTimeoutMs;
  entry["transport"] = "stdio";
  return entry;
}

std::string quote_toml_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would pass the test
    // below 0x20; as unsigned values they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // TOML admits no other control character inside a basic string.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// The header comes first because TOML assigns the keys after it to that table. Arguments a and b
// give args = ["a", "b"], and no arguments give the valid empty array [].
std::string codex_toml_table(const McpServerLaunch& launch) {
  std::string args;
  for (std::size_t i = 0; i < launch.args.size(); ++i) {
    if (i > 0) args += ", ";
    args += quote_toml_string(launch.args[i]);
  }
  std::string out;
  out += fmt::format("[mcp_servers.{}]\n", kServerKey);
  out += "command = " + quote_toml_string(launch.command) + "\n";
  out += "args = [" + args + "]\n";
  out += "cwd = " + quote_toml_string(launch.cwd) + "\n";
  // These two limits are in seconds and equal Kimi's 30000 and 180000 milliseconds.
  out += "startup_timeout_sec = 30\n";
  out += "tool_timeout_sec = 180\n";
  out += "default_tools_approval_mode = \"approve\"\n";
  out += "env = { PYTHONUTF8 = \"1\", PYTHONIOENCODING = \"utf-8\" }\n";
  return out;
}

std::string shell_double_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // These four characters stay special inside double quotes, so a$b becomes "a\$b"; spaces and
    // single quotes need no escape there.
    if (c == '"' || c == '$' || c == '`' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string cli_command_line(const McpServerLaunch& launch) { return launch_tail(launch); }

std::string claude_install_line(const McpServerLaunch& launch) {
  return fmt::format("claude mcp add {} -- {}", kServerKey, launch_tail(launch));
}

std::string codex_install_line(const McpServerLaunch& launch) {
  return fmt::format("codex mcp add {} -- {}", kServerKey, launch_tail(launch));
}

}  // namespace km::mcp
