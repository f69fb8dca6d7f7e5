// Start-up, the setup hook, the background thread, the exit handler and the
// crash recorder.
#include "shell/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "db/core/connection.h"
#include "lib/router/app_exit.h"
#include "lib/router/main_window.h"
#include "mcp/clients/startup_refresh.h"
#include "mcp/mcp_launch.h"
#include "platform/courtroom_controls.h"
#include "platform/credential_store.h"
#include "platform/user_folder.h"
#include "shell/app_config.h"
#include "shell/browser_host.h"
#include "shell/dialogs.h"
#include "shell/page_bridge.h"
#include "shell/page_dialogs.h"
#include "shell/work_journal.h"
#include "shell/window_host.h"
#include "telemetry/telemetry.h"
#include "telemetry/upload.h"
#include "updates/hand_over.h"

namespace km::shell {

namespace {

// The exit status of every fatal start-up failure and of a crash; launch
// scripts and the tests recognise it.
constexpr int kFatalExitCode = 101;
// The configuration is built on a thread with this stack.
constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
// Exit statuses of the command line: an option the program does not know.
constexpr int kUsageExitCode = 2;
// Once an exit is asked for, the process ends after at most this long, even
// when the exit handler or a host waits for a command that never ends.
constexpr auto kExitGrace = std::chrono::seconds(5);

constexpr std::string_view kUsage =
    "usage: kestrelmound [--serve]\n"
    "\n"
    "  (no option)  open the desktop window\n"
    "  --serve      serve the page to a browser at the printed http://127.0.0.1 address\n"
    "  --help       show this text\n";

class DefaultStartupServices final : public StartupServices {
 public:
  // Initialises the case database, then repairs Kimi's entries only.
  void refresh_mcp_client_configs(state::AppState& state) override {
    mcp::refresh_mcp_client_configs(state, [&state] { return mcp::locate_mcp_server_script(state); });
  }
  void flush_telemetry_spool(bool telemetry_enabled, bool cn_compliance_lock) override {
    telemetry::flush_telemetry_spool(telemetry_enabled, cn_compliance_lock);
  }
  // Whatever the telemetry setting: the crash waits in the spool.
  void report_crash(std::string_view message) override {
    telemetry::report_panic_to_telemetry(
        platform::auth_home_dir(),
        {.payload = std::string(message), .location = std::nullopt, .thread_name = telemetry::current_thread_name()});
  }
};

std::shared_ptr<StartupServices>& crash_services() {
  static std::shared_ptr<StartupServices> services;
  return services;
}

// Records a crash through `services` (when there are any), then prints it.
void record_crash(StartupServices* services, const std::string& message) {
  if (services) {
    try {
      services->report_crash(message);
    } catch (...) {
    }
  }
  std::fprintf(stderr, "kestrelmound panicked: %s\n", message.c_str());
  std::fflush(stderr);
}

// Records, prints and ends the process: the one way a fatal failure ends.
[[noreturn]] void panic(const std::string& message) {
  record_crash(crash_services().get(), message);
  std::_Exit(kFatalExitCode);
}

void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  panic(message);
}

// Ends the process once the event loop and the exit handler are done. The
// state is not released and nothing is unwound: the detached background
// thread still uses it, and the router's workers would otherwise hold the
// closed program open until their running commands finish.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Returns the compiled configuration, built on a thread with an 8 MiB stack.
AppConfig build_config_on_own_thread() {
  struct Job {
    std::optional<AppConfig> config;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->config = generated_context();
        } catch (const std::exception& e) {
          j->error = e.what();
        } catch (...) {
          j->error = "unknown exception";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "kestrelmound: the generated context panicked during its creation: %s\n", job.error.c_str());
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }
  return std::move(*job.config);
}

// Waits `d` unless a stop is requested first; true when it was.
bool sleep_or_stop(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

// The window as the commands see it (they re-title it after a settings change).
class MainWindowAdapter final : public lib::MainWindow {
 public:
  explicit MainWindowAdapter(std::weak_ptr<WindowHost> window) : window_(std::move(window)) {}
  bool set_title(const std::string& title) override {
    auto w = window_.lock();
    return w && w->set_window_title(kMainWindowLabel, title);
  }

 private:
  std::weak_ptr<WindowHost> window_;
};

void log_line(const std::string& line) { std::fprintf(stderr, "kestrelmound: %s\n", line.c_str()); }

// Starts the clock of an exit: a detached thread ends the process after
// kExitGrace with `status` unless it has ended by then. Harmless twice.
void arm_exit_deadline(int status) {
  static std::once_flag armed;
  std::call_once(armed, [status] {
    std::thread([status] {
      std::this_thread::sleep_for(kExitGrace);
      log_line("the exit did not finish in time; ending now");
      end_process(status);
    }).detach();
  });
}

// The browser host ends on SIGINT or SIGTERM; the handler only writes to a
// pipe that the main thread waits on (no signal mask, which side processes
// would inherit).
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(g_stop_pipe[1], &c, 1);
}

// The status a back-end module asked to exit with (lib::request_app_exit),
// or -1 when the exit came from the user or a signal.
std::atomic<int> g_requested_status{-1};

// The status the process ends with once its host returned `host_status`.
int final_status(int host_status) {
  const int requested = g_requested_status.load();
  return requested >= 0 ? requested : host_status;
}

void wait_for_stop_signal() {
  char c;
  while (::read(g_stop_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

void install_stop_signals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) panic(std::string("cannot create the stop pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int serve_in_browser(const AppConfig& config, const std::shared_ptr<state::AppState>& state, lib::CommandHost& router,
                     EventHub& hub, std::shared_ptr<StartupServices> services) {
  // The page shows the dialogs itself; the hub carries the requests to it.
  PageDialogs dialogs(hub);
  NoWindow window;
  WorkJournal journal(hub, [state](std::string_view job_id) { return state->jobs.find(job_id) != nullptr; });
  PageBridge bridge(router, dialogs, window, log_line, &journal);
  BrowserHost host(config, bridge, hub);
  if (auto started = host.start(); !started)
    panic("error while building Kestrelmound desktop application: " + started.error().text);
  std::printf("serving %s\n", host.url().c_str());
  std::fflush(stdout);
  // An exit asked for by the back end takes the path of a stop signal, so
  // the exit handler runs as it does for one.
  lib::install_app_exit([](int status) {
    g_requested_status.store(status);
    on_stop_signal(SIGTERM);
  });
  setup_main_window(state, std::move(services));
  wait_for_stop_signal();
  arm_exit_deadline(final_status(0));
  dialogs.cancel_all();
  on_app_exit(*state, RunEvent::kExitRequested);
  host.stop();
  on_app_exit(*state, RunEvent::kExit);
  return final_status(0);
}

}  // namespace

std::shared_ptr<StartupServices> default_startup_services() { return std::make_shared<DefaultStartupServices>(); }

void startup_background_thread(state::AppState& state, StartupServices& services, BackgroundTiming timing,
                               std::stop_token stop) {
  services.refresh_mcp_client_configs(state);
  if (sleep_or_stop(timing.first_delay, stop)) return;
  for (;;) {
    const auto settings = state::get_settings_snapshot(state);
    services.flush_telemetry_spool(settings.telemetry_enabled, settings.cn_compliance_lock);
    if (sleep_or_stop(timing.interval, stop)) return;
  }
}

void setup_main_window(std::shared_ptr<state::AppState> state, std::shared_ptr<StartupServices> services,
                       BackgroundTiming timing) {
  const auto settings = state::get_settings_snapshot(*state);
  if (auto window = lib::main_window()) (void)window->set_title(lib::window_title_for_language(settings.ui_lang));
  // The thread holds the state for as long as the process lives; a failure
  // to create it is a crash (std::thread throws), as for any other panic.
  // A failure inside it is a crash of that thread alone: recorded and
  // printed like any other, and the thread ends; the window stays open.
  std::thread([state = std::move(state), services = std::move(services), timing] {
    try {
      startup_background_thread(*state, *services, timing);
    } catch (const std::exception& e) {
      record_crash(services.get(), e.what());
    } catch (...) {
      record_crash(services.get(), "unknown exception");
    }
  }).detach();
}

void on_app_exit(state::AppState& state, RunEvent event) {
  if (event == RunEvent::kOther) return;
  // One lock at a time, in this order; a step that fails does not keep the
  // next from running, and nothing here can stop the exit.
  try {
    auto session = state.court_live.lock();
    (void)state::stop_live_worker(*session);
  } catch (const std::exception& e) {
    log_line(std::string("stopping the live session failed: ") + e.what());
  } catch (...) {
    log_line("stopping the live session failed");
  }
  try {
    auto slot = state.local_llm_process.lock();
    state::stop_local_llm_process(*slot);
  } catch (const std::exception& e) {
    log_line(std::string("stopping the local model server failed: ") + e.what());
  } catch (...) {
    log_line("stopping the local model server failed");
  }
  try {
    auto guard = state.courtroom_guard.lock();
    state::release_courtroom_env_guard(*guard);
  } catch (const std::exception& e) {
    log_line(std::string("restoring the courtroom environment failed: ") + e.what());
  } catch (...) {
    log_line("restoring the courtroom environment failed");
  }
  // The MCP HTTP service may be offered on the local network: it must not
  // outlive the program and go on serving case data.
  try {
    state.mcp_http.lock()->stop();
  } catch (const std::exception& e) {
    log_line(std::string("stopping the MCP HTTP service failed: ") + e.what());
  } catch (...) {
    log_line("stopping the MCP HTTP service failed");
  }
}

void install_crash_recorder(std::shared_ptr<StartupServices> services) {
  crash_services() = std::move(services);
  std::set_terminate(on_terminate);
}

std::optional<LaunchMode> parse_command_line(int argc, char** argv) {
  LaunchMode mode = LaunchMode::kWindow;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (arg == "--help") return LaunchMode::kHelp;
    if (arg == "--serve") mode = LaunchMode::kServe;
    else return std::nullopt;
  }
  return mode;
}

std::string_view usage_text() { return kUsage; }

int run(int argc, char** argv, RouterFactory make_router, std::shared_ptr<StartupServices> services) {
  // The update script's folder swap runs in the program and nothing else.
  if (argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == updates::kSwapToolOption) {
    end_process(updates::run_swap_tool(std::vector<std::string>(argv + 1, argv + argc)));
  }
  // 0. The command line, before anything touches the user's files.
  const auto mode = parse_command_line(argc, argv);
  if (!mode || *mode == LaunchMode::kHelp) {
    std::fputs(kUsage.data(), mode ? stdout : stderr);
    end_process(mode ? 0 : kUsageExitCode);
  }
  // An update swap a stop cut short is finished before the program reads its folder.
  (void)updates::finish_interrupted_swap(updates::program_dir_of(updates::resolve_restart_target()));
  const bool serve = *mode == LaunchMode::kServe;
  // 1. Crash recorder.
  install_crash_recorder(services);
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<EventHub> hub;
  std::unique_ptr<lib::CommandHost> router;
  std::optional<AppConfig> config;
  // The environment is read here, before the back end's thread starts:
  // opening the display removes the launcher's start-up id from it, and a
  // copy or look-up taken while that shifts the list can miss a variable
  // (HOME, the vault's location) and open the wrong vault.
  // The keyring is asked later, on the back end's thread and, for the
  // window, once the display is open: its first answer is a round trip to
  // the keyring daemon (10-13 ms here) that the window need not wait for,
  // and the bus library looks its own variables up as it connects.
  state::AppEnvironment environment = state::process_environment_without_credentials();
  std::promise<void> display_opened;
  std::shared_future<void> display_ready = display_opened.get_future().share();
  const auto auth_home = platform::auth_home_dir();
  auto build_back_end = [&] {
    // 2. The application state, and the telemetry uploads over its one
    // credential store (the start-up thread, the import and the client log
    // reports all upload through it).
    if (!serve) display_ready.wait();
    environment.credentials = platform::default_credential_store();
    state = state::build_app_state(environment);
    telemetry::install_telemetry_uploader(telemetry::make_account_uploader(auth_home, state->credentials));
    // The desktop's output mute and keep-awake for the courtroom environment;
    // a mute that a crashed run left on is put back first.
    state->courtroom_guard.with([&](state::CourtroomEnvGuard& guard) {
      (void)state::install_courtroom_controls(guard, platform::make_linux_courtroom_controls(),
                                              state::courtroom_restore_marker_path(state->vault_root));
    });
    // 3. The case database; a failure here is reported by the first command that needs it.
    (void)db::init_db(state::get_db_path(*state), state->vault_root);
    // 4. The shell: the event broadcaster (made before), the dialogs (inside
    // each host) and the router.
    state->set_event_sink(hub);
    router = make_router(state, hub);
    if (!router) panic("error while building Kestrelmound desktop application: no command router");
  };
  // The event broadcaster and the compiled configuration come first: the
  // window needs both, the back end the broadcaster.
  auto make_page_pieces = [&] {
    hub = std::make_shared<EventHub>();
    // 5. The compiled configuration.
    config = build_config_on_own_thread();
  };
  // For the window, the display opens on this thread while the page's pieces
  // and its assets are made on another, and the back end builds on a third
  // for as long as it takes (a vault's first start copies and compiles its
  // scripts): the window shows and loads its page meanwhile, and the page's
  // commands wait for the router. A failure to unpack the assets is
  // build()'s to report, after its own checks.
  std::shared_ptr<WindowHost> window;
  std::thread back_end;
  if (serve) {
    make_page_pieces();
    build_back_end();
  } else {
    open_display_while([&] {
      make_page_pieces();
      window = std::make_shared<WindowHost>(*config, *hub);
      lib::install_main_window(std::make_shared<MainWindowAdapter>(window));
      // An exit asked for by the back end closes the window as the user would.
      lib::install_app_exit([weak = std::weak_ptr<WindowHost>(window)](int status) {
        g_requested_status.store(status);
        if (auto w = weak.lock()) w->request_exit();
      });
      back_end = std::thread([&] {
        build_back_end();
        // The setup hook runs once the page's commands reach the router.
        window->attach_commands(*router, [state = state, services] { setup_main_window(state, services); });
      });
      (void)window->prepare_assets();
    }, [&display_opened] { display_opened.set_value(); });
  }
  // 6 and 7. The application and its event loop.
  if (serve) {
    install_stop_signals();
    end_process(serve_in_browser(*config, state, *router, *hub, std::move(services)));
  }
  if (auto built = window->build(); !built)
    panic("error while building Kestrelmound desktop application: " + built.error().text);
  // The exit waits for the back end to be built (within the exit's grace):
  // what it stops may only be starting.
  WindowHooks hooks;
  hooks.on_exit_requested = [&state, &back_end] {
    arm_exit_deadline(final_status(0));
    if (back_end.joinable()) back_end.join();
    on_app_exit(*state, RunEvent::kExitRequested);
  };
  hooks.on_exit = [&state] { on_app_exit(*state, RunEvent::kExit); };
  end_process(final_status(window->run(std::move(hooks))));
}

}  // namespace km::shell
