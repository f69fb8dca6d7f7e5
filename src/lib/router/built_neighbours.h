// The neighbours the program wires into its command router: one place that
// says which neighbour implementations exist so far. A neighbour left null
// makes its commands answer "功能尚未实现: {name}".
//
//   lib::RouterConfig config;
//   config.state = state;
//   config.neighbours = lib::built_neighbours(state);
#pragma once

#include <memory>

#include "lib/router/neighbours.h"

namespace km::state {
class AppState;
}

namespace km::lib {

// Returns every neighbour built so far, over `state`. Cannot fail.
Neighbours built_neighbours(const std::shared_ptr<state::AppState>& state);

}  // namespace km::lib
