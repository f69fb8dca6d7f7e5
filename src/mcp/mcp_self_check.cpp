// The MCP self-check: the script, the run of the server and the reading of
// its answers.
#include "mcp/mcp_self_check.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "db/cases/cases.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "util/json.h"
#include "util/text.h"

namespace km::mcp {

using args::field;
using args::RecordSpec;

// Feeds a fixed JSON-RPC script to the server on standard input and turns the collected output
// into a report. The run counts the database's cases, starts the process and sorts out process
// failures before the output is parsed line by line. Results are matched to requests by the ids 1,
// 2 and 3 written in this script, so the script and read_answer must change together. One report
// is filled across the lines, and it counts as ok only after the closing check finds a server name
// and a tool.
const std::string_view kSelfCheckScript =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\","
    "\"capabilities\":{},\"clientInfo\":{\"name\":\"kestrelmound-selfcheck\",\"version\":\"1.0\"}}}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\",\"params\":{}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"list_cases\",\"arguments\":{}}}\n";

namespace {

constexpr const char* kHandshakeIncompleteText = "MCP 握手未返回完整的 serverInfo 或 tools 列表";

// A JSON number without fraction or exponent inside the signed 64-bit range.
std::optional<std::int64_t> fitting_integer(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // The JSON library keeps a parsed non-negative number as unsigned, so 5 takes this branch and -5
  // the one below. 9223372036854775808, one past the signed maximum, gives nothing instead of
  // wrapping to a negative count.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  return v.get<std::int64_t>();
}

// A value that is no object, a missing key and a member that is not text all give nullopt, so the
// caller picks the fallback. A present but empty string is returned as it is, not replaced by that
// fallback.
std::optional<std::string> member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t member_integer(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  return fitting_integer(*it).value_or(0);
}

McpAuthorizedCase read_case(const Json& v) {
  McpAuthorizedCase c;
  // An array element that is no object still becomes a case with default members, so the list
  // keeps one entry per element.
  if (!v.is_object()) return c;
  c.id = member_text(v, "id").value_or("");
  c.name = member_text(v, "name").value_or("");
  c.doc_count = member_integer(v, "doc_count");
  c.page_count = member_integer(v, "page_count");
  if (auto it = v.find("mcp_redact"); it != v.end()) {
    // Takes true or the integer 1 as on. 2, "1" and null read as off, because an empty optional
    // never equals 1.
    c.mcp_redact = it->is_boolean() ? it->get<bool>() : fitting_integer(*it) == 1;
  }
  c.redaction_rules_count = member_integer(v, "redaction_rules_count");
  c.redaction_status = member_text(v, "redaction_status").value_or("off");
  return c;
}

// The case list is JSON inside JSON: the first content item's text is parsed again to reach its
// "cases" array. A layer that is missing or of the wrong type ends the reading with the report
// unchanged, so a bad answer here does not fail the check.
void read_list_cases_answer(const Json& result, McpSelfCheckReport& report) {
  auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->empty()) return;
  auto text = member_text(content->front(), "text");
  if (!text) return;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return;
  auto cases = doc->find("cases");
  if (cases == doc->end() || !cases->is_array()) return;
  for (const auto& c : *cases) report.authorized_cases.push_back(read_case(c));
}

void read_answer(std::int64_t id, const Json& result, McpSelfCheckReport& report) {
  if (!result.is_object()) {
    // A result that is no object has no members: the handshake's version
    // reads as unknown, the other answers change nothing.
    if (id == 1) report.protocol_version.clear();
    return;
  }
  if (id == 1) {
    report.protocol_version = member_text(result, "protocolVersion").value_or("");
    if (auto info = result.find("serverInfo"); info != result.end()) {
      report.server_name = member_text(*info, "name").value_or("");
      report.server_version = member_text(*info, "version").value_or("");
    }
  } else if (id == 2) {
    auto tools = result.find("tools");
    if (tools == result.end() || !tools->is_array()) return;
    // Cleared only once an array is in hand: a second tools answer replaces the names, while a
    // malformed one leaves the earlier names standing.
    report.tool_names.clear();
    for (const auto& t : *tools) {
      if (auto name = member_text(t, "name")) report.tool_names.push_back(*name);
    }
  } else if (id == 3) {
    read_list_cases_answer(result, report);
  }
}

// Starts from a fresh report, so names or cases parsed before the failure never appear beside the
// error text.
McpSelfCheckReport failed_report(std::string text, std::uint64_t total_cases, std::uint64_t elapsed_ms) {
  McpSelfCheckReport r;
  r.ok = false;
  r.error = std::move(text);
  r.total_cases_in_db = total_cases;
  r.elapsed_ms = elapsed_ms;
  return r;
}

// The case count of the database, 0 when it cannot be read. A database file
// that does not exist is not created for the count.
std::uint64_t count_cases(const std::string& db_path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(db_path), ec)) return 0;
  auto cases = db::list_cases(std::filesystem::path(db_path));
  return cases ? cases->size() : 0;
}

}  // namespace

std::string self_check_timeout_text(std::chrono::milliseconds limit) {
  // Whole seconds, rounded down: 60000 ms gives 60, 1500 ms gives 1.
  return fmt::format("等待 MCP 自检进程失败: 超过 {} 秒未退出", limit.count() / 1000);
}

Result<McpSelfCheckReport> read_self_check_output(std::string_view stdout_bytes) {
  // The line views below point into this copy, so it must outlive the loop.
  const std::string out = text::to_valid_utf8(stdout_bytes);
  McpSelfCheckReport report;
  std::size_t pos = 0;
  // The bound includes the end itself. "ab\n" has size 3, so a last pass at 3 sees an empty line
  // and skips it; a last line without a newline ends at the size, and the next position is past
  // it.
  while (pos <= out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    auto msg = parse_json(line);
    if (!msg || !msg->is_object()) continue;
    // Tested before the id, so an error reply whose id is null, as JSON-RPC uses for a request it
    // could not parse, still ends the check.
    if (auto err = msg->find("error"); err != msg->end()) {
      return fail(fmt::format("MCP JSON-RPC 返回错误: {}", dump_compact(*err)));
    }
    auto id_it = msg->find("id");
    auto result = msg->find("result");
    if (id_it == msg->end() || result == msg->end()) continue;
    auto id = fitting_integer(*id_it);
    if (!id) continue;
    read_answer(*id, *result, report);
  }
  // The exposed cases are not required: a server that lists none still passes.
  if (report.server_name.empty() || report.tool_names.empty()) return fail(kHandshakeIncompleteText);
  report.ok = true;
  report.tools_count = report.tool_names.size();
  report.error = std::nullopt;
  return report;
}

McpSelfCheckReport run_mcp_self_check(const McpServerLaunch& launch, std::chrono::milliseconds limit) {
  // A steady clock keeps the duration right when the system time is changed. The time covers the
  // case count as well as the server's run.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  // Counted before the launch, so that failed reports carry the number too.
  const std::uint64_t total_cases = count_cases(launch.db_path);

  platform::RunOptions options;
  options.stdin_document = std::string(kSelfCheckScript);
  options.timeout = limit;
  auto run = platform::run_steps(mcp_server_command(launch), options);
  if (!run) {
    const auto& e = run.error();
    // The frame is chosen at run time, which is why the format call needs fmt::runtime; both
    // frames must keep exactly one placeholder.
    const char* frame = e.step == platform::RunStep::kWait ? "等待 MCP 自检进程失败: {}" : "无法启动 MCP 进程: {}";
    return failed_report(fmt::format(fmt::runtime(frame), e.text), total_cases, elapsed());
  }
  // The order matters: a server that died early also broke the write of the
  // script, and its exit text is what tells the user why.
  if (run->timed_out) return failed_report(self_check_timeout_text(limit), total_cases, elapsed());
  if (!run->status.success()) {
    return failed_report(fmt::format("MCP 服务异常退出 (code={}): {}", run->status.signed_code(),
                                     text::trim(text::to_valid_utf8(run->stderr_text))),
                         total_cases, elapsed());
  }
  // Reached only after a successful exit: a server that quits with code 0 before taking the whole
  // script fails here, whatever it printed.
  if (run->stdin_incomplete) {
    return failed_report("写入 MCP stdin 失败: 子进程已关闭标准输入", total_cases, elapsed());
  }
  auto report = read_self_check_output(run->stdout_text);
  if (!report) return failed_report(report.error().text, total_cases, elapsed());
  // The parser knows only the output, so the count and the time are added after it succeeds.
  report->total_cases_in_db = total_cases;
  report->elapsed_ms = elapsed();
  return std::move(*report);
}

// Uses the default limit, so the calling thread can be held for about a minute.
McpSelfCheckReport run_mcp_self_check(const state::AppState& state) {
  return run_mcp_self_check(locate_mcp_server_script(state));
}

}  // namespace km::mcp

const km::args::RecordSpec<km::mcp::McpAuthorizedCase>& km::args::RecordTraits<km::mcp::McpAuthorizedCase>::spec() {
  using km::mcp::McpAuthorizedCase;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this first initialisation safe across threads.
  static const RecordSpec<McpAuthorizedCase> s("McpAuthorizedCase", {
      field("id", &McpAuthorizedCase::id),
      field("name", &McpAuthorizedCase::name),
      field("doc_count", &McpAuthorizedCase::doc_count),
      field("page_count", &McpAuthorizedCase::page_count),
      field("mcp_redact", &McpAuthorizedCase::mcp_redact),
      field("redaction_rules_count", &McpAuthorizedCase::redaction_rules_count),
      field("redaction_status", &McpAuthorizedCase::redaction_status),
  });
  return s;
}

const km::args::RecordSpec<km::mcp::McpSelfCheckReport>& km::args::RecordTraits<km::mcp::McpSelfCheckReport>::spec() {
  using km::mcp::McpSelfCheckReport;
  static const RecordSpec<McpSelfCheckReport> s("McpSelfCheckReport", {
      field("ok", &McpSelfCheckReport::ok),
      field("protocol_version", &McpSelfCheckReport::protocol_version),
      field("server_name", &McpSelfCheckReport::server_name),
      field("server_version", &McpSelfCheckReport::server_version),
      field("tools_count", &McpSelfCheckReport::tools_count),
      field("tool_names", &McpSelfCheckReport::tool_names),
      field("authorized_cases", &McpSelfCheckReport::authorized_cases),
      field("total_cases_in_db", &McpSelfCheckReport::total_cases_in_db),
      field("elapsed_ms", &McpSelfCheckReport::elapsed_ms),
      field("error", &McpSelfCheckReport::error),
  });
  return s;
}
