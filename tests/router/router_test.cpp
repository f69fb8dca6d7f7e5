// The command router: the table of names and kinds, exact lookup, the
// not-built answer, the missing-state and byte-body answers, the router's own
// five commands, the forwarding commands against fakes, the asynchronous
// frame and the advanced-mode menu handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "test_support/router_harness.h"
#include "state/settings_view.h"

namespace {

using namespace km;
using namespace km::lib;
using km::lib::test::RouterFixture;

// Sends commands through the router and compares each answer as one string: compact JSON on
// success, or "error: " and the text on failure. A request passes the name lookup, then the
// reading of its arguments, then the operation behind it, and the tests stop it at each of these
// stages. The fixture's fakes record their calls, so a test can also show that a refused request
// did not reach them. The last tests use the worker pool directly, holding jobs at a gate so that
// its thread limits and shutdown can be observed.
std::string text_of(const CommandAnswer& a) { return a ? dump_compact(*a) : "error: " + a.error().text; }

TEST(CommandTable, HoldsEveryNameOnceWithTheAgreedKinds) {
  std::set<std::string_view> names;
  std::size_t sync = 0, async = 0, router = 0;
  auto count = [&](std::string_view name, CommandKind kind) {
    // One set serves both tables, so a command listed as built and as pending at once is caught as
    // well.
    EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
    EXPECT_GE(name.size(), 10u) << name;
    EXPECT_LE(name.size(), 32u) << name;
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
        << name;
    (kind == CommandKind::sync ? sync : kind == CommandKind::async ? async : router)++;
  };
  for (const auto& e : built_commands()) count(e.name, e.kind);
  for (const auto& p : pending_commands()) count(p.name, p.kind);
  // The kinds add up, 59 + 78 + 5 = 142. Moving a command from pending to built leaves all four
  // numbers alone; adding one changes the total and the number of its kind.
  EXPECT_EQ(names.size(), 142u);
  EXPECT_EQ(sync, 59u);
  EXPECT_EQ(async, 78u);
  EXPECT_EQ(router, 5u);
  for (auto name : {"get_settings", "auth_logout", "install_all_detected_mcp_configs", "set_case_group",
                    "set_case_source_dir"}) {
    RouterFixture f;
    EXPECT_EQ(f.router->kind_of(name), CommandKind::router) << name;
  }
}

TEST(CommandRouter, MatchesNamesExactly) {
  RouterFixture f;
  for (auto name : {"Cancel_chat", " cancel_chat", "cancel_chat ", "cancel_cha", "cancel_chatx", ""}) {
    EXPECT_EQ(f.answer_text(name, R"({"jobId":"x"})"), "error: Command " + std::string(name) + " not found");
    AnswerCallback unused = [](CommandAnswer) { FAIL() << "answered"; };
    // For an unknown name the handler returns false and must leave the callback uncalled, which
    // the failing callback enforces.
    EXPECT_FALSE(f.router->invoke_handler(name, args::Body::bytes(), unused));
  }
  // Keys the command does not know are ignored. The answer false means that no job with this id is
  // registered.
  EXPECT_EQ(f.answer_text("cancel_chat", R"({"jobId":"x","extra":{"ignored":true}})"), "false");
}

TEST(CommandRouter, CommandsNotBuiltAnswerTheirName) {
  RouterFixture f;
  for (const auto& p : pending_commands()) {
    EXPECT_EQ(f.answer_text(p.name), "error: 功能尚未实现: " + std::string(p.name));
  }
  // A built command whose neighbour is missing reads its arguments first.
  RouterConfig bare = f.config(false);
  CommandRouter router(bare);
  EXPECT_EQ(text_of(invoke_and_wait(router, "get_auth_status", Json::object())), "error: 功能尚未实现: get_auth_status");
  // The port error comes before the not-built text, so a caller with bad arguments hears about
  // those first even when the service is absent.
  EXPECT_EQ(text_of(invoke_and_wait(router, "start_mcp_http_server", Json{{"port", -1}, {"allowLan", false}})),
            "error: invalid args `port` for command `start_mcp_http_server`: invalid value: integer `-1`, expected u16");
}

TEST(CommandRouter, MissingStateAndByteBodies) {
  RouterFixture f;
  RouterConfig no_state = f.config(true);
  // The state is removed from a copy of the configuration, so the fixture's own router keeps
  // working for the byte-body checks below.
  no_state.state = nullptr;
  CommandRouter router(no_state);
  EXPECT_EQ(text_of(invoke_and_wait(router, "get_settings", Json::object())),
            "error: command get_settings needs the application state `state`, which is not registered");
  // Commands that do not need the state still answer.
  EXPECT_EQ(text_of(invoke_and_wait(router, "get_auth_status", Json::object())), R"({"signed_in":false})");

  auto bytes = [&](std::string_view name) {
    std::promise<CommandAnswer> p;
    f.router->invoke_bytes(name, [&](CommandAnswer a) { p.set_value(std::move(a)); });
    // Waiting on the future makes this helper work whether the answer is given during the call or
    // later from another thread.
    return text_of(p.get_future().get());
  };
  EXPECT_EQ(bytes("cancel_chat"),
            "error: invalid args `jobId` for command `cancel_chat`: command cancel_chat expected a value for key "
            "jobId but the IPC call used a bytes payload");
  // The error names the first argument the command reads, here caseId, because reading stops at
  // the first failure.
  EXPECT_EQ(bytes("set_case_group"),
            "error: invalid args `caseId` for command `set_case_group`: command set_case_group expected a value for "
            "key caseId but the IPC call used a bytes payload");
  // A command without arguments answers whatever body it is sent.
  EXPECT_EQ(bytes("get_auth_status"), R"({"signed_in":false})");
  // With no arguments to read, even a body that is not an object causes no error.
  EXPECT_EQ(f.answer_text("get_auth_status", "[1,2,3]"), R"({"signed_in":false})");
  EXPECT_EQ(bytes("no_such_command"), "error: Command no_such_command not found");
}

TEST(RouterCommands, AnswerTheirOperations) {
  RouterFixture f;
  // The expected text is computed from the same state, so new settings fields do not break this
  // check.
  EXPECT_EQ(f.answer_text("get_settings"),
            dump_compact(state::serialize_settings_view(state::get_settings(*f.state))));
  EXPECT_EQ(f.answer_text("auth_logout"), R"({"signed_in":false})");
  f.account->next = fail("保存登录状态失败: disk full");
  EXPECT_EQ(f.answer_text("auth_logout"), "error: 保存登录状态失败: disk full");
  EXPECT_EQ(f.answer_text("install_all_detected_mcp_configs"), R"({"installed":["a"],"failed":[],"count":1})");

  EXPECT_EQ(f.answer_text("set_case_group"),
            "error: invalid args `caseId` for command `set_case_group`: command set_case_group missing required key "
            "caseId");
  EXPECT_EQ(f.answer_text("set_case_group", R"({"caseId":"c","groupName":3})"),
            "error: invalid args `groupName` for command `set_case_group`: invalid type: integer `3`, expected a "
            "string");
  // Two things are wrong here, a missing caseId and a sourceDir of the wrong type. The answer
  // names caseId, which fixes the order in which the arguments are read.
  EXPECT_EQ(f.answer_text("set_case_source_dir", R"({"sourceDir":7})"),
            "error: invalid args `caseId` for command `set_case_source_dir`: command set_case_source_dir missing "
            "required key caseId");
}

TEST(ForwardingCommands, CancelAnyRegisteredJob) {
  RouterFixture f;
  auto batch = state::register_job(*f.state, "imp_1");
  // Job ids share one registry, so the chat command also cancels this job, which was registered
  // under an import-like id. The cancel is seen through the handle returned at registration.
  EXPECT_EQ(f.answer_text("cancel_chat", R"({"jobId":"imp_1"})"), "true");
  EXPECT_TRUE(batch->cancelled());
  EXPECT_EQ(f.answer_text("cancel_analysis", R"({"jobId":"imp_1"})"), "true");  // still registered
  EXPECT_EQ(f.answer_text("cancel_import_job", R"({"jobId":"nope"})"), "false");
  EXPECT_EQ(f.answer_text("cancel_import_job", R"({"jobId":7})"),
            "error: invalid args `jobId` for command `cancel_import_job`: invalid type: integer `7`, expected a string");

  EXPECT_FALSE(f.state->court_download_flags->cancel_requested.load());
  // This raises a flag without asking whether a download runs, so it answers true with none
  // started and again when repeated.
  EXPECT_EQ(f.answer_text("cancel_court_models_download"), "true");
  EXPECT_EQ(f.answer_text("cancel_court_models_download"), "true");
  EXPECT_TRUE(f.state->court_download_flags->cancel_requested.load());
}

TEST(ForwardingCommands, AccountAndFiles) {
  RouterFixture f;
  EXPECT_EQ(f.answer_text("get_auth_status"), R"({"signed_in":false})");
  EXPECT_EQ(f.answer_text("auth_set_api_base_url", R"({"url":"https://gw.example"})"), R"({"signed_in":false})");
  f.account->next = fail("服务网关地址格式不正确");
  EXPECT_EQ(f.answer_text("auth_set_api_base_url", R"({"url":"ftp://x"})"), "error: 服务网关地址格式不正确");
  EXPECT_EQ(f.answer_text("auth_set_api_base_url"),
            "error: invalid args `url` for command `auth_set_api_base_url`: command auth_set_api_base_url missing "
            "required key url");
  // The request without a url left no entry: it failed while its arguments were read, before the
  // account was asked.
  EXPECT_EQ(f.account->calls, (std::vector<std::string>{"status", "gateway:https://gw.example", "gateway:ftp://x"}));

  EXPECT_EQ(f.answer_text("reveal_in_finder", R"({"path":"/a b/c.pdf"})"), "null");
  EXPECT_EQ(f.answer_text("reveal_in_finder", R"({"path":"/missing"})"), "error: 文件不存在: /missing");
  // A relative path is joined to the vault root, and an absolute one is refused.
  EXPECT_EQ(f.answer_text("resolve_source_file_path", R"({"fileRelPath":"raw/a.pdf"})"),
            dump_compact(OrderedJson((f.state->vault_root / "raw/a.pdf").string())));
  EXPECT_EQ(f.answer_text("resolve_source_file_path", R"({"fileRelPath":"/etc/passwd"})"), "error: 拒绝访问绝对路径");
}

TEST(ForwardingCommands, McpService) {
  RouterFixture f;
  EXPECT_EQ(f.answer_text("get_mcp_client_configs"), R"({"clients":[]})");
  EXPECT_EQ(f.answer_text("install_mcp_config", R"({"clientId":"cursor"})"), R"("已连接")");
  EXPECT_EQ(f.answer_text("install_mcp_config", R"({"clientId":"generic_mcp"})"),
            "error: 该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中");
  EXPECT_EQ(f.answer_text("install_mcp_config", "{}"),
            "error: invalid args `clientId` for command `install_mcp_config`: command install_mcp_config missing "
            "required key clientId");
  EXPECT_EQ(f.answer_text("uninstall_mcp_config", R"({"clientId":"cursor"})"), R"("已移除")");
  EXPECT_EQ(f.answer_text("uninstall_mcp_config", R"({"clientId":"bad"})"),
            "error: 该客户端不支持自动卸载，请在其设置中手动移除");
  // Drops what the calls above recorded, so the later checks can compare the whole list.
  f.mcp->calls.clear();

  // Bad ports are refused before anything is stopped or started.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"port":65536,"allowLan":false})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":-1,"allowLan":false})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":8080.5,"allowLan":false})", "invalid type: floating point `8080.5`, expected u16"},
      {R"({"port":"8080","allowLan":false})", R"(invalid type: string "8080", expected u16)"},
      {R"({"port":8080,"allowLan":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
  };
  for (const auto& [args, detail] : refused) {
    // The expected key is read off the message: a boolean is what allowLan expects, and the
    // remaining cases concern the port.
    const std::string key = detail.find("boolean") != std::string::npos ? "allowLan" : "port";
    EXPECT_EQ(f.answer_text("start_mcp_http_server", args),
              "error: invalid args `" + key + "` for command `start_mcp_http_server`: " + detail);
  }
  EXPECT_TRUE(f.mcp->calls.empty());

  // Both ends of the u16 range, 0 and 65535, are accepted and reach the service unchanged; 65536
  // and -1 were refused above.
  EXPECT_EQ(f.answer_text("start_mcp_http_server", R"({"port":0,"allowLan":true})"), R"({"running":false})");
  EXPECT_EQ(f.answer_text("start_mcp_http_server", R"({"port":65535,"allowLan":false})"), R"({"running":false})");
  EXPECT_EQ(f.answer_text("stop_mcp_http_server"), R"({"running":false})");
  f.mcp->status = fail("读取 MCP HTTP 状态失败: x");
  EXPECT_EQ(f.answer_text("get_mcp_http_status"), "error: 读取 MCP HTTP 状态失败: x");
  EXPECT_EQ(f.answer_text("rotate_mcp_http_token"), "error: 读取 MCP HTTP 状态失败: x");
  // Two status entries are expected although a single status command was sent, so one of the other
  // calls records a status as well.
  EXPECT_EQ(f.mcp->calls, (std::vector<std::string>{"start:0:lan", "start:65535:local", "stop", "status", "status",
                                                    "rotate"}));
}

TEST(ForwardingCommands, ChatAnalysisAndUpdateStarts) {
  RouterFixture f;
  EXPECT_EQ(f.answer_text("start_case_chat", R"({"req":{"case_id":"c1","messages":[["user","你好"]]}})"),
            R"("chat_1")");
  // An empty history is well-formed, so it passes argument reading and is refused by the job
  // starter, which has recorded the call by then. The malformed message below does not get that
  // far.
  EXPECT_EQ(f.answer_text("start_case_chat", R"({"req":{"case_id":"c1","messages":[]}})"), "error: 对话消息不能为空");
  EXPECT_EQ(f.answer_text("start_case_chat", R"({"req":{"case_id":"c1","messages":[["user"]]}})"),
            "error: invalid args `req` for command `start_case_chat`: invalid length 1, expected struct "
            "ChatHistoryMessage with 2 elements");
  EXPECT_EQ(f.answer_text("start_case_analysis", R"({"req":{"case_id":"c1","action":"extract_rules"}})"),
            R"("anm_0123456789")");
  // The action is not trimmed: the leading blank makes it unknown and shows up as a second space
  // in the error text.
  EXPECT_EQ(f.answer_text("start_case_analysis", R"({"req":{"case_id":"c1","action":" extract_rules"}})"),
            "error: 不支持的分析动作:  extract_rules");
  // A request may be given as an array in field order, but then its length has to fit; two of
  // three elements are refused.
  EXPECT_EQ(f.answer_text("start_case_analysis", R"({"req":["c1","analyze_llm"]})"),
            "error: invalid args `req` for command `start_case_analysis`: invalid length 2, expected struct "
            "AnalysisRequest with 3 elements");
  // The manifest is accepted as an array too. Four elements are enough, without the payload field
  // that the object form below carries.
  EXPECT_EQ(f.answer_text("start_app_update", R"({"manifest":["p","s","ED25519","k"]})"), "null");
  EXPECT_EQ(f.answer_text("start_app_update", R"({"manifest":{"payload_b64":"p","signature_b64":"s","alg":"busy",)"
                                              R"("key_id":"k","payload":null}})"),
            "error: 更新任务正在进行中，请稍候…");
  EXPECT_EQ(f.answer_text("start_app_update", R"({"manifest":{"payload_b64":"p"}})"),
            "error: invalid args `manifest` for command `start_app_update`: missing field `signature_b64`");
  // Nine requests leave six entries: the three with invalid arguments were answered before any job
  // starter was called.
  EXPECT_EQ(f.jobs->calls, (std::vector<std::string>{"chat:c1:1", "chat:c1:0", "analysis:c1:extract_rules",
                                                     "analysis:c1: extract_rules", "update:global:ED25519",
                                                     "update:global:busy"}));
}

TEST(AsyncCommands, AnswerFromThePoolAndReportAbnormalEnds) {
  RouterFixture f;
  EXPECT_EQ(f.router->kind_of("auth_sync_account"), CommandKind::async);
  EXPECT_EQ(f.answer_text("auth_sync_account"), R"({"signed_in":false})");
  // An exception inside a pool task has to become an answer, otherwise the caller would wait
  // forever.
  f.account->throw_on_sync = true;
  EXPECT_EQ(f.answer_text("auth_sync_account"), "error: 后台任务执行异常: boom");

  EXPECT_EQ(abnormal_end_text("list_cases", "x"), "后台任务执行异常: x");
  // These four commands have their own wording for an abnormal end, while list_cases shows the
  // general one.
  EXPECT_EQ(abnormal_end_text("read_doc_native_original", "x"), "读取原生电子原件异常: x");
  EXPECT_EQ(abnormal_end_text("ocr_cropped_page_region", "x"), "本机框选 OCR 执行异常: x");
  EXPECT_EQ(abnormal_end_text("check_app_update", "x"), "检查更新任务异常: x");
  EXPECT_EQ(abnormal_end_text("translate_document_page", "x"), "翻译后台任务异常: x");
}

TEST(AsyncCommands, AnswerAfterTheRouterReturnedAndRunIndependently) {
  RouterFixture f;
  // The answer comes from another thread than the caller's.
  const auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> answered_on;
  // The callback refers to a local promise, so the test must wait for the answer before that
  // promise goes out of scope.
  f.router->invoke("auth_sync_account", Json::object(),
                   [&](CommandAnswer) { answered_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(answered_on.get_future().get(), caller);

  // Many requests of one name each get their own answer.
  std::atomic<int> answers{0};
  {
    // The inner scope ends the router before the count is read. The counter lives outside it
    // because callbacks on pool threads still write to it until then.
    CommandRouter router(f.config(true));
    for (int i = 0; i < 50; ++i) {
      router.invoke("auth_sync_account", Json::object(), [&](CommandAnswer a) {
        if (a) answers++;
      });
    }
  }  // the router waits for its tasks
  EXPECT_EQ(answers.load(), 50);
}

TEST(MenuHandler, FlipsAdvancedModeAndAnnouncesIt) {
  RouterFixture f;
  // The starting value is read and not assumed, so the test holds whichever way the default is
  // set.
  const bool before = state::get_settings_snapshot(*f.state).advanced_mode;
  f.router->handle_menu_event("toggle_advanced_mode");
  f.router->handle_menu_event("toggle_advanced_mode");
  // The next two ids differ by a missing end and by a capital. The id must match exactly, so four
  // events give two announcements.
  f.router->handle_menu_event("toggle_advanced_");
  f.router->handle_menu_event("Toggle_advanced_mode");
  auto events = f.events->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "advanced-mode-changed");
  EXPECT_EQ(events[0].payload, OrderedJson(!before));
  EXPECT_EQ(events[1].payload, OrderedJson(before));
  EXPECT_EQ(state::get_settings_snapshot(*f.state).advanced_mode, before);

  f.router->handle_menu_event("toggle_advanced_mode");
  EXPECT_EQ(state::get_settings_snapshot(*f.state).advanced_mode, !before);
  // The settings command must show the same value as the snapshot, so the flip is visible to the
  // interface and not just inside the state.
  EXPECT_NE(f.answer_text("get_settings").find(std::string(R"("advanced_mode":)") + (!before ? "true" : "false")),
            std::string::npos);
}

TEST(MenuHandler, DropsAFailedChangeSilently) {
  RouterFixture f;
  std::filesystem::remove_all(f.state->vault_root);  // the settings file cannot be saved
  f.router->handle_menu_event("toggle_advanced_mode");
  // The announcement depends on a successful save; otherwise listeners would show a mode that was
  // not kept.
  EXPECT_TRUE(f.events->events().empty());
}

TEST(WorkerPool, RunsConcurrentlyUpToTheCapAndShrinksWhenIdle) {
  WorkerPool::Options o;
  o.min_threads = 1;
  o.max_threads = 4;
  o.idle_timeout = std::chrono::milliseconds(50);
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    WorkerPool pool(o);
    // Declared after the pool and so destroyed before it: if an assertion returns early, the
    // abandoned promise makes the gate ready and the waiting jobs can end.
    std::promise<void> open;
    auto gate = open.get_future().share();
    for (int i = 0; i < 8; ++i) {
      // Each job copies the gate, because one shared_future object should not be used by several
      // threads at once. The counters are taken by reference and outlive the pool.
      ASSERT_TRUE(pool.submit([&, gate] {
        int now = ++running;
        int p = peak.load();
        // Records the highest number of jobs running together. When another thread changes the
        // peak first, the failed exchange reloads p. For example, with now = 3 and a peak just
        // raised to 4, the loop ends and 4 stays.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        gate.wait();
        --running;
        ++done;
      }));
    }
    // Waits up to 500 times 10 ms, 5 seconds, for four jobs to start, and leaves as soon as they
    // have.
    for (int i = 0; i < 500 && running.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.thread_count(), 4u);
    EXPECT_EQ(running.load(), 4);  // the other four wait in the queue
    open.set_value();
    // After the queue empties, three threads must pass the 50 ms idle timeout and end, leaving
    // min_threads = 1. The loop allows about 2 seconds for that.
    for (int i = 0; i < 100 && pool.thread_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pool.thread_count(), 1u);
  }
  // Eight jobs ran but no more than four together, so the queued half started after the gate
  // opened.
  EXPECT_EQ(peak.load(), 4);
  EXPECT_EQ(done.load(), 8);
}

// An exit must not wait for a stuck job: shutdown gives up after its grace,
// the pool may then go away, and the job still finishes on its own thread.
TEST(WorkerPool, ShutdownGivesUpOnAStuckJobAndTheJobStillEnds) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  // The flags are shared and the job copies the pointers, because the job outlives the pool and
  // the block in which it was submitted.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  {
    WorkerPool pool;
    ASSERT_TRUE(pool.submit([gate, finished, started] {
      started->set_value();
      gate.wait();
      *finished = true;
    }));
    // Makes sure the job has begun, so that shutdown meets a running job and not one still in the
    // queue.
    running.wait();
    EXPECT_FALSE(pool.shutdown(std::chrono::milliseconds(50))) << "the job is still running";
    EXPECT_FALSE(pool.submit([] {})) << "a pool that is shutting down takes no job";
  }  // the destructor does not wait for the stuck job either
  // The job is still held at the gate here, which shows that the pool's destructor returned
  // without it.
  EXPECT_FALSE(finished->load());
  release.set_value();
  // With the pool gone there is nothing left to join, so the end of the job can only be polled
  // for.
  for (int i = 0; i < 500 && !finished->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(finished->load());

  WorkerPool idle;
  ASSERT_TRUE(idle.submit([] {}));
  // The 30 seconds are an upper limit: shutdown returns true as soon as the threads have ended, so
  // this normally takes no time.
  EXPECT_TRUE(idle.shutdown(std::chrono::seconds(30))) << "queued jobs run, then every thread ends";
}

}  // namespace
