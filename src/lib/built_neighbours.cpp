// Which neighbour implementations the program uses; each subsystem adds its
// line here when it lands.
#include "lib/built_neighbours.h"

#include "lib/live_session_state.h"

namespace km::lib {

Neighbours built_neighbours(const std::shared_ptr<state::AppState>& state) {
  Neighbours n;
  n.live_session = make_state_live_session(state);
  return n;
}

}  // namespace km::lib
