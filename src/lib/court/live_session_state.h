// The live court session as the court commands reach it in AppState: the
// shared microphone flag, the running worker's input queue and the status.
// Its own file so the router's neighbours name it in one line.
#pragma once

#include <memory>

#include "lib/court/court_ports.h"

namespace km::state {
class AppState;
}

namespace km::lib {

// Returns the port over `state`'s live session (its lock is the live-session
// lock; a std::mutex is never left broken, so `with_session` always runs).
std::shared_ptr<LiveSessionPort> make_state_live_session(std::shared_ptr<state::AppState> state);

}  // namespace km::lib
