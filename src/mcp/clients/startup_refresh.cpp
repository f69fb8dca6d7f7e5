// The start-up repair over the application state.
#include "mcp/clients/startup_refresh.h"

#include "db/core/connection.h"
#include "mcp/clients/client_catalogue.h"
#include "state/app_state.h"

namespace km::mcp {

void refresh_mcp_client_configs(state::AppState& state, const std::function<McpServerLaunch()>& launch,
                                const ClientEnvironment& env) {
  (void)db::init_db(state::get_db_path(state), state.vault_root);
  // Runs whatever init_db returned, so a database failure does not hold back the client entries.
  // The launch function is handed on without being called here.
  refresh_kimi_client_configs(env, launch);
}

}  // namespace km::mcp
