// The case-job commands through the router against a recording interpreter:
// the exact command line, standard input and environment of each job, every
// failure text of their tables, and the analysis start's checks in the order
// the user meets them (action, case, routing, worker thread).
#include "lib/jobs/case_job_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "lib/jobs/analysis_service.h"
#include "lib/jobs/job_requests.h"
#include "lib/router/neighbours.h"
#include "state/app_state.h"
#include "state/compute_routing.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/job_fakes.h"
#include "test_support/recording_interpreter.h"
#include "test_support/wait.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;
using km::test::write_file;

// Each test gets its own harness, database and call log. A test first sets up the interpreter with
// fake() or its own script, sends a command through the router with h.answer or h.call, and then
// compares the text of calls.log with what record() builds. Analysis is the one job here that runs
// on a worker thread, so its tests wait for an event before they read the log or end.
struct CaseJobs : ::testing::Test {
  km::test::AppHarness h;
  fs::path log;
  // Used for every analysis worker. A test may assign another starter after SetUp, because the
  // service looks this member up at each start.
  sidecar::ThreadStarter starter = sidecar::start_detached_thread;

  // The order matters: the analysis service is built from h.state, so the state must exist first,
  // and the service must be in the config before h.route takes the config over.
  void SetUp() override {
    // Built as the program builds it, so the default compute profiles route.
    h.build_state();
    h.copy_schema();
    log = h.tmp.path() / "calls.log";
    RouterConfig config;
    // Captures the fixture and not a copy of `starter`; with a copy, the replacement made in
    // AnalysisWhoseWorkerCannotStartIsUnregistered would have no effect.
    config.neighbours.analysis = make_analysis_service(h.state, [this](std::function<void()> body) {
      return starter(std::move(body));
    });
    h.route(std::move(config));
  }

  // The interpreter prints `out` on standard output and `err` on standard
  // error and exits with `code`, after recording its run.
  void fake(const std::string& out, const std::string& err = "", int code = 0) {
    // The table tests call this once for each row and expect the log to hold a single run, so they
    // rely on the log starting afresh here.
    km::test::fake_interpreter_output(h, log, out, err, code);
  }

  void add_case(const std::string& id, const std::string& level) { km::test::add_case_row(h, id, level); }

  // The leading arguments every core.cli job gets, then `rest`, then the
  // environment lines with `pythonpath` and the input line.
  std::string record(const std::string& rest, const std::string& stdin_line,
                     const std::string& pythonpath = "<unset>") const {
    // The default "<unset>" stands for a child started without PYTHONPATH. Only the profile job,
    // with its refresh, is expected to get one, and its callers pass the vault's path.
    return km::test::core_cli_run_record(h, rest, stdin_line, pythonpath);
  }
};

TEST_F(CaseJobs, CommandLinesStandardInputAndEnvironment) {
  struct Row {
    const char* command;
    const char* args;
    std::string rest;
    std::string stdin_line;
    // True when the child must see PYTHONPATH set to the vault, false when the record must say
    // "<unset>".
    bool pythonpath;
  };
  // The rows fix what is trimmed and what is passed on as typed. The case id " c1 " and the folder
  // " /卷宗 " keep their spaces, while the language " en " becomes "en" and a blank one drops --lang
  // altogether. A false write_report adds no flag, the audit's case_id does not reach the command
  // line, and missing table rows are sent as null.
  const Row rows[] = {
      {"get_case_profile", R"({"caseId":" c1 "})", "arg case-profile\narg --case-id\narg  c1 \n", "stdin null []", true},
      {"lint_deliverable", R"({"caseId":"c1","docKind":"起诉状","contentMarkdown":"# 标题\n正文"})",
       "arg deliverable-lint\narg --case-id\narg c1\narg --config-stdin\n",
       "stdin pipe [{\"content_markdown\":\"# 标题\\n正文\",\"doc_kind\":\"起诉状\",\"table_rows\":null}]", false},
      {"lint_deliverable", R"({"caseId":"c1","docKind":"k","contentMarkdown":"","tableRows":[{"b":1,"a":2}]})",
       "arg deliverable-lint\narg --case-id\narg c1\narg --config-stdin\n",
       "stdin pipe [{\"content_markdown\":\"\",\"doc_kind\":\"k\",\"table_rows\":[{\"a\":2,\"b\":1}]}]", false},
      {"audit_case_folder", R"({"req":{"target_dir":" /卷宗 ","case_id":"c1","lang":"  ","write_report":false}})",
       "arg filing-audit\narg --target-dir\narg  /卷宗 \n", "stdin null []", false},
      {"audit_case_folder", R"({"req":{"target_dir":"/d","lang":" en ","write_report":true}})",
       "arg filing-audit\narg --target-dir\narg /d\narg --lang\narg en\narg --write-report\n", "stdin null []", false},
      // Written with its keys in byte order; an empty wrong text is the tool's to refuse.
      {"correct_case_term", R"({"req":{"case_id":"c1","wrong_text":"","correct_text":"张三 "}})",
       "arg correct-term\narg --case-id\narg c1\n", "stdin pipe [{\"correct_text\":\"张三 \",\"wrong_text\":\"\"}]",
       false},
      {"export_case_report",
       R"({"req":{"case_id":"c1","report":"timeline","format":"md","output_path":" /o/时间线.md"}})",
       "arg export\narg --case-id\narg c1\narg --report\narg timeline\narg --format\narg md\narg --output\narg  "
       "/o/时间线.md\n",
       "stdin null []", false},
  };
  for (const auto& row : rows) {
    // One output serves all the commands: it has the fields of the export's record, and the other
    // jobs accept any JSON value. Only the absence of an error is checked here; the answers have
    // their own test.
    fake(R"({"case_id":"c1","report":"r","format":"f","output_path":"/o","size_bytes":1,"section_count":2,"row_count":3})");
    EXPECT_FALSE(h.answer(row.command, row.args).starts_with("error: ")) << row.args;
    // The whole log is compared, so an additional run fails the row just as a wrong argument does.
    // The profile row therefore also shows that no refresh runs when the case has no document.
    EXPECT_EQ(read_file(log), record(row.rest, row.stdin_line, row.pythonpath ? h.vault.string() : "<unset>"))
        << row.args;
  }
}

TEST_F(CaseJobs, TheProfileIsReadAfterThePartyRefreshWhateverItDid) {
  add_case("c_docs", "byok");
  {
    // The document is what makes the profile command start a refresh. The block lets go of this
    // connection before the command runs.
    auto c = db::open_db(state::get_db_path(*h.state));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) "
                        "VALUES ('r1', 'c_docs', 'a.pdf', 'a.pdf', '');"
                        "INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES ('d1', 'c_docs', 'r1', 't')"));
  }
  // The refresh fails; the profile is still read and answered. The document
  // was never read, so the refresh is the whole rules extraction.
  const fs::path script = h.tmp.path() / "python";
  // The pattern is matched against all arguments joined together, database path included, so
  // neither that path nor the case id may contain "extract". The refresh matches and exits with 1;
  // the profile run does not match and prints the answer.
  km::test::write_recording_interpreter(
      script, log, "case \"$*\" in *extract*) echo 'boom' >&2; exit 1;; esac\necho '{\"profile\":{}}'");
  h.state->python_path = script;
  EXPECT_EQ(h.answer("get_case_profile", R"({"caseId":"c_docs"})"), R"({"profile":{}})");
  const std::string db = state::get_db_path(*h.state).string();
  // The refresh is spelled out in full, which shows the layout of one logged run: arguments,
  // working folder, environment, standard input and a closing "--". The profile's run must follow
  // it, and both get the vault as PYTHONPATH.
  EXPECT_EQ(read_file(log),
            "arg -m\narg core.cli\narg --db\narg " + db +
                "\narg extract\narg --case-id\narg c_docs\narg --mode\narg rules\ncwd " +
                h.vault.string() + "\nPYTHONUTF8=1 PYTHONIOENCODING=utf-8 PYTHONPATH=" + h.vault.string() +
                "\nstdin null []\n--\n" +
                record("arg case-profile\narg --case-id\narg c_docs\n", "stdin null []", h.vault.string()));
}

TEST_F(CaseJobs, AnswersPassTheValueThroughAndTheExportIsItsRecord) {
  // Blank space around the value is accepted, and the answer is written compactly with its keys
  // sorted, so "z" before "a" comes back as "a" before "z".
  fake("\n  [3, {\"z\":1,\"a\":null}]  \n\n");
  EXPECT_EQ(h.answer("get_case_profile", R"({"caseId":"c1"})"), R"([3,{"a":null,"z":1}])");
  EXPECT_EQ(h.answer("audit_case_folder", R"({"req":{"target_dir":"/d"}})"), R"([3,{"a":null,"z":1}])");
  // A bare number is a whole JSON value too, so these jobs must not insist on an object.
  fake("42");
  EXPECT_EQ(h.answer("correct_case_term", R"({"req":{"case_id":"c","wrong_text":"a","correct_text":"b"}})"), "42");
  EXPECT_EQ(h.answer("lint_deliverable", R"({"caseId":"c","docKind":"k","contentMarkdown":"m"})"), "42");
  // Keys the record does not name are dropped, the rest written in its order.
  fake(R"({"row_count":3,"extra":{"x":[1]},"section_count":2,"size_bytes":1024,"output_path":"/o/a.md",)"
       R"("format":"md","report":"timeline","case_id":"c1"})");
  // The output lists the fields in reverse, from row_count to case_id, so this order can only come
  // from the record itself.
  EXPECT_EQ(h.answer("export_case_report",
                     R"({"req":{"case_id":"c1","report":"timeline","format":"md","output_path":"/o/a.md"}})"),
            R"({"case_id":"c1","report":"timeline","format":"md","output_path":"/o/a.md","size_bytes":1024,)"
            R"("section_count":2,"row_count":3})");
}

TEST_F(CaseJobs, FailureTexts) {
  const std::string profile = R"({"caseId":"c1"})";
  const std::string lint = R"({"caseId":"c1","docKind":"k","contentMarkdown":"m"})";
  const std::string audit = R"({"req":{"target_dir":"/d"}})";
  const std::string correct = R"({"req":{"case_id":"c","wrong_text":"a","correct_text":"b"}})";
  const std::string exported = R"({"req":{"case_id":"c","report":"r","format":"md","output_path":"/o"}})";
  // The parser's own words are not pinned: `head` opens the answer and
  // `tail` ends it (empty `tail`: the answer is exactly `head`).
  struct Row {
    const char* command;
    std::string args;
    const char* out;
    const char* err;
    int code;
    std::string head;
    std::string tail;
  };
  // Ends in a line break so that trimming shows. The profile keeps just the last line,
  // "ValueError: 坏的案件", while the export quotes everything except that final break.
  const std::string traceback = "Traceback (most recent call last):\n  File \"x.py\", line 1, in <module>\n    go()\n"
                                "    ^^^^\nValueError: 坏的案件\n";
  // Rows with a non-zero code fail even where the output is valid JSON such as "{}". The profile
  // recognises a locked database whatever the letter case and although another line follows; the
  // audit passes the same message on, only trimmed. With no error output the profile has a
  // fallback text, while the term correction ends right after its colon.
  const Row rows[] = {
      // A non-zero exit: the profile through child_error_text, the rest the trimmed error output.
      {"get_case_profile", profile, "{}", "", 1, "error: 读取案件档案要素失败: 子进程未返回错误详情", ""},
      {"get_case_profile", profile, "{}", traceback.c_str(), 1, "error: 读取案件档案要素失败: ValueError: 坏的案件", ""},
      {"get_case_profile", profile, "", "sqlite3.OperationalError: Database Is Locked\nmore", 1,
       "error: 读取案件档案要素失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试", ""},
      {"lint_deliverable", lint, "{}", "  坏 \n", 2, "error: 格式规范体检失败: 坏", ""},
      {"audit_case_folder", audit, "{}", " database is locked ", 2, "error: 案卷体检失败: database is locked", ""},
      {"correct_case_term", correct, "{}", "", 1, "error: 执行全局纠错失败: ", ""},
      {"export_case_report", exported, "[]", traceback.c_str(), 1,
       "error: 导出失败: " + traceback.substr(0, traceback.size() - 1), ""},
      // Output that is not one JSON value; the output quoted untrimmed where the text says so.
      {"get_case_profile", profile, "log\n{}\n", "", 0, "error: 解析案件档案要素失败: ", " (log\n{}\n)"},
      {"lint_deliverable", lint, "", "", 0, "error: 格式规范体检失败（JSON 解析失败）: ", ""},
      {"audit_case_folder", audit, "{} x", "", 0, "error: 解析案卷体检结果失败: ", ""},
      {"correct_case_term", correct, " {", "", 0, "error: 解析全局纠错结果失败: ", " ( {)"},
      {"export_case_report", exported, "42\n", "", 0,
       "error: 解析导出结果失败: invalid type: integer `42`, expected struct ExportReportResult at line 1 column 2 "
       "(42\n)",
       ""},
      {"export_case_report", exported, R"({"case_id":"c"})", "", 0, "error: 解析导出结果失败: missing field `report`",
       R"( ({"case_id":"c"}))"},
  };
  for (const auto& row : rows) {
    fake(row.out, row.err, row.code);
    const std::string got = h.answer(row.command, row.args);
    // Every row with code 0 has output its command cannot use, so the code alone tells the two
    // groups apart. Exact equality is applied to the non-zero rows only; for a parse failure an
    // empty tail matches any ending, which leaves the parser's words open.
    const bool parse_failure = row.code == 0;
    if (!parse_failure && row.tail.empty()) {
      EXPECT_EQ(got, row.head) << row.command;
    } else {
      EXPECT_TRUE(got.starts_with(row.head)) << row.command << ": " << got;
      EXPECT_TRUE(got.ends_with(row.tail)) << row.command << ": " << got;
      // The audit's and the lint's parse texts never quote the output.
      const std::string command = row.command;
      if (command == "audit_case_folder" || command == "lint_deliverable") {
        EXPECT_EQ(got.find(std::string("(") + row.out + ")"), std::string::npos) << got;
      }
    }
  }
  // The interpreter cannot be started: each job's start text.
  h.state->python_path = h.tmp.path() / "no-python";
  // Paired by index with `args` below, so both lists must keep the same order. The profile and the
  // lint use the same opening as for a failed run; the other three have a separate text for a
  // failed start.
  const std::pair<const char*, std::string> starts[] = {
      {"get_case_profile", "error: 读取案件档案要素失败: No such file or directory"},
      {"lint_deliverable", "error: 格式规范体检失败: No such file or directory"},
      {"audit_case_folder", "error: 启动案卷体检脚本失败: No such file or directory"},
      {"correct_case_term", "error: 启动全局纠错失败: No such file or directory"},
      {"export_case_report", "error: 启动导出脚本失败: No such file or directory"},
  };
  const std::string args[] = {profile, lint, audit, correct, exported};
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    EXPECT_EQ(h.answer(starts[i].first, args[i]), starts[i].second);
  }
}

TEST_F(CaseJobs, AnalysisStartChecksInOrder) {
  // Prints nothing and exits with 0, which is enough for the rule run at the end to complete.
  fake("");
  add_case("c_local", "local_only");
  add_case("c_byok", "byok");
  // The expected refusal is taken from the routing function itself, so the test follows its
  // wording. If the defaults ever gave this case a route, the assertion would stop the test here.
  const auto routed = state::route_compute_profile(*h.state, "byok", state::kPurposeLlm);
  ASSERT_FALSE(routed) << "the default settings give a byok case no key";
  struct Row {
    const char* req;
    std::string answer;
  };
  // Each request is wrong in one respect only. The first three name an existing case, so the
  // action alone is refused, and it is matched exactly: a capital letter or a trailing space is
  // enough.
  const Row rows[] = {
      {R"({"case_id":"c_local","action":"Extract_rules"})", "error: 不支持的分析动作: Extract_rules"},
      {R"({"case_id":"c_local","action":"extract_rules "})", "error: 不支持的分析动作: extract_rules "},
      {R"({"case_id":"c_local","action":"extract"})", "error: 不支持的分析动作: extract"},
      {R"({"case_id":"nobody","action":"extract_rules"})", "error: 案件不存在: nobody"},
      {R"({"case_id":"c_byok","action":"extract_llm"})", "error: " + routed.error().text},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(h.answer("start_case_analysis", std::string(R"({"req":)") + row.req + "}"), row.answer) << row.req;
  }
  // A refused start leaves no job registered and runs no interpreter; the log file does not exist
  // until a first run writes it.
  EXPECT_EQ(h.state->jobs.size(), 0u);
  EXPECT_FALSE(fs::exists(log));

  // A rule action is never routed: it starts on the byok case as well.
  auto id = h.call("start_case_analysis", R"({"req":{"case_id":"c_byok","action":"analyze_rules"}})");
  ASSERT_TRUE(id) << id.error().text;
  ASSERT_TRUE(id->is_string());
  const std::string job_id = id->get<std::string>();
  EXPECT_EQ(job_id.size(), 14u);
  // Gives the job's first event whose stage is not "running", or an empty string while there is
  // none. A failed job thus ends the wait as well and shows up in the comparison, instead of as a
  // timeout.
  auto final_event = [&]() -> std::string {
    for (const auto& e : h.events->events()) {
      if (e.payload["job_id"] == job_id && e.payload["stage"] != "running") return dump_compact(e.payload);
    }
    return "";
  };
  ASSERT_TRUE(km::test::wait_until([&] { return !final_event().empty(); }));
  EXPECT_EQ(final_event(), R"({"job_id":")" + job_id +
                               R"(","case_id":"c_byok","action":"analyze_rules","stage":"completed","message":"分析任务已全部完成！","done":null,"total":null,"total_tokens":null})");
  // One run with null input: a rule action passes no --config-stdin, as there is no model route to
  // hand over.
  EXPECT_EQ(read_file(log), record("arg analyze\narg --case-id\narg c_byok\narg --mode\narg rules\narg --event-stream\n",
                                   "stdin null []"));
}

TEST_F(CaseJobs, AnalysisModelRunGetsTheNestedDocument) {
  fake("");
  add_case("c_local", "local_only");
  auto route = state::route_compute_profile(*h.state, "local_only", state::kPurposeLlm);
  ASSERT_TRUE(route) << route.error().text;
  auto id = h.call("start_case_analysis", R"({"req":{"case_id":"c_local","action":"full_ai_audit"}})");
  ASSERT_TRUE(id) << id.error().text;
  // The job id is not compared, since this test starts a single job. Completion comes after both
  // runs, so the log can be read from here on.
  ASSERT_TRUE(km::test::wait_until([&] {
    for (const auto& e : h.events->events()) {
      if (e.payload["stage"] == "completed") return true;
    }
    return false;
  }));
  Json doc = Json::object();
  doc["case_id"] = "c_local";
  doc["security_level"] = "local_only";
  // The worker count is capped at 5: a setting of 8 would be sent as 5, a setting of 3 as 3.
  doc["options"] = Json{{"thinking", "disabled"},
                        {"workers", std::min<std::uint32_t>(state::get_settings_snapshot(*h.state).workers, 5)}};
  doc["vlm"] = Json{{"provider", route->provider},
                    {"model", route->model},
                    {"base_url", route->base_url},
                    {"api_key", route->api_key}};
  const std::string stdin_line = "stdin pipe [" + dump_compact(doc) + "]";
  const std::string tail = "arg --case-id\narg c_local\narg --mode\narg llm\narg --event-stream\narg --config-stdin\n";
  // A full audit is two runs in a fixed order, extract and then analyze, and each gets the same
  // document on its own standard input.
  EXPECT_EQ(read_file(log), record("arg extract\n" + tail, stdin_line) + record("arg analyze\n" + tail, stdin_line));
}

TEST_F(CaseJobs, CancelAnalysisStopsTheRunningChild) {
  const fs::path script = h.tmp.path() / "python";
  // The printed line becomes a progress event, and the sleep keeps the child alive to be
  // cancelled. With exec the sleep takes over the shell's process; otherwise ending the shell
  // could leave a sleep behind that still holds the output pipe open.
  km::test::write_recording_interpreter(script, log, "echo '{\"message\":\"抽取中\",\"done\":1,\"total\":9}'\nexec sleep 60");
  h.state->python_path = script;
  add_case("c_local", "local_only");
  auto id = h.call("start_case_analysis", R"({"req":{"case_id":"c_local","action":"full_ai_audit"}})");
  ASSERT_TRUE(id) << id.error().text;
  const std::string job_id = id->get<std::string>();
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& e : h.events->events()) {
      if (e.payload["job_id"] == job_id) {
        out.push_back(e.payload["stage"].get<std::string>() + "|" + e.payload["message"].get<std::string>());
      }
    }
    return out;
  };
  // The first event announces the stage and the second comes from the child's own line, so at two
  // events the child is known to be running and the cancel meets a live process.
  ASSERT_TRUE(km::test::wait_until([&] { return lines().size() == 2; }));
  Json args = Json::object();
  args["jobId"] = job_id;
  EXPECT_EQ(h.answer_with("cancel_analysis", args), "true");
  ASSERT_TRUE(km::test::wait_until([&] { return lines().size() == 3; }));
  // The list ends with the cancellation: the second stage is not announced and no failure is
  // reported for the stopped child.
  EXPECT_EQ(lines(), (std::vector<std::string>{"running|阶段 1/2：DeepSeek 深度抽取事实时间线与涉案主体…", "running|抽取中",
                                               "cancelled|分析任务已中止"}));
  // Gone from the registry: a second cancel finds nothing.
  EXPECT_EQ(h.answer_with("cancel_analysis", args), "false");
}

TEST_F(CaseJobs, AnalysisWhoseWorkerCannotStartIsUnregistered) {
  add_case("c_local", "local_only");
  // Drops the body without running it, so no worker exists that could clear up; the start itself
  // has to take the job out of the registry. A rule action on a local case gets past the earlier
  // checks to this point.
  starter = [](std::function<void()>) -> Result<void> { return fail("Resource temporarily unavailable"); };
  EXPECT_EQ(h.answer("start_case_analysis", R"({"req":{"case_id":"c_local","action":"extract_rules"}})"),
            "error: 后台任务执行异常: Resource temporarily unavailable");
  EXPECT_EQ(h.state->jobs.size(), 0u);
  // The failure reaches the user through the command's answer alone, with no event for a job that
  // did not begin.
  EXPECT_TRUE(h.events->events().empty());
}

}  // namespace
}  // namespace km::lib
