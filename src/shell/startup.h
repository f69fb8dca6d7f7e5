// The whole life of the back end: start-up in its fixed order (crash
// recorder, application state, case database, the shell with the router,
// the compiled configuration on an 8 MiB thread, the event loop; for the
// window, the steps before the loop on a thread of their own while the
// display opens), the setup hook with the one background thread, and the
// exit handler.
//
//   int main(int argc, char** argv) { return km::shell::run(argc, argv, make_router); }
// The window title by language is lib::window_title_for_language.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/router/command_host.h"
#include "state/app_state.h"

namespace km::shell {

// ---------------------------------------------------------------------------
// What start-up is given

// Builds the command router on the state, with `events` as its sink (the
// shell's broadcaster). The window, once it exists, is installed as the
// router's main window (lib/main_window.h).
using RouterFactory = std::function<std::unique_ptr<lib::CommandHost>(std::shared_ptr<state::AppState> state,
                                                                      std::shared_ptr<EventSink> events)>;

// The services the start-up thread and the crash recorder call, each owned by
// a module of its own; the defaults do only what is safe without them.
class StartupServices {
 public:
  virtual ~StartupServices() = default;
  // Initialises the case database and repairs the program's entry in the AI
  // clients' MCP configuration files (default: Kimi's entries, when one
  // holds it but not every current Kimi location does with tool deferral
  // off; no other client). Reports no failure.
  virtual void refresh_mcp_client_configs(state::AppState& state) = 0;
  // Uploads a batch of the spooled telemetry when `telemetry_enabled`
  // (default: the telemetry module's flush through the uploader that run()
  // installs; it never throws and waits at most for one request).
  virtual void flush_telemetry_spool(bool telemetry_enabled, bool cn_compliance_lock) = 0;
  // Records a crash in the telemetry spool before the process ends (default:
  // a crash event in the per-user folder's spool, whatever the setting).
  virtual void report_crash(std::string_view message) = 0;
};

// Returns the default services.
std::shared_ptr<StartupServices> default_startup_services();

// How long the background thread waits; tests shorten it.
struct BackgroundTiming {
  std::chrono::milliseconds first_delay{5000};
  std::chrono::milliseconds interval{45000};
};

// ---------------------------------------------------------------------------
// The pieces of start-up

// Body of the background thread: the MCP refresh once, then after
// `first_delay` a telemetry flush every `interval` with a fresh settings
// snapshot. Returns only when `stop` is requested (never, in the program).
void startup_background_thread(state::AppState& state, StartupServices& services, BackgroundTiming timing,
                               std::stop_token stop = {});

// The setup hook: titles the main window (lib::main_window()) by the
// interface language (no window, no title) and starts the detached
// background thread.
void setup_main_window(std::shared_ptr<state::AppState> state, std::shared_ptr<StartupServices> services,
                       BackgroundTiming timing = {});

// The shell's run events.
enum class RunEvent { kExitRequested, kExit, kOther };

// The exit handler: on either exit event stops the live session, the local
// model server and the courtroom environment, each under its own lock taken
// and released in turn; a failing step is skipped. Harmless to run twice.
void on_app_exit(state::AppState& state, RunEvent event);

// Installs the terminate handler that records a crash through `services`,
// prints it to standard error and ends the process with exit code 101.
void install_crash_recorder(std::shared_ptr<StartupServices> services);

// ---------------------------------------------------------------------------
// The command line

enum class LaunchMode { kWindow, kServe, kHelp };

// Returns what the arguments after argv[0] ask for: nothing (the window),
// "--serve" (the browser host) or "--help"; none for any other argument.
std::optional<LaunchMode> parse_command_line(int argc, char** argv);

// Returns the usage text: printed for "--help" (exit 0) and, on standard
// error, for an unknown argument (exit 2).
std::string_view usage_text();

// ---------------------------------------------------------------------------
// The whole life

// Runs the back end; the process ends inside it, with the shell's exit
// status once the exit handler has run (it does not come back), and at the
// latest a few seconds after the exit was asked for, however busy a command
// is. The command line is checked first (see parse_command_line); "--serve"
// runs the browser host instead of the window. Fatal start-up failures end
// the process with exit code 101.
int run(int argc, char** argv, RouterFactory make_router,
        std::shared_ptr<StartupServices> services = default_startup_services());

}  // namespace km::shell
