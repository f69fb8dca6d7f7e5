// Start-up pieces: the setup hook, the background thread's order and
// timing, and the exit handler stopping each part once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/router/main_window.h"
#include "platform/process.h"
#include "shell/startup.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace km::shell {
namespace {

// Test doubles stand in for the start-up services, the main window, the live worker and the
// courtroom controls, counting or recording calls instead of doing real work. Background-thread
// tests either run startup_background_thread on a thread they join, or go through
// setup_main_window and poll, since they hold no handle to join. The exit test fills every slot of
// a real AppState and sends the exit events through it. Counters shared between threads are atomic
// or behind a mutex. The death tests come last and run code that ends its process in a child.
class CountingServices final : public StartupServices {
 public:
  void refresh_mcp_client_configs(state::AppState&) override {
    refreshes++;
    flushes_at_refresh = flushes.load();
  }
  void flush_telemetry_spool(bool enabled, bool) override {
    flushes++;
    if (enabled) uploads++;
  }
  void report_crash(std::string_view) override {}
  std::atomic<int> refreshes{0}, flushes{0}, uploads{0};
  // Starts at -1 so that a refresh that never ran cannot pass for one that saw zero flushes. It is
  // a plain int, so it may be read only after the thread that wrote it has been joined.
  int flushes_at_refresh = -1;
};

// The vault root and the current folder are both the caller's temporary folder, so the TempDir has
// to outlive the returned state.
std::shared_ptr<state::AppState> test_state(const std::filesystem::path& vault) {
  state::AppEnvironment env;
  env.variables.emplace(state::kVaultRootVar, vault.string());
  env.current_dir = vault;
  return state::build_app_state(env);
}

TEST(BackgroundThread, RefreshesOnceFirstThenFlushesEachInterval) {
  km::test::TempDir dir;
  auto state = test_state(dir.path());
  ASSERT_TRUE(state::change_settings(*state, [](state::AppSettings& s) -> Result<void> {
    s.telemetry_enabled = false;
    return {};
  }));
  CountingServices services;
  std::stop_source stop;
  std::thread t([&] {
    startup_background_thread(*state, services, {std::chrono::milliseconds(10), std::chrono::milliseconds(10)},
                              stop.get_token());
  });
  // The result is kept and asserted only after the join: a failed ASSERT returns from the test at
  // once, and destroying a thread that is still joinable would terminate the whole test program.
  const bool flushed = km::test::wait_until([&] { return services.flushes >= 3; });
  stop.request_stop();
  // The thread uses state, services and stop by reference, so it must be over before they go out
  // of scope. The join also makes its write to flushes_at_refresh visible here.
  t.join();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(services.refreshes, 1);
  EXPECT_EQ(services.flushes_at_refresh, 0) << "the refresh comes before any flush";
  EXPECT_EQ(services.uploads, 0) << "with telemetry off no upload is attempted";
}

TEST(BackgroundThread, ReadsTheTelemetrySettingAfreshEachTime) {
  km::test::TempDir dir;
  auto state = test_state(dir.path());
  ASSERT_TRUE(state::change_settings(*state, [](state::AppSettings& s) -> Result<void> {
    s.telemetry_enabled = true;
    return {};
  }));
  CountingServices services;
  std::stop_source stop;
  std::thread t([&] {
    startup_background_thread(*state, services, {std::chrono::milliseconds(1), std::chrono::milliseconds(1)},
                              stop.get_token());
  });
  // Two uploads mean that two separate flushes were handed enabled as true, so the setting reached
  // more than the first one.
  const bool uploaded = km::test::wait_until([&] { return services.uploads >= 2; });
  stop.request_stop();
  t.join();
  ASSERT_TRUE(uploaded);
  EXPECT_GE(services.uploads, 2);
}

class RecordingMainWindow final : public lib::MainWindow {
 public:
  bool set_title(const std::string& title) override {
    titles.push_back(title);
    return true;
  }
  std::vector<std::string> titles;
};

TEST(SetupHook, TitlesMainByLanguageAndStillStartsWithoutAWindow) {
  km::test::TempDir dir;
  auto state = test_state(dir.path());
  ASSERT_TRUE(state::change_settings(*state, [](state::AppSettings& s) -> Result<void> {
    // The spaces and capitals are part of the test: the Japanese title expected below has to come
    // out although the setting was given in this form.
    s.ui_lang = " JP ";
    return {};
  }));
  auto window = std::make_shared<RecordingMainWindow>();
  lib::install_main_window(window);
  auto services = std::make_shared<CountingServices>();
  setup_main_window(state, services, {std::chrono::hours(1), std::chrono::hours(1)});
  // The installed window outlives a single call, so it is taken out again here. The second setup
  // below then finds no window, and later tests do not inherit this one.
  lib::install_main_window(nullptr);
  EXPECT_EQ(window->titles, std::vector<std::string>{"kESTRELmOUND / ケストレルマウンド"});

  // No window "main": no title, yet the background thread starts (it refreshes).
  auto services2 = std::make_shared<CountingServices>();
  // A second services object keeps its own count, so its refresh cannot be mistaken for the one
  // from the first setup.
  setup_main_window(state, services2, {std::chrono::hours(1), std::chrono::hours(1)});
  // Waits for both threads at most 500 times 5 ms, about 2.5 seconds, and leaves as soon as each
  // has refreshed.
  for (int i = 0; i < 500 && (services->refreshes < 1 || services2->refreshes < 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(services->refreshes, 1);
  EXPECT_EQ(services2->refreshes, 1);
  EXPECT_EQ(window->titles.size(), 1u);
}

class FailingRefresh final : public StartupServices {
 public:
  // The refresh is the first thing the background thread does, so throwing here ends it before any
  // flush. The exception's text is what the crash report must carry.
  void refresh_mcp_client_configs(state::AppState&) override { throw std::runtime_error("refresh broke"); }
  void flush_telemetry_spool(bool, bool) override { ++flushes; }
  void report_crash(std::string_view message) override {
    std::lock_guard lock(mu);
    crashes.emplace_back(message);
  }
  // Hands out a copy made under the lock, so the test can compare it while the background thread
  // is still free to add to the original.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mu);
    return crashes;
  }
  std::mutex mu;
  std::vector<std::string> crashes;
  std::atomic<int> flushes{0};
};

TEST(SetupHook, AFailureOnTheBackgroundThreadIsRecordedAsACrashAndEndsOnlyThatThread) {
  km::test::TempDir dir;
  auto state = test_state(dir.path());
  auto services = std::make_shared<FailingRefresh>();
  setup_main_window(state, services, {std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  for (int i = 0; i < 500 && services->recorded().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(services->recorded(), std::vector<std::string>{"refresh broke"});
  // Twenty milliseconds against timings of 1 ms: a thread that had survived the failure would have
  // had ample time to flush.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(services->flushes, 0) << "the thread ended with the failure";
}

// The count lives in the test and is only referred to here, because the session owns the worker
// and may destroy it while stopping. The count can still be read afterwards.
class CountingWorker final : public state::LiveWorker {
 public:
  explicit CountingWorker(std::atomic<int>& stops) : stops_(stops) {}
  bool queue_frame(std::uint8_t, std::string, std::chrono::milliseconds) override { return false; }
  void stop() override { ++stops_; }

 private:
  std::atomic<int>& stops_;
};

class CountingControls final : public platform::CourtroomControls {
 public:
  std::optional<bool> query_output_mute() override { return std::nullopt; }
  bool request_keep_awake() override { return true; }
  void release_keep_awake() override { ++keep_awake_released; }
  bool set_output_mute(bool mute) override {
    mutes.push_back(mute);
    return true;
  }
  int keep_awake_released = 0;
  std::vector<bool> mutes;
};

TEST(ExitHandler, StopsEachPartOnceAcrossBothExitEvents) {
  km::test::TempDir dir;
  auto state = test_state(dir.path());
  std::atomic<int> stops{0};
  auto controls = std::make_shared<CountingControls>();
  {
    // Each part is filled in a block of its own, so its lock is given back before on_app_exit
    // needs the same part.
    auto session = state->court_live.lock();
    session->worker = std::make_unique<CountingWorker>(stops);
    session->running = true;
  }
  {
    auto guard = state->courtroom_guard.lock();
    guard->active = true;
    guard->sleep_prevented = true;
    // The guard muted an output that was not muted before, so leaving must call
    // set_output_mute(false) exactly once. That is the single false expected in controls->mutes.
    guard->muted_by_guard = true;
    guard->prev_output_muted = false;
    guard->controls = controls;
  }
  {
    auto slot = state->local_llm_process.lock();
    slot->port = 8123;
  }
  // A running MCP HTTP service child (a stand-in that would run for a minute).
  platform::Command service_cmd;
  service_cmd.program = "/bin/sleep";
  service_cmd.args = {"60"};
  service_cmd.stdout_mode = platform::Stdio::kNull;
  service_cmd.stderr_mode = platform::Stdio::kNull;
  auto service = platform::spawn(service_cmd);
  ASSERT_TRUE(service) << service.error().text;
  // The pid is noted before the process moves into the slot, because the exit handler empties the
  // slot and the pid is then the only way to look for the child.
  const pid_t service_pid = (*service)->pid();
  {
    auto slot = state->mcp_http.lock();
    slot->process = std::move(*service);
    slot->port = 8765;
  }
  // Sent first, while every part is still running, so that a handler reacting to the wrong event
  // would show up in the two checks that follow.
  on_app_exit(*state, RunEvent::kOther);
  EXPECT_EQ(stops, 0) << "other run events are passed over";
  EXPECT_NE(state->mcp_http.lock()->process, nullptr);
  on_app_exit(*state, RunEvent::kExitRequested);
  on_app_exit(*state, RunEvent::kExit);
  EXPECT_EQ(stops, 1) << "the second exit event finds nothing left to stop";
  EXPECT_FALSE(state->court_live.lock()->running);
  EXPECT_EQ(state->local_llm_process.lock()->port, 0);
  EXPECT_EQ(controls->keep_awake_released, 1);
  EXPECT_EQ(controls->mutes, std::vector<bool>{false}) << "the output mute is restored once";
  EXPECT_FALSE(state->courtroom_guard.lock()->active);
  EXPECT_EQ(state->mcp_http.lock()->process, nullptr);
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody
  // waited for still holds its pid and would answer 0, so this proves the reaping too.
  EXPECT_NE(::kill(service_pid, 0), 0) << "the MCP HTTP service child is killed and reaped";
}

}  // namespace
}  // namespace km::shell

namespace km::shell {
namespace {

class CrashLog final : public StartupServices {
 public:
  void refresh_mcp_client_configs(state::AppState&) override {}
  void flush_telemetry_spool(bool, bool) override {}
  void report_crash(std::string_view message) override {
    // The view need not end in a null byte, so its length is passed along. The text goes to stderr
    // because the parent of a death test sees that, but not the child's memory.
    std::fprintf(stderr, "recorded crash: %.*s\n", static_cast<int>(message.size()), message.data());
  }
};

TEST(CrashRecorderDeathTest, AnUncaughtFailureOnAnyThreadIsRecordedThenEndsWith101) {
  // The threadsafe style starts the test program afresh for the child instead of only forking,
  // which matters because earlier tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One pattern spans both lines, which pins the order: the crash is recorded first, then the
  // panic text is printed, and the code is 101.
  EXPECT_EXIT(
      {
        install_crash_recorder(std::make_shared<CrashLog>());
        std::thread([] { throw std::runtime_error("boom on a worker"); }).join();
      },
      ::testing::ExitedWithCode(101), "recorded crash: boom on a worker\nkestrelmound panicked: boom on a worker");
}

}  // namespace
}  // namespace km::shell

namespace km::shell {
namespace {

// A router whose end never comes, like a worker pool still running a long command.
class StuckRouter final : public lib::CommandHost {
 public:
  void invoke(std::string_view, const Json&, lib::AnswerCallback done) override { done(OrderedJson(nullptr)); }
  ~StuckRouter() override {
    // pause returns after each handled signal, so the loop is needed to keep the destructor from
    // ever finishing. A run that destroyed the router would hang.
    for (;;) ::pause();
  }
};

// Asks the process to stop once the background thread runs, i.e. once the
// browser host is serving and the stop signals are in place.
class StopWhenReady final : public StartupServices {
 public:
  void refresh_mcp_client_configs(state::AppState&) override { ::kill(::getpid(), SIGTERM); }
  void flush_telemetry_spool(bool, bool) override {}
  void report_crash(std::string_view) override {}
};

[[noreturn]] void serve_until_stopped(const std::filesystem::path& home) {
  ::setenv(state::kVaultRootVar, home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  char name[] = "kestrelmound";
  char serve[] = "--serve";
  char* argv[] = {name, serve, nullptr};
  auto stuck = [](std::shared_ptr<state::AppState>, std::shared_ptr<EventSink>) -> std::unique_ptr<lib::CommandHost> {
    return std::make_unique<StuckRouter>();
  };
  (void)run(2, argv, stuck, std::make_shared<StopWhenReady>());
  // Code 3 differs from the expected 0, so a run that returned would fail the test instead of
  // passing for a clean end.
  std::_Exit(3);  // run never comes back
}

TEST(RunDeathTest, TheProcessEndsAfterTheExitHandlerWithoutWaitingForRunningCommands) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  km::test::TempDir dir;
  // A SIGTERM that met no handler would kill the child by signal, which does not count as exiting
  // with code 0 either.
  EXPECT_EXIT(serve_until_stopped(dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace km::shell
