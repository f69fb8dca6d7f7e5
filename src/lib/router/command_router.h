// The command router: every one of the 140 command names the front end
// sends, mapped to its handler and kind. Synchronous and router commands run
// on the calling thread and answer before `invoke` returns; asynchronous ones
// run on the blocking worker pool and answer from there. The menu handler
// that flips advanced mode lives here too, since it shares the frame.
//
//   lib::CommandRouter router({.state = state, .neighbours = {...}});
//   auto answer = lib::invoke_and_wait(router, "list_case_groups", Json::object());
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "util/record/args.h"
#include "lib/router/command_host.h"
#include "lib/router/neighbours.h"
#include "lib/router/worker_pool.h"
#include "util/events.h"

namespace km::state {
class AppState;
}

namespace km::lib {

// The menu item whose events flip advanced mode; the shell names its menu
// item with this identifier.
inline constexpr std::string_view kToggleAdvancedModeMenuId = "toggle_advanced_mode";
// The event sent after advanced mode changed; the front end listens to it.
inline constexpr std::string_view kAdvancedModeChangedEvent = "advanced-mode-changed";

enum class CommandKind {
  sync,    // runs on the calling thread, answers before returning
  async,   // runs on the worker pool, answers from there
  router,  // answered by the router itself on the calling thread
};

// Everything the router hands to handlers.
struct RouterConfig {
  // The shared state; null only where a test wants the missing-state answer.
  std::shared_ptr<state::AppState> state;
  Neighbours neighbours;
  // Where command events go; null means the state's own sink.
  std::shared_ptr<EventSink> events;
  WorkerPool::Options pool;
};

// One request as a handler sees it.
class Call {
 public:
  Call(std::string_view command, args::Body body, const RouterConfig& config, AnswerStream* stream = nullptr)
      : command_(command), body_(body), config_(config), stream_(stream) {}

  std::string_view command() const { return command_; }
  const args::Body& body() const { return body_; }
  const Neighbours& neighbours() const { return config_.neighbours; }

  // Returns the shared state, or the missing-state answer naming the command.
  [[nodiscard]] Result<state::AppState*> state() const;
  // The same as its owner, for work that outlives the call (a job's worker
  // thread keeps the state alive while it runs).
  [[nodiscard]] Result<std::shared_ptr<state::AppState>> shared_state() const;

  // Returns the arguments `keys` read in order as `Ts`, or the first refusal.
  template <typename... Ts, typename... Keys>
  [[nodiscard]] Result<std::tuple<Ts...>> args(Keys... keys) const {
    return args::read_args<Ts...>(command_, body_, keys...);
  }

  // Returns the answer of a command whose body (or neighbour) is not built:
  // "功能尚未实现: {name}".
  CommandAnswer not_built() const;

  // Sends one event to the router's sink (or the state's).
  void emit(std::string_view name, const OrderedJson& payload) const;

  // Where the answer may be written in pieces, when the host offers it.
  AnswerStream* answer_stream() const { return stream_; }

 private:
  std::string_view command_;
  args::Body body_;
  const RouterConfig& config_;
  AnswerStream* stream_ = nullptr;
};

using Handler = CommandAnswer (*)(const Call&);

// One line of the command table.
struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  Handler handler;
};

// One command whose body is not built yet; it answers "功能尚未实现: {name}".
struct PendingCommand {
  std::string_view name;
  CommandKind kind;
};

// Returns the commands with a built handler, and those still pending; the
// two lists together hold every command name exactly once.
std::span<const CommandEntry> built_commands();
std::span<const PendingCommand> pending_commands();

// Returns the text an asynchronous command answers when its work ended
// abnormally: "后台任务执行异常: {e}" or the command's own text.
std::string abnormal_end_text(std::string_view command, std::string_view what);

class CommandRouter final : public CommandHost {
 public:
  explicit CommandRouter(RouterConfig config);
  // Waits for the asynchronous commands still running.
  ~CommandRouter() override;

  // Runs `name`; an unknown name answers "Command {name} not found".
  void invoke(std::string_view name, const Json& args, AnswerCallback done) override;
  // The same; an asynchronous command's handler sees `stream` (the task
  // keeps it alive).
  void invoke_streamed(std::string_view name, const Json& args, std::shared_ptr<AnswerStream> stream,
                       AnswerCallback done) override;
  // Runs `name` with a raw byte body, on which every argument read fails.
  void invoke_bytes(std::string_view name, AnswerCallback done);

  // Returns true when `name` is a command (it then answers through `done`,
  // now or later); false for any other name, leaving `done` uncalled.
  bool invoke_handler(std::string_view name, const args::Body& body, AnswerCallback& done,
                      std::shared_ptr<AnswerStream> stream = nullptr);

  // Reacts to one menu event: `kToggleAdvancedModeMenuId` flips advanced mode
  // and emits "advanced-mode-changed" with the new value; a failed change is
  // dropped silently. Every other identifier is ignored.
  void handle_menu_event(std::string_view item_id) override;

  // Returns the kind of `name`, or none for an unknown name.
  std::optional<CommandKind> kind_of(std::string_view name) const;

 private:
  struct Table;
  RouterConfig config_;
  std::unique_ptr<Table> table_;
  WorkerPool pool_;
};

}  // namespace km::lib
