// The four engine commands through the router, as the front end calls
// them: the status of a fresh vault, the probe's default model, the
// download's consent and its one job at a time with a cancel, and the
// removal that is refused while a download runs and otherwise stops the
// model server before it deletes.
#include <gtest/gtest.h>

#include <future>

#include "court_test_support.h"
#include "fake_download_server.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "test_support/router_harness.h"
#include "test_support/wait.h"

namespace {

using namespace km::court_models;
using namespace km::court_models::test;
using km::test::FakeDownloadServer;
using km::test::write_file;

// Drives the engine commands through a router, with downloads coming from a server on loopback.
// SetUp starts that server, points the model hub at it, cuts the weights item to 150 KiB and only
// then builds the route. The tests steer the commands through the shared config, the settings and
// the router's state. A download needs consent in the settings and a route for the weights, since
// the server answers unknown paths with 404.
struct EngineCommands : ::testing::Test {
  km::lib::test::RouterFixture f;
  FakeDownloadServer server;
  std::shared_ptr<CourtEngineConfig> config = std::make_shared<CourtEngineConfig>(small_config());
  std::string weights = test_bytes(150 * 1024, 4);

  void SetUp() override {
    ASSERT_TRUE(server.start());
    config->model_hub_url = server.url("/hub");
    set_item(config->gemma_weights, weights);
    auto c = f.config(true);
    // The router gets the same object the fixture keeps, so a test can still change an item
    // through config after this point.
    c.neighbours.court_engines = config;
    f.route(std::move(c));
  }
  void settings(bool confirmed, const std::string& model = "gemma4:e2b") {
    ASSERT_TRUE(km::state::change_settings(*f.state, [&](km::state::AppSettings& s) -> km::Result<void> {
      s.court_enabled_confirmed = confirmed;
      s.court_local_model_id = model;
      return {};
    }));
  }
  km::OrderedJson status() {
    auto a = f.call("get_court_models_status");
    EXPECT_TRUE(a);
    return a ? *a : km::OrderedJson();
  }
  std::string weights_route() const {
    return "/hub/ggml-org/gemma-4-E2B-it-GGUF/resolve/main/" + config->gemma_weights.file_name;
  }
};

// Puts back the built-in weights size that SetUp replaced, so the total is the acoustic pack plus
// the server and weights pair: 194640397 + 2863044431 = 3057684828.
TEST_F(EngineCommands, StatusAndProbeOfAFreshVault) {
  *config = small_config();
  const auto s = status();
  EXPECT_EQ(s["total_download_bytes"], 3057684828ULL);
  EXPECT_EQ(s["disk_usage_bytes"], 0);
  EXPECT_EQ(s["downloading"], false);
  EXPECT_EQ(s["models_dir"], (f.vault / "out" / "vault" / "court_models").string());
  EXPECT_EQ(f.answer_text("probe_court_local_engine"),
            R"({"confirmed":false,"model_id":"gemma4:e2b","ollama_reachable":false,"model_installed":false,)"
            R"("pull_command":"ollama pull gemma4:e2b"})");
}

TEST_F(EngineCommands, DownloadNeedsConsentAndRunsOneJobAtATime) {
  EXPECT_EQ(f.answer_text("start_court_models_download"), "error: 请先手动确认开启开庭模式本地模型");
  settings(true);
  // With the acoustic files and the server program already on disk, only the weights are left to
  // fetch, which is why one request is expected.
  write_acoustic(f.vault);
  write_file(llama_server_exe_path(f.vault), "x");
  // The answer promises 153600 bytes, sends 50000 and stays open, so the job cannot finish before
  // the cancel below.
  server.route(weights_route(), {FakeDownloadServer::Mode::kHold, weights, 200, 50000});
  // The command blocks until its download ends, hence the second thread. If an ASSERT below
  // returns early, the future's destructor still waits for that thread before the fixture goes.
  auto first = std::async(std::launch::async, [&] { return f.call("start_court_models_download"); });
  ASSERT_TRUE(km::test::wait_until([&] { return server.requests().size() == 1; }));
  ASSERT_TRUE(km::test::wait_until([&] { return f.state->court_download_flags->running.load(); }));
  // A second start and a removal meanwhile: one answers the running
  // download's status, the other is refused; neither touches its files.
  const auto second = f.call("start_court_models_download");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["downloading"], true);
  EXPECT_EQ(status()["downloading"], true);
  EXPECT_EQ(f.answer_text("remove_court_local_models"), "error: 请先停止正在进行的下载任务后再清理本地模型");
  EXPECT_TRUE(fs::exists(llama_server_exe_path(f.vault)));

  EXPECT_EQ(f.answer_text("cancel_court_models_download"), "true");
  const auto answer = first.get();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ((*answer)["downloading"], false);
  // The server logs every request it reads, so a count of one shows that neither the start without
  // consent nor the second start reached it.
  EXPECT_EQ(server.requests().size(), 1u);
  std::size_t cancelled = 0;
  for (const auto& e : f.events->events()) {
    if (e.name == "court-model-download-progress" && e.payload["stage"] == "cancelled") ++cancelled;
  }
  EXPECT_EQ(cancelled, 1u);
  EXPECT_EQ(status()["downloading"], false);
}

TEST_F(EngineCommands, RemovalStopsTheModelServerAndDeletesTheFolder) {
  write_acoustic(f.vault);
  write_file(court_models_dir(f.vault) / "downloads" / "x.part", "partial");
  km::platform::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  sleeper.stdout_mode = sleeper.stderr_mode = km::platform::Stdio::kNull;
  auto child = km::platform::spawn(sleeper);
  ASSERT_TRUE(child);
  // A real child and a non-zero port fill the slot, so that emptying it is a visible change.
  f.state->local_llm_process.with([&](km::state::LocalLlmProcessSlot& slot) {
    slot.child = std::move(*child);
    slot.port = 4321;
  });

  // The flag alone, with no download behind it, must be enough for the refusal. It is cleared
  // again below, or the real removal would be refused too.
  f.state->court_download_flags->running = true;
  EXPECT_EQ(f.answer_text("remove_court_local_models"), "error: 请先停止正在进行的下载任务后再清理本地模型");
  EXPECT_TRUE(fs::exists(court_models_dir(f.vault)));
  f.state->court_download_flags->running = false;

  const auto answer = f.call("remove_court_local_models");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ((*answer)["disk_usage_bytes"], 0);
  EXPECT_EQ((*answer)["acoustic_ready"], false);
  EXPECT_FALSE(fs::exists(court_models_dir(f.vault)));
  f.state->local_llm_process.with([&](km::state::LocalLlmProcessSlot& slot) {
    EXPECT_FALSE(slot.child);
    EXPECT_EQ(slot.port, 0);
  });
  EXPECT_FALSE(f.state->court_download_flags->running.load());
  // Nothing left to delete is no error.
  EXPECT_TRUE(f.call("remove_court_local_models"));
}

}  // namespace
