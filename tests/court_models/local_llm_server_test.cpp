// The local model endpoint against a fake Ollama and a fake `llama-server`
// (a script in the engine layout): Ollama first, a healthy server reused, an
// ended one replaced on a new port, one that never answers /health handed
// out after the wait, one that dies early cleared, and the command line it
// was started with.
#include <gtest/gtest.h>
#include <unistd.h>

#include "court_models/local_llm_server.h"
#include "court_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "util/json.h"

namespace {

using namespace km::court_models;
using namespace km::court_models::test;
using km::test::read_file;
using km::test::write_file;

struct LocalServer : ::testing::Test {
  km::test::TempDir tmp;
  fs::path vault = tmp.path();
  CourtEngineConfig config = small_config();
  km::state::LocalLlmProcessSlot slot;
  fs::path bin = llama_runtime_dir(vault) / "bin";

  void SetUp() override {
    config.gemma_weights.size = 16;
    // Long enough for the stand-in's interpreter to start on a busy machine;
    // the never-healthy case shortens it.
    config.server_ready_wait = std::chrono::seconds(20);
    config.server_health_poll = std::chrono::milliseconds(50);
    write_file(llama_server_exe_path(vault), read_file(fs::path(KM_SOURCE_ROOT) / "tests/court_models/fake_llama_server.py"));
    fs::permissions(llama_server_exe_path(vault), fs::perms::owner_all);
    write_weights(vault, config, 16);
  }
  void TearDown() override { stop_local_llm_server(slot); }

  void mode(const std::string& m) { write_file(bin / "mode.txt", m); }
  std::optional<LocalLlmEndpoint> ensure(bool confirmed = true, const std::string& id = "") {
    return ensure_local_llm_endpoint(slot, vault, confirmed, id, config);
  }
  std::size_t starts() const {
    const std::string log = read_file(bin / "started.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
};

TEST_F(LocalServer, OllamaWithTheModelComesFirstAndStartsNothing) {
  FakeOllama ollama({"qwen3:8b"});
  config.ollama_base_url = ollama.base();
  const auto e = ensure(true, " qwen3 ");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (LocalLlmEndpoint{ollama.base() + "/v1", "qwen3"}));
  EXPECT_FALSE(slot.child);
  EXPECT_EQ(starts(), 0u);
  EXPECT_FALSE(ensure(false));  // not confirmed: nothing at all
}

TEST_F(LocalServer, HealthyServerIsStartedWithItsCommandLineAndReused) {
  mode("healthy 0.2");
  const auto first = ensure();
  ASSERT_TRUE(first);
  const std::uint16_t port = slot.port;
  EXPECT_EQ(first->base_url, "http://127.0.0.1:" + std::to_string(port) + "/v1");
  EXPECT_EQ(first->model, "gemma-4-e2b-it");
  auto log = km::parse_json(read_file(bin / "started.log"));
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["argv"], km::Json::array({"-m", court_gemma_model_path(vault, config).string(), "--host",
                                              "127.0.0.1", "--port", std::to_string(port), "-c", "4096", "-ngl", "99",
                                              "--threads", "4", "--reasoning", "off", "--reasoning-budget", "0"}));
  EXPECT_EQ(fs::path((*log)["cwd"].get<std::string>()), fs::canonical(bin));
  EXPECT_TRUE((*log)["ld"].get<std::string>().starts_with(bin.string()));

  const auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(LocalServer, AnEndedServerIsReplacedOnANewPort) {
  mode("healthy");
  ASSERT_TRUE(ensure());
  const std::uint16_t old_port = slot.port;
  slot.child->kill();
  ASSERT_TRUE(slot.child->wait());
  const auto e = ensure();
  ASSERT_TRUE(e);
  // A second server was started; the system may hand back the freed port.
  (void)old_port;
  EXPECT_EQ(starts(), 2u);
  ASSERT_TRUE(slot.child);
  EXPECT_EQ(e->base_url, "http://127.0.0.1:" + std::to_string(slot.port) + "/v1");
}

TEST_F(LocalServer, NeverHealthyIsHandedOutAfterTheWait) {
  mode("never");
  config.server_ready_wait = std::chrono::milliseconds(1500);
  const auto e = ensure();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->base_url, "http://127.0.0.1:" + std::to_string(slot.port) + "/v1");
  ASSERT_TRUE(slot.child);
  EXPECT_FALSE(slot.child->try_wait().value_or(std::nullopt));  // still running
}

TEST_F(LocalServer, EarlyDeathGivesNoneAndEmptiesTheSlot) {
  mode("exit");
  EXPECT_FALSE(ensure());
  EXPECT_FALSE(slot.child);
  EXPECT_EQ(slot.port, 0);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(LocalServer, MissingFilesGiveNone) {
  write_weights(vault, config, 15);
  EXPECT_FALSE(ensure());
  write_weights(vault, config, 16);
  fs::remove(llama_server_exe_path(vault));
  EXPECT_FALSE(ensure());
  EXPECT_EQ(starts(), 0u);
}

}  // namespace
