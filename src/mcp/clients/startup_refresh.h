// The start-up repair of the program's MCP entries, run once by the start-up
// background thread: the case database is initialised, then Kimi's entries
// are written again when they have gone stale. Its own file because it is
// the only part of the client writers that needs the application state.
#pragma once

#include <functional>

#include "mcp/clients/client_locations.h"
#include "mcp/clients/server_launch.h"

namespace km::state {
class AppState;
}

namespace km::mcp {

// Initialises the case database at the state's current path (outcome
// ignored), then runs refresh_kimi_client_configs with `launch`, asked only
// when Kimi is written. Reports nothing.
void refresh_mcp_client_configs(state::AppState& state, const std::function<McpServerLaunch()>& launch,
                                const ClientEnvironment& env = ClientEnvironment::from_process());

}  // namespace km::mcp
