// A router over a real AppState in a temporary vault, with fake neighbours
// that record what they were asked and answer what the test set. Shared by
// the router, forwarding and court tests.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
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
#include "platform/credential_store.h"
#include "state/app_state.h"
#include "test_support/temp_dir.h"
#include "util/events.h"

namespace km::lib::test {

struct FakeAccount final : AccountService {
  std::mutex mu;
  std::vector<std::string> calls;
  Result<OrderedJson> next = OrderedJson{{"signed_in", false}};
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
};

struct FakeMcp final : McpService {
  std::vector<std::string> calls;
  Result<OrderedJson> status = OrderedJson{{"running", false}};
  OrderedJson client_configs() override {
    calls.push_back("configs");
    return OrderedJson{{"clients", OrderedJson::array()}};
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
    if (rel.starts_with("/")) return fail("拒绝访问绝对路径");
    return (vault / rel).string();
  }
};

struct FakeJobs final : ChatService, AnalysisService, UpdateService {
  std::vector<std::string> calls;
  Result<std::string> start_case_chat(const StartChatRequest& req) override {
    calls.push_back("chat:" + req.case_id + ":" + std::to_string(req.messages.size()));
    if (req.messages.empty()) return fail("对话消息不能为空");
    return "chat_1";
  }
  Result<std::string> start_case_analysis(const AnalysisRequest& req) override {
    calls.push_back("analysis:" + req.case_id + ":" + req.action);
    if (req.action != "extract_rules") return fail("不支持的分析动作: " + req.action);
    return "anm_0123456789";
  }
  Result<void> spawn_update_task(bool cn_lock, const SignedReleaseManifest& m) override {
    calls.push_back(std::string("update:") + (cn_lock ? "cn" : "global") + ":" + m.alg);
    if (m.alg == "busy") return fail("更新任务正在进行中，请稍候…");
    return {};
  }
};

// A live session the test drives: running or not, a broken lock, and the
// frames the commands queued.
struct FakeLiveSession final : LiveSessionPort {
  struct Session final : Held {
    std::atomic<bool> mic_paused{false};
    bool running = false;
    bool queue_accepts = true;
    std::vector<LiveWorkerFrame> frames;
    bool exchange_mic_paused(bool p) override { return mic_paused.exchange(p); }
    bool has_worker_input() override { return running; }
    bool queue_frame(LiveWorkerFrame f) override {
      if (!queue_accepts) return false;
      frames.push_back(std::move(f));
      return true;
    }
    CourtLiveSessionStatus status() override {
      CourtLiveSessionStatus s;
      s.running = running;
      s.mic_paused = mic_paused.load();
      s.device_name = running ? "默认麦克风" : "";
      s.session_mode = "court";
      return s;
    }
  };
  std::mutex mu;
  Session session;
  bool broken = false;
  bool with_session(const std::function<void(Held&)>& fn) override {
    std::lock_guard l(mu);
    if (broken) return false;
    fn(session);
    return true;
  }
};

struct RouterFixture {
  km::test::TempDir tmp;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::shared_ptr<FakeMcp> mcp = std::make_shared<FakeMcp>();
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeLiveSession> live = std::make_shared<FakeLiveSession>();
  std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>();
  std::unique_ptr<CommandRouter> router;

  RouterFixture() {
    state::AppEnvironment env;
    std::filesystem::create_directories(tmp.path() / "home");
    std::filesystem::create_directories(tmp.path() / "vault");
    env.variables["HOME"] = (tmp.path() / "home").string();
    env.variables[state::kVaultRootVar] = (tmp.path() / "vault").string();
    env.current_dir = tmp.path();
    env.credentials = platform::make_memory_credential_store();
    env.events = events;
    state = state::build_app_state(env);
    router = std::make_unique<CommandRouter>(config(true));
  }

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

  // Returns the answer of `name` with the arguments in `args_text`.
  CommandAnswer call(std::string_view name, std::string_view args_text = "{}") {
    auto args = parse_json(args_text);
    if (!args) return fail("bad test JSON: " + args.error().text);
    return invoke_and_wait(*router, name, *args);
  }

  // Returns the answer as compact JSON, or "error: {text}".
  std::string answer_text(std::string_view name, std::string_view args_text = "{}") {
    auto a = call(name, args_text);
    return a ? dump_compact(*a) : "error: " + a.error().text;
  }
};

}  // namespace km::lib::test
