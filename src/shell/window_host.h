// The window host: the one GTK window "main" with a WebKitGTK view that shows
// the embedded page from the custom scheme "km" under the content security
// policy, the page bridge over the script message handler "km", native GTK
// dialogs, native alert/confirm boxes, file drops as drag-and-drop events, and
// the application menu (one item: advanced mode, Ctrl+Shift+A).
// Everything GTK stays in this file pair; the rest of the shell is plain C++.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/router/command_host.h"
#include "shell/app_config.h"
#include "shell/page_bridge.h"
#include "util/error.h"

namespace km::shell {

// The scheme the window serves the embedded assets from; the page's origin
// is "km://app".
inline constexpr std::string_view kAssetScheme = "km";
inline constexpr std::string_view kPageOrigin = "km://app";

// What start-up hands the window host to run at its moments.
struct WindowHooks {
  // Once, when the event loop runs and the windows exist. (Start-up runs
  // its setup hook once the back end is attached instead.)
  std::function<void()> on_ready;
  // Once the page has finished loading for the first time.
  std::function<void()> on_shown;
  // The exit-requested event (the window was closed or an exit was asked
  // for) and the exit event (the loop is ending). Neither can stop the exit.
  std::function<void()> on_exit_requested;
  std::function<void()> on_exit;
};

class WindowHost final : public WindowControl {
 public:
  // `events` is the hub the page receives events from. The page's commands
  // wait for attach_commands.
  WindowHost(const AppConfig& config, EventHub& events);
  ~WindowHost() override;
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Unpacks the embedded assets the page is served from, on any thread and
  // before build(), which does it otherwise (again after a failure here).
  // Fails when one does not unpack.
  [[nodiscard]] Result<void> prepare_assets();
  // Opens the display and creates the windows of the configuration. Fails
  // with the reason when there is no display or the assets do not unpack.
  [[nodiscard]] Result<void> build();
  // Runs the event loop on the calling (main) thread until the last window
  // closed or `request_exit` was called. Returns the process exit status.
  int run(WindowHooks hooks);
  // Hands the page's commands to `router` (held ones first, in order), then
  // runs `then`, both from the event loop once it runs. Any thread; once.
  // `router` must outlive the window.
  void attach_commands(lib::CommandHost& router, std::function<void()> then);

  // Titles the window `label`; false when there is no such window. Any thread.
  bool set_window_title(std::string_view label, const std::string& title);
  // Titles the window "main" (the page's own request). Any thread.
  void set_title(const std::string& title) override;
  // Labels the menu's advanced-mode item and sets its mark (the page's
  // request, in its language). Any thread.
  void set_menu_item(const std::string& id, const std::string& label, const std::string& menu, bool checked) override;
  // Asks the loop to close the windows and end. Any thread.
  void request_exit();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Runs `work` on a thread of its own while the calling thread opens the
// display, becoming GTK's main thread; returns when both are done. Start-up
// makes the window's pieces and unpacks its assets there meanwhile, and
// starts the back end's own thread from it. The process locale is set from the environment, as
// GTK sets it, before `work` starts, so no thread changes it under another.
// Whether the display opened is build()'s to report: it opens it again.
// `opened`, when given, runs on the calling thread as soon as the attempt to
// open the display has returned (opened or not), before `work` is waited for.
void open_display_while(const std::function<void()>& work, const std::function<void()>& opened = {});

// Returns the window host's native GTK dialogs, shown without a parent
// window; GTK must be initialised and its loop iterated on this thread (the
// tests that drive the real dialogs under Xvfb).
std::unique_ptr<DialogProvider> make_native_dialogs();

// Returns the local paths of a text/uri-list ("file://" URIs only, decoded),
// for the drag-and-drop events.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace km::shell
