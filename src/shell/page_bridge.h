// The page bridge shared by both page hosts: the host-side half of
// `window.__km_host__`. It answers the few names the shell owns itself
// (dialogs, window title, policy reports) and hands every other command to
// the router; `EventHub` broadcasts back-end events to every page listening.
//
//   PageBridge bridge(router, dialogs, window);
//   bridge.invoke("list_cases", Json::object(), [](lib::CommandAnswer a) { … });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/router/command_host.h"
#include "util/json.h"
#include "shell/dialogs.h"
#include "util/events.h"

namespace km::shell {

// Names the shell answers itself; the front end's host module
// (frontend/src/backend/host.ts) and the bridge script use the same texts.
// No router command begins with "__km.".
inline constexpr std::string_view kReservedPrefix = "__km.";
inline constexpr std::string_view kOpenDialogCommand = "__km.dialog.open";
inline constexpr std::string_view kSaveDialogCommand = "__km.dialog.save";
inline constexpr std::string_view kMessageDialogCommand = "__km.dialog.message";
inline constexpr std::string_view kConfirmDialogCommand = "__km.dialog.confirm";
// The save dialog followed by the shell's own write of the page's text to
// the chosen file: {title, defaultPath, filters, contents} → the path, or
// null when cancelled. The page never names the file it writes.
inline constexpr std::string_view kSaveTextFileCommand = "__km.dialog.save_text_file";
// The page's side of the dialogs it shows itself (page_dialogs.h):
// {id, answer} hands over the answer, {id} renews the dialog's lease.
inline constexpr std::string_view kDialogAnswerCommand = "__km.dialog.answer";
inline constexpr std::string_view kDialogKeepAliveCommand = "__km.dialog.keep_alive";
// The long work the pages started that still runs (work_journal.h), so a
// reloaded page shows it again: {} → {imports: [...]}.
inline constexpr std::string_view kRunningWorkCommand = "__km.work.running";
inline constexpr std::string_view kSetTitleCommand = "__km.window.set_title";
inline constexpr std::string_view kPolicyViolationCommand = "__km.page.policy_violation";
// The application menu: {id} runs the menu item `id` as the window's menu
// does (the browser host's page offers the item itself); {id, label, menu,
// checked} gives the window's item its text in the page's language and its
// check mark.
inline constexpr std::string_view kMenuEventCommand = "__km.menu.event";
inline constexpr std::string_view kMenuItemCommand = "__km.menu.set_item";
// The event carrying file drags and drops: {type, paths, position: {x, y}}.
inline constexpr std::string_view kDragDropEvent = "__km.drag-drop";

// What the page may change about its window.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void set_title(const std::string& title) = 0;
  // Labels the menu item `id` (in the menu labelled `menu`) and sets its check
  // mark; a host without a menu ignores it.
  virtual void set_menu_item(const std::string& id, const std::string& label, const std::string& menu, bool checked) {
    (void)id, (void)label, (void)menu, (void)checked;
  }
};

// Hands a policy violation report (one line) to whoever logs it.
using ViolationLog = std::function<void(const std::string& line)>;

class WorkJournal;

class PageBridge final : public lib::CommandHost {
 public:
  // `journal` (may be null: nothing is recorded and the running work is
  // always empty) records the batches the pages start.
  PageBridge(lib::CommandHost& commands, DialogProvider& dialogs, WindowControl& window,
             ViolationLog log_violation = {}, WorkJournal* journal = nullptr);
  // Answers a reserved name itself, passes every other name to the router.
  // A reserved name it does not know answers "未知的界面命令: {name}".
  void invoke(std::string_view name, const Json& args, lib::AnswerCallback done) override;
  // The same; the router's commands get `stream`, reserved names do not.
  void invoke_streamed(std::string_view name, const Json& args, std::shared_ptr<lib::AnswerStream> stream,
                       lib::AnswerCallback done) override;

 private:
  lib::CommandHost& commands_;
  DialogProvider& dialogs_;
  WindowControl& window_;
  ViolationLog log_violation_;
  WorkJournal* journal_;
};

// ---------------------------------------------------------------------------
// The window's message format

// One request from the page: {"id": n, "command": "...", "args": {...}}.
struct BridgeMessage {
  std::int64_t id = 0;
  std::string command;
  // Handed to the router as it came: a value that is not an object simply
  // has no keys there, as in the browser host.
  Json args = Json::object();
  // The args were nested deeper than kMaxJsonDepth and were not kept; the
  // request is answered with body_too_deep_text() instead of being run.
  bool args_too_deep = false;
  // A key the arguments repeat (its path starts below `args`): the command
  // is then refused with repeated_key_refusal instead of run.
  std::optional<RepeatedKey> repeated_key;
};

// Returns the request in `text`; fails when it is not such an object (the
// args default to {} when absent or null).
[[nodiscard]] Result<BridgeMessage> parse_bridge_message(std::string_view text);

// Returns the refusal both hosts answer for arguments that repeat a key
// anywhere (`r` as first_repeated_key found it in the argument object):
// "invalid args `{argument}` for command `{command}`: duplicate field `{key}`",
// the argument being the top-level key that holds the repetition. A parsed
// value would keep one of the two silently, so no command or record ever
// reads a repeated key.
std::string repeated_key_refusal(std::string_view command, const RepeatedKey& r);

// Returns the refusal both hosts answer for a command body nested deeper
// than kMaxJsonDepth: "请求体 JSON 嵌套超过 256 层".
std::string body_too_deep_text();

// Returns `text` safe to write as one line of a log: backslashes doubled and
// every control character (C0, DEL, C1) and line or paragraph separator
// (U+2028, U+2029) written as an escape such as "\n" or "\u{2028}";
// invalid UTF-8 is replaced. Page-supplied text goes through it before it
// reaches standard error, so a page cannot forge log lines.
std::string escape_log_text(std::string_view text);

// Returns `text` from the page or a peer as it may reach standard error:
// masked as the telemetry spool masks a detail string (credentials, document
// titles, local paths; cut to 1200 characters), then escape_log_text.
std::string page_log_text(std::string_view text);

// Returns the script that settles request `id` in the page with `answer`.
std::string settle_script(std::int64_t id, const lib::CommandAnswer& answer);

// Returns the script that delivers one event to the page's listeners.
std::string event_script(std::string_view name, const OrderedJson& payload);

// Returns the drag-and-drop payload the page receives.
OrderedJson drag_drop_payload(std::string_view type, const std::vector<std::string>& paths, double x, double y);

// ---------------------------------------------------------------------------
// Event broadcast

// The shell's event sink: every back-end event goes to each subscriber (the
// window, each open event stream of the browser host).
class EventHub final : public EventSink {
 public:
  using Listener = std::function<void(std::string_view name, const OrderedJson& payload)>;
  // Returns the id to unsubscribe with.
  std::uint64_t subscribe(Listener listener);
  void unsubscribe(std::uint64_t id);
  // Calls every subscriber on the calling thread; subscribers must not block.
  void emit(std::string_view name, const OrderedJson& payload) override;

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace km::shell
