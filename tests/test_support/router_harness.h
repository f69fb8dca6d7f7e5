// A router over a real AppState in a temporary vault, with fake neighbours
// that record what they were asked and answer what the test set. Shared by
// the router, forwarding and court tests.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/router/command_router.h"
#include "lib/account/account_ports.h"
#include "lib/assistants/chat_ports.h"
#include "lib/assistants/chat_requests.h"
#include "lib/assistants/mcp_ports.h"
#include "lib/court/court_ports.h"
#include "lib/documents/document_ports.h"
#include "lib/jobs/job_ports.h"
#include "lib/jobs/job_requests.h"
#include "lib/updates/update_ports.h"
#include "lib/updates/update_requests.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/fake_live_session.h"

namespace km::lib::test {

// Fakes for the services behind the command router, and the fixture that wires them into one. Each
// fake defined here writes a short text such as "gateway:" plus the URL to its calls before it
// picks an answer, so refused calls are in the log too, in the order they came. Answers come
// either from a field the test can set or from a fixed rule on the argument, where one special
// value selects the failure path. RouterFixture keeps shared pointers to the same objects the
// router gets, so a test can change an answer or read a log after the router is built.
struct FakeAccount final : AccountService {
  // Guards calls, but only inside note(); a test that reads calls while a command may still run on
  // another thread must take it as well.
  std::mutex mu;
  std::vector<std::string> calls;
  // The one answer shared by every method except status(), which stays signed out whatever is set
  // here.
  Result<OrderedJson> next = OrderedJson{{"signed_in", false}};
  // Makes sync_account() throw instead of returning a failed Result; "sync" is already recorded by
  // then.
  bool throw_on_sync = false;

  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  OrderedJson status() override {
    note("status");
    return OrderedJson{{"signed_in", false}};
  }
  Result<OrderedJson> logout() override {
    note("logout");
    return next;
  }
  Result<OrderedJson> set_service_gateway(const std::string& url) override {
    note("gateway:" + url);
    return next;
  }
  Result<OrderedJson> sync_account() override {
    note("sync");
    if (throw_on_sync) throw std::runtime_error("boom");
    return next;
  }
  Result<OrderedJson> send_login_code(const std::string& email, const std::optional<std::string>& url) override {
    note("send:" + email + "|" + url.value_or("<none>"));
    return next;
  }
  Result<OrderedJson> verify_login_code(const std::string& email, const std::string& code,
                                        const std::optional<std::string>& url) override {
    note("verify:" + email + "|" + code + "|" + url.value_or("<none>"));
    return next;
  }
};

struct FakeMcp final : McpService {
  std::vector<std::string> calls;
  // Returned unchanged by http_status(), start_http() and rotate_http_token(). Starting or
  // stopping does not update it, so a test that needs "running" true sets it itself.
  Result<OrderedJson> status = OrderedJson{{"running", false}};
  OrderedJson self_check() override {
    calls.push_back("self_check");
    return OrderedJson{{"ok", true}};
  }
  OrderedJson client_configs() override {
    calls.push_back("configs");
    return OrderedJson{{"clients", OrderedJson::array()}};
  }
  Result<std::string> install(const std::string& id) override {
    calls.push_back("install:" + id);
    if (id == "generic_mcp") return fail("该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中");
    return "已连接";
  }
  OrderedJson install_all_detected() override {
    calls.push_back("install_all");
    return OrderedJson{{"installed", {"a"}}, {"failed", OrderedJson::array()}, {"count", 1}};
  }
  Result<std::string> uninstall(const std::string& id) override {
    calls.push_back("uninstall:" + id);
    if (id == "bad") return fail("该客户端不支持自动卸载，请在其设置中手动移除");
    return "已移除";
  }
  Result<OrderedJson> http_status() override {
    calls.push_back("status");
    return status;
  }
  Result<OrderedJson> start_http(std::uint16_t port, bool lan) override {
    // Port 8080 with lan true is logged as "start:8080:lan", with lan false as "start:8080:local".
    calls.push_back("start:" + std::to_string(port) + (lan ? ":lan" : ":local"));
    return status;
  }
  void stop_http_child() override { calls.push_back("stop"); }
  Result<OrderedJson> rotate_http_token() override {
    calls.push_back("rotate");
    return status;
  }
};

struct FakeFiles final : FileService {
  std::vector<std::string> calls;
  Result<void> reveal_in_finder(const std::string& path) override {
    calls.push_back("reveal:" + path);
    if (path == "/missing") return fail("文件不存在: /missing");
    return {};
  }
  Result<std::string> resolve_source_file_path(const std::filesystem::path& vault, const std::string& rel) override {
    calls.push_back("resolve:" + rel);
    // Joining an absolute path with operator/ would discard the vault, so it is refused first. A
    // relative "a/b.txt" under "/v" gives "/v/a/b.txt", whether or not the file exists.
    if (rel.starts_with("/")) return fail("拒绝访问绝对路径");
    return (vault / rel).string();
  }
};

// One object plays three services, so a single log shows the order of calls across chat, analysis
// and updates.
struct FakeJobs final : ChatService, AnalysisService, UpdateService {
  std::vector<std::string> calls;
  Result<std::string> start_case_chat(const StartChatRequest& req) override {
    // Logs the number of messages, not their text: two messages for case c1 give "chat:c1:2", and
    // an empty list gives "chat:c1:0" before it fails.
    calls.push_back("chat:" + req.case_id + ":" + std::to_string(req.messages.size()));
    if (req.messages.empty()) return fail("对话消息不能为空");
    return "chat_1";
  }
  Result<std::string> start_case_analysis(const AnalysisRequest& req) override {
    calls.push_back("analysis:" + req.case_id + ":" + req.action);
    if (req.action != "extract_rules") return fail("不支持的分析动作: " + req.action);
    return "anm_0123456789";
  }
  Result<UpdateInfo> check_for_update(bool cn_lock) override {
    calls.push_back(std::string("check:") + (cn_lock ? "cn" : "global"));
    return UpdateInfo{.current_version = "0.6.6", .gateway_used = cn_lock ? "https://cn/" : "https://global/"};
  }
  Result<void> spawn_update_task(bool cn_lock, const SignedReleaseManifest& m) override {
    calls.push_back(std::string("update:") + (cn_lock ? "cn" : "global") + ":" + m.alg);
    // The manifest's alg field doubles as the switch: "busy" gives the failure, any other value
    // succeeds.
    if (m.alg == "busy") return fail("更新任务正在进行中，请稍候…");
    return {};
  }
};

struct RouterFixture : km::test::AppHarness {
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::shared_ptr<FakeMcp> mcp = std::make_shared<FakeMcp>();
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeLiveSession> live = std::make_shared<FakeLiveSession>();
  std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>();

  RouterFixture() {
    // The state must exist before config() runs, because config() copies the pointer as it is at
    // that moment.
    build_state();
    route(config(true));
  }

  // With false, the neighbours keep their defaults, for tests of a router that was given no
  // services.
  RouterConfig config(bool with_neighbours) {
    RouterConfig c;
    c.state = state;
    if (with_neighbours) {
      c.neighbours.account = account;
      c.neighbours.updater = jobs;
      c.neighbours.mcp = mcp;
      c.neighbours.chat = jobs;
      c.neighbours.analysis = jobs;
      c.neighbours.files = files;
      c.neighbours.live_session = live;
    }
    return c;
  }

  // Returns the answer as compact JSON, or "error: {text}".
  std::string answer_text(std::string_view name, std::string_view args_text = "{}") {
    return answer(name, args_text);
  }
};

}  // namespace km::lib::test
