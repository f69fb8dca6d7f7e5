// The window's door to the back end while the back end is still being built:
// the page loads at once, and the commands it sends before the router exists
// wait here and are handed to it, in the order they came, once it does.
//
//   HeldCommands held;                 // what the page's bridge calls
//   … the page invokes, the calls wait …
//   held.attach(router);               // every held call runs, then each new one
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "lib/router/command_host.h"

namespace km::shell {

class HeldCommands final : public lib::CommandHost {
 public:
  // Passes the call to the router once one is attached; holds it until then.
  void invoke(std::string_view name, const Json& args, lib::AnswerCallback done) override;
  void invoke_streamed(std::string_view name, const Json& args, std::shared_ptr<lib::AnswerStream> stream,
                       lib::AnswerCallback done) override;
  void handle_menu_event(std::string_view item_id) override;

  // Hands every held call to `router` in arrival order (calls that arrive
  // meanwhile queue behind them), then passes each later call straight on.
  // Only the first call attaches; `router` must outlive this object.
  void attach(lib::CommandHost& router);
  // Whether a router is attached.
  [[nodiscard]] bool attached() const;

 private:
  using Call = std::function<void(lib::CommandHost&)>;
  // Runs `call` on the router, or holds it.
  void pass_or_hold(Call call);

  mutable std::mutex mu_;
  lib::CommandHost* router_ = nullptr;
  bool attaching_ = false;
  std::vector<Call> held_;
};

}  // namespace km::shell
