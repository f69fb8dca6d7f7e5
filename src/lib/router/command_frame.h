// The frame most command bodies share: the shared state, then the arguments
// in the order the command lists them, then the neighbour it forwards to; the
// first that is missing or refused is the answer, unchanged. Its own file so
// every area's bodies run in the one frame instead of each spelling it out.
//
//   return with_state_and_neighbour(call, &Neighbours::mcp, Args<std::string>{"clientId"},
//                                   [](state::AppState&, McpService& mcp, const std::string& id) {
//                                     return value_answer(mcp.uninstall(id));
//                                   });
#pragma once

#include <array>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/router/command_router.h"

namespace km::state {
class AppState;
}

namespace km::lib::commands {

// The keys of the arguments a command reads, each with its type, in the
// order they are read: `Args<std::string, bool>{"caseId", "enabled"}`.
template <typename... Ts>
struct Args {
  std::array<std::string_view, sizeof...(Ts)> keys;
};
// For a command that reads no arguments.
inline constexpr Args<> kNoArgs{};

namespace internal {

// Returns the arguments read in order, or the first refusal. A command that
// reads none never looks at its body (a raw byte body is no refusal then).
template <typename... Ts>
[[nodiscard]] Result<std::tuple<Ts...>> read(const Call& call, const Args<Ts...>& args) {
  if constexpr (sizeof...(Ts) == 0) {
    return std::tuple<>{};
  } else {
    return std::apply([&](auto... keys) { return call.args<Ts...>(keys...); }, args.keys);
  }
}

}  // namespace internal

// Returns `fn(args...)` once the arguments were read; else the first refusal.
template <typename... Ts, typename Fn>
CommandAnswer with_args(const Call& call, const Args<Ts...>& args, Fn&& fn) {
  auto a = internal::read(call, args);
  if (!a) return std::unexpected(a.error());
  return std::apply([&](auto&... v) -> CommandAnswer { return std::forward<Fn>(fn)(v...); }, *a);
}

// Returns `fn(state, args...)` once the state and then the arguments were
// read; else the missing-state answer or the first argument refusal.
template <typename... Ts, typename Fn>
CommandAnswer with_state(const Call& call, const Args<Ts...>& args, Fn&& fn) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  return with_args(call, args, [&](auto&... v) -> CommandAnswer { return std::forward<Fn>(fn)(**st, v...); });
}

// Returns `fn(neighbour, args...)` once the arguments and then the neighbour
// in `slot` were there, for a command that reads no state; else the first
// refusal, or "功能尚未实现: {name}" for a neighbour that is not built.
template <typename Port, typename... Ts, typename Fn>
CommandAnswer with_neighbour(const Call& call, std::shared_ptr<Port> Neighbours::*slot, const Args<Ts...>& args,
                             Fn&& fn) {
  return with_args(call, args, [&](auto&... v) -> CommandAnswer {
    Port* port = (call.neighbours().*slot).get();
    if (port == nullptr) return call.not_built();
    return std::forward<Fn>(fn)(*port, v...);
  });
}

// Returns `fn(state, neighbour, args...)` once the state, the arguments and
// the neighbour were there, checked in this order; else the first refusal.
template <typename Port, typename... Ts, typename Fn>
CommandAnswer with_state_and_neighbour(const Call& call, std::shared_ptr<Port> Neighbours::*slot,
                                       const Args<Ts...>& args, Fn&& fn) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  return with_neighbour(call, slot, args, [&](Port& port, auto&... v) -> CommandAnswer {
    return std::forward<Fn>(fn)(**st, port, v...);
  });
}

}  // namespace km::lib::commands
