// The scripted dialog provider of the browser host and the tests.
#include "shell/dialogs.h"

namespace km::shell {

// Not pure virtual, so a provider whose dialogs the page does not show inherits this failure
// without overriding it.
Result<void> DialogProvider::answer(std::uint64_t, const Json&) { return fail("此窗口的对话框不由页面回答"); }

Result<void> DialogProvider::keep_alive(std::uint64_t) { return fail("此窗口的对话框不由页面回答"); }

// A queued nullopt is a scripted cancel that takes its turn: after nullopt and then {"a"}, the
// first open() reports cancelled and the second gives "a".
void ScriptedDialogs::push_open(std::optional<std::vector<std::string>> answer) {
  std::lock_guard lock(mu_);
  opens_.push_back(std::move(answer));
}

void ScriptedDialogs::push_save(std::optional<std::string> answer) {
  std::lock_guard lock(mu_);
  saves_.push_back(std::move(answer));
}

void ScriptedDialogs::push_confirm(bool answer) {
  std::lock_guard lock(mu_);
  confirms_.push_back(answer);
}

void ScriptedDialogs::open(const OpenDialogRequest& req,
                           std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::optional<std::vector<std::string>> answer;
  {
    // The lock ends with this block, before done runs: the callback may push answers or open
    // another dialog, which would lock the non-recursive mu_ again.
    std::lock_guard lock(mu_);
    seen_.push_back(req.title);
    if (!opens_.empty()) {
      answer = std::move(opens_.front());
      opens_.pop_front();
    }
  }
  done(std::move(answer));
}

void ScriptedDialogs::save(const SaveDialogRequest& req, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(req.title);
    if (!saves_.empty()) {
      answer = std::move(saves_.front());
      saves_.pop_front();
    }
  }
  done(std::move(answer));
}

// Takes nothing from a queue, since a message has no answer to script; it is recorded before done
// runs, so the callback already finds it in seen().
void ScriptedDialogs::message(const MessageRequest& req, std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    seen_.push_back(req.message);
  }
  done();
}

void ScriptedDialogs::confirm(const MessageRequest& req, std::function<void(bool)> done) {
  bool answer = false;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(req.message);
    if (!confirms_.empty()) {
      answer = confirms_.front();
      confirms_.pop_front();
    }
  }
  done(answer);
}

// Copies under the lock, so the caller's list stays unchanged while later requests are recorded.
std::vector<std::string> ScriptedDialogs::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace km::shell
