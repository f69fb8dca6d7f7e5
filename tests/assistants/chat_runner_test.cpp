// The case chat from the command to the closing event, with a recording
// stand-in for the interpreter: the launch and the configuration document,
// the checks before anything is registered, the line mapping, and how a run
// ends (the agent's word, a traceback, nothing, a start failure, a cancel,
// a refused thread).
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "lib/assistants/chat_requests.h"
#include "lib/assistants/chat_runner.h"
#include "lib/assistants/chat_service.h"
#include "lib/router/neighbours.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "state/compute_routing.h"
#include "state/settings_view.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/job_fakes.h"
#include "test_support/recording_interpreter.h"
#include "test_support/wait.h"
#include "util/text.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;
using km::test::write_file;

// Gives each test its own state, schema and event record, with one case `c1` to chat about. Tests
// choose an interpreter with `fake` or `fake_output`, launch with `start`, and read the outcome
// with `finish`, which waits because the run goes on in another thread after the command has
// answered.
struct CaseChat : ::testing::Test {
  km::test::AppHarness h;
  fs::path log;
  // Looked up when a run is launched, not when the service is made, so a test can put another
  // starter here after `SetUp` has finished.
  sidecar::ThreadStarter starter = sidecar::start_detached_thread;

  // The order matters: the chat service is built on `h.state`, so the state comes first, and the
  // service must be in the configuration before that is moved into `route`.
  void SetUp() override {
    h.build_state();
    h.copy_schema();
    log = h.tmp.path() / "calls.log";
    RouterConfig config;
    // Captures `this` instead of a copy of `starter`; with a copy, the replacement made in the
    // refused-thread test would have no effect.
    config.neighbours.chat = make_chat_service(h.state, [this](std::function<void()> body) { return starter(std::move(body)); });
    h.route(std::move(config));
    add_case("c1", "local_only");
  }

  // The interpreter runs the shell `body` after recording its run.
  void fake(const std::string& body) {
    // The script and the log keep the same paths for the whole test, so a second call replaces the
    // interpreter of the first. Removing the log afterwards means that a log found later comes
    // from a run started since this call.
    const fs::path script = h.tmp.path() / "python";
    km::test::write_recording_interpreter(script, log, body);
    h.state->python_path = script;
    fs::remove(log);
  }
  // It prints `out` and `err` and exits with `code`.
  void fake_output(const std::string& out, const std::string& err = "", int code = 0) {
    km::test::fake_interpreter_output(h, log, out, err, code);
  }

  // The level decides which compute route the case gets, and so whether a chat can start: with
  // default settings `local_only` finds one and `byok` does not.
  void add_case(const std::string& id, const std::string& level) { km::test::add_case_row(h, id, level); }

  // Returns the job id. A refusal is recorded as a failure and gives an empty id, because gtest's
  // `ASSERT_` macros cannot be used in a function that returns a value.
  std::string start(const std::string& req = R"({"case_id":"c1","messages":[{"role":"user","content":"问"}]})") {
    auto id = h.call("start_case_chat", R"({"req":)" + req + "}");
    if (!id || !id->is_string()) {
      ADD_FAILURE() << (id ? dump_compact(*id) : id.error().text);
      return "";
    }
    return id->get<std::string>();
  }

  // The chat events of `job_id`, as compact texts.
  std::vector<std::string> events_of(const std::string& job_id) const {
    // Filters by job as well as by name, since a test may run several chats against one event
    // record and must not count the events of an earlier one.
    std::vector<std::string> out;
    for (const auto& e : h.events->events()) {
      if (e.name == "chat-event" && e.payload["job_id"] == job_id) out.push_back(dump_compact(e.payload));
    }
    return out;
  }
  // Waits until the run has left the registry and its closing event is out.
  std::vector<std::string> finish(const std::string& job_id, std::size_t at_least = 1) const {
    // Both conditions are needed: a job missing from the registry does not prove its events have
    // been recorded, and enough events do not prove the run is over. A timeout is reported as a
    // failure, and the events seen so far are still returned.
    EXPECT_TRUE(km::test::wait_until([&] {
      return h.state->jobs.find(job_id) == nullptr && events_of(job_id).size() >= at_least;
    }));
    return events_of(job_id);
  }
  // The case is fixed to `c1`, so this fits runs launched with the default request of `start`.
  static std::string error_event(const std::string& job_id, const std::string& message) {
    return dump_compact(state::chat_error_payload(job_id, "c1", message));
  }
};

// Follows one launch from the command to what the interpreter received, comparing arguments,
// working folder, environment and standard input as one text.
TEST_F(CaseChat, LaunchAndConfigurationDocument) {
  fake_output("{\"event\":\"done\",\"content\":\"答\"}\n");
  // The expected `vlm` section is taken from the same routing call that serves the chat, so the
  // test does not depend on the default address or model.
  const auto route = state::route_compute_profile(*h.state, "local_only", state::kPurposeLlm);
  ASSERT_TRUE(route) << route.error().text;
  const std::string id = start(
      R"({"case_id":"c1","messages":[["user","问"],{"content":"答","role":"assistant"}],"current_page_no":-3,)"
      R"("thinking":"","ui_lang":" en ","deliverable_kind":"起诉状"})");
  // Fifteen characters are the five of `chat_` and ten lowercase hexadecimal digits; the search
  // below starts at index 5 to skip the prefix.
  ASSERT_EQ(id.size(), 15u);
  EXPECT_TRUE(id.starts_with("chat_"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  // The log is read after this wait, when the run is over and the interpreter has recorded its
  // input.
  ASSERT_EQ(finish(id).size(), 1u);

  const auto settings = state::get_settings_snapshot(*h.state);
  // The keys stand in alphabetical order at each level, and both message forms come out as
  // objects. Values the request does give are passed on unchanged: the empty `thinking` is not
  // replaced by a default, and " en " keeps its spaces.
  const std::string doc =
      R"({"case_id":"c1","current_doc_id":null,"current_page_no":-3,"db_path":")" +
      state::get_db_path(*h.state).string() + R"(","deliverable_kind":"起诉状","lawyer_profile":)" +
      dump_compact(to_free(state::serialize_lawyer_profile_view(settings.lawyer_profile))) +
      R"(,"messages":[{"content":"问","role":"user"},{"content":"答","role":"assistant"}],)"
      R"("security_level":"local_only","thinking":"","ui_lang":" en ","vlm":{"api_key":")" +
      route->api_key + R"(","base_url":")" + route->base_url + R"(","model":")" + route->model +
      R"(","provider":")" + route->provider + R"("}})";
  // The configuration carries the route's `api_key`, and it travels on standard input; the command
  // line holds nothing but the module and a flag.
  EXPECT_EQ(read_file(log), "arg -m\narg core.chat_agent\narg --config-stdin\ncwd " + h.vault.string() +
                                "\nPYTHONUTF8=1 PYTHONIOENCODING=utf-8 PYTHONPATH=<unset>\nstdin pipe [" + doc +
                                "]\n--\n");
}

// Calls the document builder directly, without a launch. A `ui_lang` of three spaces counts as not
// given and takes the settings' "zh", and an absent `thinking` becomes "disabled". Optional values
// with no default are written as null, so the keys are present either way.
TEST_F(CaseChat, DefaultsOfTheDocument) {
  StartChatRequest req;
  req.case_id = "c";
  req.messages = {{"user", "q"}};
  req.ui_lang = "   ";
  state::AppSettings settings;
  settings.ui_lang = "zh";
  state::ComputeRoute route;
  const auto doc = parse_json(chat_config_document(req, "/d.db", "saas", settings, route));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["thinking"], "disabled");
  EXPECT_EQ((*doc)["ui_lang"], "zh");
  EXPECT_TRUE((*doc)["current_doc_id"].is_null());
  EXPECT_TRUE((*doc)["deliverable_kind"].is_null());
  EXPECT_EQ((*doc)["lawyer_profile"].size(), 8u);
}

// Also fixes the order of the checks: the first row has both an empty message list and an unknown
// case, and the answer is about the messages. `C1` is refused although `c1` exists, so case ids
// are matched by letter case.
TEST_F(CaseChat, RefusalsRegisterNothingAndStartNoChild) {
  // This interpreter would write the log if it were launched, which is what gives the check for a
  // missing log at the end its meaning.
  fake_output("");
  add_case("c_byok", "byok");
  // The refusal text is taken from the router itself. Should the defaults ever provide a key, the
  // test stops here instead of failing on an unrelated answer.
  const auto routed = state::route_compute_profile(*h.state, "byok", state::kPurposeLlm);
  ASSERT_FALSE(routed) << "the default settings give a byok case no key";
  struct Row {
    const char* req;
    std::string answer;
  };
  const Row rows[] = {
      {R"({"case_id":"nobody","messages":[]})", "error: 对话消息不能为空"},
      {R"({"case_id":"nobody","messages":[["user","q"]]})", "error: 案件不存在: nobody"},
      {R"({"case_id":"C1","messages":[["user","q"]]})", "error: 案件不存在: C1"},
      {R"({"case_id":"c_byok","messages":[["user","q"]]})", "error: " + routed.error().text},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(h.answer("start_case_chat", std::string(R"({"req":)") + row.req + "}"), row.answer) << row.req;
  }
  EXPECT_EQ(h.state->jobs.size(), 0u);
  EXPECT_FALSE(fs::exists(log));
}

// Needs no fixture, since a line is mapped without any state. Each mapped line gives the same set
// of keys in the same order, with null for what the line does not supply.
TEST(ChatLines, MappingOfOneAgentLine) {
  const std::string head = R"({"job_id":"j","case_id":"c",)";
  const std::string nulls13 =
      R"("round":null,"tool":null,"args":null,"summary":null,"citations":null,"tool_traces":null,"total_tokens":null,)"
      R"("cached_tokens":null,"elapsed_ms":null,"message":null,"deliverable_kind":null,"skill_title":null})";
  struct Row {
    const char* line;
    std::string payload;  // empty: skipped
  };
  // An `event` that is missing or not a string becomes "info", even when the line is an array or a
  // number, while an empty string stays empty. Blank lines and broken JSON give no event.
  // Whitespace around the JSON is stripped, including the ideographic space, but the spaces in "
  // 借款 " belong to the content and stay. The last row shows the token counts moving from `usage`
  // to the top level.
  const Row rows[] = {
      {R"({"content":"x"})", head + R"("event":"info","content":"x","reasoning":null,)" + nulls13},
      {R"({"event":7})", head + R"("event":"info","content":null,"reasoning":null,)" + nulls13},
      {R"({"event":""})", head + R"("event":"","content":null,"reasoning":null,)" + nulls13},
      {R"([1,{"event":"delta"}])", head + R"("event":"info","content":null,"reasoning":null,)" + nulls13},
      {"42", head + R"("event":"info","content":null,"reasoning":null,)" + nulls13},
      {"   ", ""},
      {"{not json", ""},
      {R"({"event":"delta","content":"片","reasoning":3})", head + R"("event":"delta","content":"片","reasoning":null,)" + nulls13},
      {"\u3000 {\"event\":\"delta\",\"content\":\" 借款 \"}\t\r\n",
       head + R"("event":"delta","content":" 借款 ","reasoning":null,)" + nulls13},
      // Every field of a final line at once, each text where the line has it.
      {R"({"elapsed_ms":1834,"event":"done","content":"借款金额为10万元。","reasoning":"读第2页","round":2,)"
       R"("tool":"read_page","args":"{\"page\": 2}","summary":"已读","message":"m","deliverable_kind":"complaint",)"
       R"("skill_title":"起诉状","citations":[{"doc_id":"d1","doc_title":"借款合同","page_no":2,"label":"已阅读"}],)"
       R"("tool_traces":[{"round":1,"tool":"search_case","args":"{\"query\": \"借款\"}","summary":"3 处命中"}],)"
       R"("usage":{"total_tokens":1200,"cached_tokens":300}})",
       head + R"("event":"done","content":"借款金额为10万元。","reasoning":"读第2页","round":2,"tool":"read_page",)"
              R"("args":"{\"page\": 2}","summary":"已读",)"
              R"("citations":[{"doc_id":"d1","doc_title":"借款合同","page_no":2,"label":"已阅读"}],)"
              R"("tool_traces":[{"round":1,"tool":"search_case","args":"{\"query\": \"借款\"}","summary":"3 处命中"}],)"
              R"("total_tokens":1200,"cached_tokens":300,"elapsed_ms":1834,"message":"m","deliverable_kind":"complaint",)"
              R"("skill_title":"起诉状"})"},
  };
  for (const auto& row : rows) {
    auto p = parse_chat_line("j", "c", row.line);
    EXPECT_EQ(p ? dump_compact(state::chat_event_json(*p)) : "", row.payload) << row.line;
  }

  struct Field {
    const char* line;
    const char* key;
    const char* value;
  };
  // Numbers must be non-negative integers: 2.0 and "2" become null just as -1 does. The large
  // `elapsed_ms` is the unsigned 64-bit maximum, which a signed or floating-point field could not
  // carry exactly. The unknown key `x` of a citation is left out without spoiling the list.
  const Field fields[] = {
      {R"({"round":-1})", "round", "null"},
      {R"({"round":2.0})", "round", "null"},
      {R"({"round":"2"})", "round", "null"},
      {R"({"round":2})", "round", "2"},
      {R"({"elapsed_ms":18446744073709551615})", "elapsed_ms", "18446744073709551615"},
      {R"({"usage":"many"})", "total_tokens", "null"},
      {R"({"usage":{"total_tokens":12,"cached_tokens":3}})", "cached_tokens", "3"},
      {R"({"citations":[]})", "citations", "[]"},
      {R"({"citations":null})", "citations", "null"},
      {R"({"citations":{}})", "citations", "null"},
      {R"({"citations":[{"label":"L","page_no":2,"doc_title":"T","doc_id":"d","x":1}]})", "citations",
       R"([{"doc_id":"d","doc_title":"T","page_no":2,"label":"L"}])"},
      {R"({"citations":[{"doc_id":"d","doc_title":"T","page_no":2,"label":"L"},{"doc_id":"d","doc_title":"T","page_no":3}]})",
       "citations", "null"},
      {R"({"tool_traces":[{"round":1,"tool":"read_page","args":"{}","summary":"ok"}]})", "tool_traces",
       R"([{"round":1,"tool":"read_page","args":"{}","summary":"ok"}])"},
      {R"({"tool_traces":[{"round":-1,"tool":"t","args":"{}","summary":"s"}]})", "tool_traces", "null"},
  };
  for (const auto& f : fields) {
    auto p = parse_chat_line("j", "c", f.line);
    ASSERT_TRUE(p) << f.line;
    EXPECT_EQ(dump_compact(state::chat_event_json(*p)[f.key]), f.value) << f.line;
  }
  // A bad list leaves the rest of the line intact.
  auto p = parse_chat_line("j", "c", R"({"event":"done","content":"全文","citations":[{"doc_id":"d"}]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->content, "全文");
  EXPECT_FALSE(p->citations);
}

// The rule under test is that a run gets a closing event from the runner unless the agent has
// already sent `done` or `error`.
TEST_F(CaseChat, HowARunEnds) {
  // The expected message holds this text trimmed, so the inner line breaks survive and the final
  // one does not.
  const std::string traceback = "Traceback (most recent call last):\n  File \"x\"\nValueError: 坏\n";
  // `agent_events` counts what the output lines alone produce; a non-empty `closing` adds one more
  // event at the end.
  struct Case {
    const char* name;
    std::string out, err;
    int code;
    std::size_t agent_events;
    std::string closing;  // empty: nothing added
  };
  // In the first case a line ending in CRLF and a last line with no line end both count, giving
  // three events, and exit code 3 adds nothing after `done`. Without a final event, the error
  // output becomes the message if it is readable text; if it is empty or not UTF-8, a fixed
  // sentence is used. The 0xff line ends the reading, so the `done` behind it is never seen and
  // one event plus the closing one remain.
  const Case cases[] = {
      {"done then failure code", "{\"event\":\"delta\",\"content\":\"a\"}\r\n{\"event\":\"done\"}\n{\"event\":\"x\"}", "",
       3, 3, ""},
      {"agent error", "{\"event\":\"error\",\"message\":\"m\"}\n", "noise", 0, 1, ""},
      {"traceback", "", traceback, 1, 0, std::string("对话边车异常: ") + std::string(km::text::trim(traceback))},
      {"nothing at all", "", "", 0, 0, "对话边车提前退出，未返回完整结果"},
      {"stderr not UTF-8", "{\"event\":\"delta\"}\n", "\xff\xfe", 1, 1, "对话边车提前退出，未返回完整结果"},
      {"a line not UTF-8 stops the reading", "{\"event\":\"delta\"}\n\xff\n{\"event\":\"done\"}\n", "", 0, 1,
       "对话边车提前退出，未返回完整结果"},
  };
  for (const auto& c : cases) {
    fake_output(c.out, c.err, c.code);
    const std::string id = start();
    (void)finish(id, c.agent_events + (c.closing.empty() ? 0 : 1));
    // Give a stray late event a moment to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read again after the pause instead of using what `finish` returned, so that an event
    // arriving late makes the count wrong.
    const auto all = events_of(id);
    ASSERT_EQ(all.size(), c.agent_events + (c.closing.empty() ? 0 : 1)) << c.name;
    if (!c.closing.empty()) {
      EXPECT_EQ(all.back(), error_event(id, c.closing)) << c.name;
    }
  }
}

// The command still answers with a job id. The launch fails later, inside the run, and therefore
// reaches the user as an event and not as a refusal.
TEST_F(CaseChat, AMissingInterpreterIsAStartFailureAndTheJobIsGone) {
  h.state->python_path = h.tmp.path() / "no-such-python";
  const std::string id = start();
  const auto events = finish(id);
  ASSERT_EQ(events.size(), 1u);
  // The fragment leaves the message open at its end, so whatever follows the system's error text
  // is not fixed here.
  EXPECT_TRUE(events[0].find(R"("message":"无法启动对话引擎边车: No such file)") != std::string::npos) << events[0];
  // Cancelling answers "false" for a job that is no longer registered.
  EXPECT_EQ(h.answer("cancel_chat", R"({"jobId":")" + id + "\"}"), "false");
}

TEST_F(CaseChat, CancelAfterDoneStillEndsInCancelled) {
  // The agent says done, then lingers; a cancel kills it.
  fake("printf '{\"event\":\"done\",\"content\":\"c\"}\\n'; exec sleep 30");
  const std::string id = start();
  // Without this wait the cancel could overtake the `done` line, and the test would check an
  // ordinary cancel. The `exec` in the script turns the shell itself into the sleeping process, so
  // no separate child is left holding the pipes.
  ASSERT_TRUE(km::test::wait_until([&] { return events_of(id).size() == 1; }));
  EXPECT_EQ(h.answer("cancel_chat", R"({"jobId":")" + id + "\"}"), "true");
  const auto events = finish(id, 2);
  ASSERT_EQ(events.size(), 2u);
  // A cancelled event has the shape of an error event with another name, so the expected text is
  // derived from the error payload.
  auto cancelled = state::chat_error_payload(id, "c1", "已停止生成");
  cancelled["event"] = "cancelled";
  EXPECT_EQ(events[1], dump_compact(cancelled));
}

// The script needs at least 20 seconds for its 2000 lines, so it is still writing when the cancel
// comes.
TEST_F(CaseChat, CancelStopsLinesThatFollow) {
  fake("i=0; while [ $i -lt 2000 ]; do printf '{\"event\":\"delta\",\"content\":\"x\"}\\n'; sleep 0.01; i=$((i+1)); done");
  const std::string id = start();
  ASSERT_TRUE(km::test::wait_until([&] { return !events_of(id).empty(); }));
  // Goes straight to the registry, past the `cancel_chat` command that the test above uses.
  ASSERT_TRUE(h.state->jobs.cancel_job(id));
  const auto events = finish(id, 2);
  // The cancelled event must be the last one. In the 100 ms that follow, a child still being read
  // could add several more lines, so an unchanged count shows that none gets through.
  const std::size_t count = events.size();
  EXPECT_TRUE(events.back().find(R"("event":"cancelled")") != std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events_of(id).size(), count);
}

// Covers two places where a thread can be refused. If the run's own thread is refused, the command
// answers with the error; if a stream thread is refused, the command has already answered and the
// error comes as the closing event.
TEST_F(CaseChat, RefusedThreadsLeaveNoJob) {
  fake("exec sleep 30");
  starter = [](std::function<void()>) -> Result<void> { return fail("Resource temporarily unavailable"); };
  EXPECT_EQ(h.answer("start_case_chat", R"({"req":{"case_id":"c1","messages":[["user","q"]]}})"),
            "error: 后台任务执行异常: Resource temporarily unavailable");
  // The job must not stay registered when its thread never ran, as no run would be there to remove
  // it.
  EXPECT_EQ(h.state->jobs.size(), 0u);
  EXPECT_FALSE(fs::exists(log));

  // The runner starts, but the threads of the agent's streams do not.
  starter = sidecar::start_detached_thread;
  platform::refuse_nth_stream_thread_for_testing(1);
  const std::string id = start();
  const auto events = finish(id);
  // Set back before the assertion below, which returns from the test on failure and would leave
  // the setting in place for later tests in the process.
  platform::refuse_nth_stream_thread_for_testing(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].find(R"("message":"对话边车异常: 无法创建读写线程: )") != std::string::npos) << events[0];
}

}  // namespace
}  // namespace km::lib
