// The dialogs of the browser host, shown by the page itself: a request goes
// to every open page as an event, the page shows it as a modal panel and
// answers through the bridge, and the answer reaches the waiting command
// exactly as a GTK dialog's would. A dialog no page keeps alive (no page
// open, the page closed or reloaded) answers "cancelled" within a bounded
// time, so no command waits forever.
//
//   PageDialogs dialogs(hub);
//   PageBridge bridge(router, dialogs, window);   // answers come back through it
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "shell/dialogs.h"
#include "util/events.h"

namespace km::shell {

// Event names the page listens to; frontend/src/shared/dialogs/ uses the
// same texts. The request carries {id, kind: "open" | "save" | "message" |
// "confirm", title, defaultPath, directory, multiple, filters, purpose,
// message, messageKind}; "closed" carries {id} once the dialog is answered
// or cancelled, so every other page showing it takes it down.
inline constexpr std::string_view kDialogRequestEvent = "__km.dialog-request";
inline constexpr std::string_view kDialogClosedEvent = "__km.dialog-closed";

class PageDialogs final : public DialogProvider {
 public:
  struct Timing {
    // How long a request waits for a page to say it shows it.
    std::chrono::milliseconds first_sight{std::chrono::seconds(8)};
    // How long one keep-alive from the page holds the dialog open; the page
    // renews it several times within this.
    std::chrono::milliseconds lease{std::chrono::seconds(8)};
  };

  explicit PageDialogs(EventSink& events) : PageDialogs(events, Timing{}) {}
  PageDialogs(EventSink& events, Timing timing);
  // Answers every open dialog "cancelled".
  ~PageDialogs() override;
  PageDialogs(const PageDialogs&) = delete;
  PageDialogs& operator=(const PageDialogs&) = delete;

  void open(const OpenDialogRequest& req, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void save(const SaveDialogRequest& req, std::function<void(std::optional<std::string>)> done) override;
  void message(const MessageRequest& req, std::function<void()> done) override;
  void confirm(const MessageRequest& req, std::function<void(bool)> done) override;

  // Hands the page's answer to dialog `id`: open: a list of absolute paths
  // (null or [] cancels); save: an absolute path or null; confirm: a flag;
  // message: anything. Fails, leaving the dialog open, when the answer does
  // not fit the request (a relative or missing path, NUL, several paths for
  // a single choice); fails with "对话框已关闭" for an id no longer open.
  [[nodiscard]] Result<void> answer(std::uint64_t id, const Json& answer) override;
  // Renews the lease of dialog `id`; fails with "对话框已关闭" when it is gone.
  [[nodiscard]] Result<void> keep_alive(std::uint64_t id) override;

  // Answers every open dialog "cancelled" (the host is stopping).
  void cancel_all();

  // Returns the number of dialogs waiting for the page (for tests).
  std::size_t open_count() const;

 private:
  using Clock = std::chrono::steady_clock;
  // Hands the checked answer to the waiting command; run outside the lock.
  using Deliver = std::function<void()>;
  // Checks the page's answer (null: cancelled) and returns its delivery, or
  // the refusal that leaves the dialog open.
  using Settle = std::function<Result<Deliver>(const Json* answer)>;
  struct Pending {
    OrderedJson request;
    Settle settle;
    Clock::time_point deadline;
  };

  std::uint64_t add(OrderedJson request, Settle settle);
  static void cancel(Pending& p);
  void reap_loop();

  EventSink& events_;
  Timing timing_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread reaper_;
};

}  // namespace km::shell
