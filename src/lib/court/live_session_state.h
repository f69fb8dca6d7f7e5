// The live court session as the court commands reach it in AppState, until
// court mode brings its live worker: the microphone flag and the session mode
// are the state's own, and a session without a worker has no input channel.
// Its own file so that court mode can replace it without touching the router.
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
