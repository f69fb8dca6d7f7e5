// Holds the page's commands until the router exists, then hands them over.
#include "shell/held_commands.h"

#include <string>

namespace km::shell {

void HeldCommands::pass_or_hold(Call call) {
  lib::CommandHost* router = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!router_) {
      held_.push_back(std::move(call));
      return;
    }
    router = router_;
  }
  call(*router);
}

void HeldCommands::invoke(std::string_view name, const Json& args, lib::AnswerCallback done) {
  pass_or_hold([name = std::string(name), args, done = std::move(done)](lib::CommandHost& router) mutable {
    router.invoke(name, args, std::move(done));
  });
}

void HeldCommands::invoke_streamed(std::string_view name, const Json& args, std::shared_ptr<lib::AnswerStream> stream,
                                   lib::AnswerCallback done) {
  pass_or_hold([name = std::string(name), args, stream = std::move(stream),
                done = std::move(done)](lib::CommandHost& router) mutable {
    router.invoke_streamed(name, args, std::move(stream), std::move(done));
  });
}

void HeldCommands::handle_menu_event(std::string_view item_id) {
  pass_or_hold([item = std::string(item_id)](lib::CommandHost& router) { router.handle_menu_event(item); });
}

void HeldCommands::attach(lib::CommandHost& router) {
  {
    std::lock_guard lock(mu_);
    if (router_ || attaching_) return;
    attaching_ = true;
  }
  // The held calls run outside the lock: a synchronous command answers
  // before it returns, and its answer may send the next call here.
  for (;;) {
    std::vector<Call> calls;
    {
      std::lock_guard lock(mu_);
      if (held_.empty()) {
        router_ = &router;
        return;
      }
      calls.swap(held_);
    }
    for (auto& call : calls) call(router);
  }
}

bool HeldCommands::attached() const {
  std::lock_guard lock(mu_);
  return router_ != nullptr;
}

}  // namespace km::shell
