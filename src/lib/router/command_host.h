// The one door from a page host (the desktop window or the browser host) to
// the back end's commands: invoke a command by name with one JSON argument
// object, get its answer (a JSON value or one error text) through a callback.
// The command router implements it; the shell and the test harness call it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace km::lib {

// A command's answer: its JSON value (records keep their key order), or the
// user-facing error text.
using CommandAnswer = Result<OrderedJson>;
using AnswerCallback = std::function<void(CommandAnswer)>;

// Where a command may write its answer's JSON text while it is still making
// it, for a host that sends the text as it comes (the browser host): a
// search of every hit sends its count before its ordered rows are read.
// A command that wrote anything answers null on success, and what it wrote
// is its answer; a failure after the first bytes can only cut the answer off.
// Commands that do not write pieces answer as usual.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // Appends the next bytes of the answer's text; false once the reader has
  // gone, and the command then stops.
  [[nodiscard]] virtual bool write(std::string_view bytes) = 0;
};

class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Runs command `name` with `args` (a JSON object of camelCase keys).
  // A synchronous command calls `done` before returning; an asynchronous one
  // calls it later from a worker thread. `done` is called exactly once.
  virtual void invoke(std::string_view name, const Json& args, AnswerCallback done) = 0;
  // The same, offering `stream` to a command that can write its answer in
  // pieces (see AnswerStream); a host that offers none to its commands
  // answers as `invoke` does.
  virtual void invoke_streamed(std::string_view name, const Json& args, std::shared_ptr<AnswerStream> stream,
                               AnswerCallback done) {
    (void)stream;
    invoke(name, args, std::move(done));
  }
  // Reacts to the application menu's item `item_id` (the window's menu, or
  // the page's own item in the browser host); hosts without menu items
  // ignore it. Never fails.
  virtual void handle_menu_event(std::string_view item_id) { (void)item_id; }
};

// Returns the answer of `invoke`, waiting for an asynchronous command.
CommandAnswer invoke_and_wait(CommandHost& host, std::string_view name, const Json& args);

}  // namespace km::lib
