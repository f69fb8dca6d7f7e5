// The one door from a page host (the desktop window or the browser host) to
// the back end's commands: invoke a command by name with one JSON argument
// object, get its answer (a JSON value or one error text) through a callback.
// The command router implements it; the shell and the test harness call it.
#pragma once

#include <functional>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace km::lib {

// A command's answer: its JSON value (records keep their key order), or the
// user-facing error text.
using CommandAnswer = Result<OrderedJson>;
using AnswerCallback = std::function<void(CommandAnswer)>;

class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Runs command `name` with `args` (a JSON object of camelCase keys).
  // A synchronous command calls `done` before returning; an asynchronous one
  // calls it later from a worker thread. `done` is called exactly once.
  virtual void invoke(std::string_view name, const Json& args, AnswerCallback done) = 0;
  // Reacts to the application menu's item `item_id` (the window's menu, or
  // the page's own item in the browser host); hosts without menu items
  // ignore it. Never fails.
  virtual void handle_menu_event(std::string_view item_id) { (void)item_id; }
};

// Returns the answer of `invoke`, waiting for an asynchronous command.
CommandAnswer invoke_and_wait(CommandHost& host, std::string_view name, const Json& args);

}  // namespace km::lib
