// The MCP self-check: the server is started over standard input and output
// exactly as AI clients start it, given the handshake, the tool list and a
// `list_cases` call in one script, and its answers are read after it exits.
// Every failure of the check is a text inside the report, never an error.
//
//   auto report = km::mcp::run_mcp_self_check(state);
//   answer(km::args::write_record(report));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_launch.h"
#include "util/error.h"
#include "util/record/args.h"

namespace km::state {
class AppState;
}

namespace km::mcp {

// One case the server says it exposes.
struct McpAuthorizedCase {
  std::string id;
  std::string name;
  std::int64_t doc_count = 0;
  std::int64_t page_count = 0;
  bool mcp_redact = false;
  std::int64_t redaction_rules_count = 0;
  std::string redaction_status = "off";
  bool operator==(const McpAuthorizedCase&) const = default;
};

// The answer of `test_mcp_server`.
struct McpSelfCheckReport {
  bool ok = false;
  std::string protocol_version;
  std::string server_name;
  std::string server_version;
  std::uint64_t tools_count = 0;
  std::vector<std::string> tool_names;
  std::vector<McpAuthorizedCase> authorized_cases;
  std::uint64_t total_cases_in_db = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;
};

// The request script: initialize, the initialized notification, tools/list
// and tools/call of list_cases, one line each (377 bytes, no carriage return).
extern const std::string_view kSelfCheckScript;

// How long the check waits for the server before it kills the server's group:
// a server that never exits must not hold a worker thread for ever.
inline constexpr std::chrono::milliseconds kSelfCheckTimeLimit{60000};

// Returns "等待 MCP 自检进程失败: 超过 {seconds} 秒未退出".
std::string self_check_timeout_text(std::chrono::milliseconds limit);

// Returns what the server's standard output says: the protocol version, the
// server's name and version, the tool names and the exposed cases, with `ok`
// true and no error; or the failure text of the first answer carrying
// `error`, or of a handshake without a server name or a named tool. Lines that
// are not JSON, and answers of other ids, are skipped.
[[nodiscard]] Result<McpSelfCheckReport> read_self_check_output(std::string_view stdout_bytes);

// Runs the check against `launch`, counting the cases of its database
// itself; never fails (a failure is `ok` false with `error` set).
McpSelfCheckReport run_mcp_self_check(const McpServerLaunch& launch,
                                      std::chrono::milliseconds limit = kSelfCheckTimeLimit);
// The same with the state's launch.
McpSelfCheckReport run_mcp_self_check(const state::AppState& state);

}  // namespace km::mcp

template <>
struct km::args::RecordTraits<km::mcp::McpAuthorizedCase> {
  static const RecordSpec<km::mcp::McpAuthorizedCase>& spec();
};
template <>
struct km::args::RecordTraits<km::mcp::McpSelfCheckReport> {
  static const RecordSpec<km::mcp::McpSelfCheckReport>& spec();
};
