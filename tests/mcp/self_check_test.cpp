// The MCP self-check: reading the server's answers (the edge cases of a
// server that answers oddly), running it against stand-in servers that fail
// in each way, and `test_mcp_server` end to end with our own server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "km_version.h"
#include "lib/router/built_neighbours.h"
#include "mcp/mcp_self_check.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/runtime_core.h"
#include "test_support/temp_dir.h"
#include "util/json.h"

namespace km::mcp {
namespace {

namespace fs = std::filesystem;

// Checks the MCP self-check on three levels. The canned answers go straight into
// read_self_check_output as text, then come out of short Python scripts that run_mcp_self_check
// starts from a temporary vault, and last the test_mcp_server command runs through the router with
// a real database. The same two canned answers serve the first two levels, so reading and process
// handling are held to one form of reply. Reports are turned into compact JSON, so that a table
// row can compare a whole result as one string and a failure can show the report.
std::string report_text(const McpSelfCheckReport& r) { return dump_compact(args::write_record(r)); }

// The gathered part of a report (what read_self_check_output decides), or
// "error: …".
std::string read_text(std::string_view out) {
  // One string carries both outcomes, so a single table can hold good and bad output. The "error:
  // " prefix keeps a failure from being taken for a report.
  auto r = read_self_check_output(out);
  if (!r) return "error: " + r.error().text;
  // OrderedJson keeps its members in the order given here, and the expected strings are compared
  // as text. Moving a member here means moving it in ok_prefix too.
  return dump_compact(OrderedJson{{"protocol_version", r->protocol_version},
                                  {"server", r->server_name + "/" + r->server_version},
                                  {"tools", r->tool_names},
                                  {"cases", args::write_value(r->authorized_cases)}});
}

// The reader ties an answer to its question by id: 1 carries serverInfo, 2 the tools and 3 the
// cases.
constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","serverInfo":{"name":"s","version":"1"}}})";
constexpr const char* kTools = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a"},{"name":"b"}]}})";

// The text member holds JSON as a string, so it is encoded twice: dump_compact turns {"x":1} into
// "{\"x\":1}", quotes included. The tail closes the content item, its array, the result and the
// message.
std::string cases_answer(std::string_view text_json) {
  return std::string(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":)") +
         dump_compact(Json(std::string(text_json))) + "}]}}";
}

TEST(McpSelfCheckScript, IsTheFourLinesOf377Bytes) {
  // Pins the exact bytes of the script. An edit that changes its length, or a checkout that turns
  // its line feeds into CRLF, fails here or on the two lines below.
  EXPECT_EQ(kSelfCheckScript.size(), 377u);
  EXPECT_EQ(std::count(kSelfCheckScript.begin(), kSelfCheckScript.end(), '\n'), 4);
  EXPECT_EQ(kSelfCheckScript.find('\r'), std::string_view::npos);
  // Ties the default limit to the wording: the constant must come out as 60 whole seconds.
  EXPECT_EQ(self_check_timeout_text(kSelfCheckTimeLimit), "等待 MCP 自检进程失败: 超过 60 秒未退出");
}

TEST(McpSelfCheckOutput, ReadsEachAnswerByItsId) {
  // Left open after "cases": on purpose. Each row that uses it adds an array and the closing
  // brace.
  const std::string ok_prefix = R"({"protocol_version":"2025-03-26","server":"s/1","tools":["a","b"],"cases":)";
  // Used as input and as expected output alike, so its members stand in the order in which the
  // report writes them.
  const std::string one_case =
      R"([{"id":"c1","name":"甲","doc_count":2,"page_count":5,"mcp_redact":true,"redaction_rules_count":3,)"
      R"("redaction_status":"active"}])";
  struct Case {
    const char* name;
    std::string out;
    std::string expected;
  };
  // Two numbers here sit on integer limits. The id 18446744073709551617 is 2^64 + 1, which would
  // wrap to 1 in 64 bits; 9223372036854775808 is 2^63, one past the largest signed 64-bit value,
  // and reads as 0. In the lenient row the number 1 counts as true but the string "true" does not,
  // 1.5 falls back to 0 while -3 is kept, and the entry 7, no object at all, still yields a case
  // of defaults.
  const Case cases[] = {
      {"no output", "", "error: MCP 握手未返回完整的 serverInfo 或 tools 列表"},
      {"answers in any order, CRLF and blank lines",
       std::string(kTools) + "\r\n\r\n" + cases_answer(R"({"cases":)" + one_case + "}") + "\n" + kInit + "\n",
       ok_prefix + one_case + "}"},
      {"log text and objects without error or result are skipped",
       std::string("starting up\n{\"level\":\"info\"}\n") + kInit + "\n" + kTools + "\n", ok_prefix + "[]}"},
      {"tools without a text name only",
       std::string(kInit) + "\n" + R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":7},{}]}})",
       "error: MCP 握手未返回完整的 serverInfo 或 tools 列表"},
      {"no protocol version still passes",
       std::string(R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"s","version":"1"}}})") + "\n" + kTools,
       R"({"protocol_version":"","server":"s/1","tools":["a","b"],"cases":[]})"},
      {"an error member, even null, ends the check",
       std::string(kInit) + "\n" + R"({"jsonrpc":"2.0","id":9,"error":null})" + "\n" + kTools,
       "error: MCP JSON-RPC 返回错误: null"},
      {"an error object is quoted compactly",
       std::string(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"无"}})"),
       R"(error: MCP JSON-RPC 返回错误: {"code":-32601,"message":"无"})"},
      {"ids that are no fitting integer do not count",
       std::string(R"({"jsonrpc":"2.0","id":1.0,"result":{"serverInfo":{"name":"x","version":"1"}}})") + "\n" +
           R"({"jsonrpc":"2.0","id":"2","result":{"tools":[{"name":"z"}]}})" + "\n" +
           R"({"jsonrpc":"2.0","id":18446744073709551617,"result":{"tools":[{"name":"z"}]}})" + "\n" + kInit +
           "\n" + kTools,
       ok_prefix + "[]}"},
      {"a list_cases text that is not JSON or has no cases array",
       std::string(kInit) + "\n" + kTools + "\n" + cases_answer("not json") + "\n" + cases_answer(R"({"x":1})"),
       ok_prefix + "[]}"},
      {"case members read leniently",
       std::string(kInit) + "\n" + kTools + "\n" +
           cases_answer(R"({"cases":[{"id":"c1","mcp_redact":1,"doc_count":1.5,"page_count":-3},)"
                        R"({"id":2,"mcp_redact":"true","redaction_rules_count":9223372036854775808},7]})"),
       ok_prefix +
           R"([{"id":"c1","name":"","doc_count":0,"page_count":-3,"mcp_redact":true,"redaction_rules_count":0,)"
           R"("redaction_status":"off"},{"id":"","name":"","doc_count":0,"page_count":0,"mcp_redact":false,)"
           R"("redaction_rules_count":0,"redaction_status":"off"},{"id":"","name":"","doc_count":0,"page_count":0,)"
           R"("mcp_redact":false,"redaction_rules_count":0,"redaction_status":"off"}]})"},
      {"invalid UTF-8 is replaced, not fatal",
       std::string(kInit) + "\n\xff\xfe\n" + kTools, ok_prefix + "[]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text(c.out), c.expected);
  }
}

// A vault whose core/mcp_server.py is a stand-in script run by the system's
// Python, and the launch of it.
struct FakeServer {
  // Must stay above vault: members are initialised in the order they are declared, and vault is
  // built from tmp.path().
  test::TempDir tmp;
  fs::path vault = tmp.path() / "vault";

  // The script is written before the paths are located, since only a path that exists is made
  // canonical. The database is not created, so its path goes to the server as given.
  McpServerLaunch launch(std::string_view script_body) {
    test::write_file(vault / "core" / "mcp_server.py", script_body);
    return locate_mcp_server_script(vault, "/usr/bin/python3", vault / "out" / "vault" / "kestrelmound.db");
  }
};

TEST(McpSelfCheckRun, ReportsEachWayAServerFails) {
  // Builds Python source from JSON: the quoted, escaped string that dump_compact gives is a valid
  // Python string literal as well. The script reads its input to the end before it answers, so it
  // also shows that the check closes the server's input.
  const std::string answers = std::string("import sys\nsys.stdin.read()\nprint(") +
                              dump_compact(Json(std::string(kInit))) + ")\nprint(" +
                              dump_compact(Json(std::string(kTools))) + ")\n";
  struct Case {
    const char* name;
    std::string script;  // empty: no script at all
    std::string expected_error;  // a prefix; empty for success
  };
  // Expected errors are prefixes, because the interpreter's message for a missing script goes on
  // with a path that differs on each run. Signal 9 is reported as code -9, and the stderr text "
  // boom\n" as "boom".
  const Case cases[] = {
      {"a server that answers", answers, ""},
      {"a missing script: the interpreter's own exit", "", "MCP 服务异常退出 (code=2): /usr/bin/python3: can't open file"},
      {"a non-zero exit shows trimmed stderr", "import sys\nsys.stderr.write('  boom\\n')\nsys.exit(3)\n",
       "MCP 服务异常退出 (code=3): boom"},
      {"a death by signal shows its negative number", "import os\nos.kill(os.getpid(), 9)\n",
       "MCP 服务异常退出 (code=-9): "},
      // The server closes its input before the script is written: the write
      // may fail, but the exit is what says why.
      {"the exit status wins over a failed write", "import os, sys\nos.close(0)\nsys.stderr.write('no input')\nsys.exit(4)\n",
       "MCP 服务异常退出 (code=4): no input"},
      {"an answer with error", "import sys\nsys.stdin.read()\nprint('{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1}}')\n",
       R"(MCP JSON-RPC 返回错误: {"code":1})"},
      {"exit 0 without output", "import sys\nsys.stdin.read()\n", "MCP 握手未返回完整的 serverInfo 或 tools 列表"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault for each row, so no script is left over from the row before.
    FakeServer f;
    McpServerLaunch launch = f.launch(c.script);
    // launch() has written an empty file, which Python would run and leave with exit 0. Removing
    // it is what makes the interpreter itself fail with code 2.
    if (c.script.empty()) fs::remove(f.vault / "core" / "mcp_server.py");
    McpSelfCheckReport r = run_mcp_self_check(launch);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(r.ok) << report_text(r);
      EXPECT_EQ(r.tool_names, (std::vector<std::string>{"a", "b"}));
      continue;
    }
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(r.error.has_value()) << report_text(r);
    EXPECT_TRUE(r.error->starts_with(c.expected_error)) << *r.error;
    // A failed report drops everything gathered.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.server_name, "");
    EXPECT_EQ(r.tools_count, 0u);
    EXPECT_TRUE(r.tool_names.empty());
  }
}

TEST(McpSelfCheckRun, AServerThatNeverExitsIsKilledAtTheLimit) {
  FakeServer f;
  auto launch = f.launch("import time\ntime.sleep(3600)\n");
  // The short limit replaces the default of 60 seconds. It is given in milliseconds but reported
  // in whole seconds: 1000 becomes 1.
  auto r = run_mcp_self_check(launch, std::chrono::milliseconds(1000));
  EXPECT_EQ(r.error.value_or(""), "等待 MCP 自检进程失败: 超过 1 秒未退出");
}

TEST(McpSelfCheckRun, AMissingInterpreterCannotStart) {
  FakeServer f;
  auto launch = f.launch("");
  // Replaced after the launch is built, with a path in the fresh temporary directory that nothing
  // creates. The empty script is never reached.
  launch.command = (f.tmp.path() / "no-python").string();
  auto r = run_mcp_self_check(launch);
  EXPECT_TRUE(r.error.value_or("").starts_with("无法启动 MCP 进程: ")) << report_text(r);
}

TEST(McpSelfCheckRun, StartsTheServerAsAiClientsDo) {
  // The stand-in names what it was given in its server name.
  FakeServer f;
  // Both answers are needed although only the name is checked: without a tools list the check
  // would fail and drop the server name. sys.argv[1:] leaves out the script's own path.
  auto launch = f.launch(
      "import json, os, sys\n"
      "sys.stdin.read()\n"
      "seen = '|'.join([os.environ.get('PYTHONUTF8', ''), os.environ.get('PYTHONIOENCODING', ''), os.getcwd()]"
      " + sys.argv[1:])\n"
      "print(json.dumps({'id': 1, 'result': {'serverInfo': {'name': seen, 'version': 'v'}}}))\n"
      "print(json.dumps({'id': 2, 'result': {'tools': [{'name': 't'}]}}))\n");
  auto r = run_mcp_self_check(launch);
  // getcwd gives the directory with its links resolved, so the expected value is canonical too.
  // The database path below keeps f.vault as given, since that file does not exist.
  const std::string vault = fs::canonical(f.vault).string();
  EXPECT_EQ(r.server_name, "1|utf-8|" + vault + "|--db|" + f.vault.string() + "/out/vault/kestrelmound.db")
      << report_text(r);
}

// ---------------------------------------------------------------------------
// test_mcp_server through the router, with our own server script

TEST(TestMcpServerCommand, ReportsOurServerAndTheCasesItExposes) {
  test::AppHarness h;
  // Comes first, because the interpreter path is set through h.state and the router's neighbours
  // are built from it.
  h.build_state();
  test::install_runtime_core(h.vault);
  h.state->python_path = test::runtime_python();
  lib::RouterConfig config;
  config.neighbours = lib::built_neighbours(h.state);
  h.route(std::move(config));

  const fs::path db_path = state::get_db_path(*h.state);
  ASSERT_TRUE(db::ensure_db_initialized(db_path, h.vault));
  // Nothing switches this case on: a new byok case is expected to be exposed from the start.
  auto open = db::create_case(db_path, {.name = "开放案", .security_level = "byok"});
  auto closed = db::create_case(db_path, {.name = "关闭案", .security_level = "byok"});
  auto local = db::create_case(db_path, {.name = "本地案", .security_level = "local_only"});
  ASSERT_TRUE(open && closed && local);
  ASSERT_TRUE(db::set_case_mcp_enabled(db_path, closed->id, false));
  // A local-only case is never exposed, even with its switch set by hand.
  {
    // Plain SQL goes around set_case_mcp_enabled, to give the row a state in which only the
    // security level can hold the case back. The block ends the connection before the command
    // starts a server on the same database.
    auto conn = db::open_db(db_path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("UPDATE cases SET mcp_enabled = 1 WHERE id = ?1", local->id));
  }

  auto answer = h.call("test_mcp_server");
  ASSERT_TRUE(answer) << answer.error().text;
  const OrderedJson& r = *answer;
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["protocol_version"], "2025-03-26");
  EXPECT_EQ(r["server_name"], "kestrelmound");
  EXPECT_EQ(r["server_version"], std::string(km::kVersion));
  EXPECT_EQ(r["tool_names"].dump(), R"(["list_cases","list_documents","search_case","read_page"])");
  EXPECT_EQ(r["tools_count"], 4);
  // Counts the closed and the local-only case too, while authorized_cases holds just the open one.
  EXPECT_EQ(r["total_cases_in_db"], 3);
  EXPECT_EQ(r["authorized_cases"].dump(),
            OrderedJson::array({OrderedJson{{"id", open->id}, {"name", "开放案"}, {"doc_count", 0}, {"page_count", 0},
                                            {"mcp_redact", false}, {"redaction_rules_count", 0},
                                            {"redaction_status", "off"}}})
                .dump());
  // Pins the members and their order. elapsed_ms differs from run to run, so only its presence is
  // checked, and error must be there even when it is null.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "protocol_version", "server_name", "server_version", "tools_count",
                                            "tool_names", "authorized_cases", "total_cases_in_db", "elapsed_ms",
                                            "error"}));
}

}  // namespace
}  // namespace km::mcp
