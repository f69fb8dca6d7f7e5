// Which neighbour implementations the program uses; each subsystem adds its
// line here when it lands.
#include "lib/router/built_neighbours.h"

#include "lib/account/account_service.h"
#include "lib/assistants/chat_service.h"
#include "lib/court/live_session_state.h"
#include "lib/documents/system_opener.h"
#include "lib/documents/vault_files.h"
#include "lib/jobs/analysis_service.h"
#include "lib/search/search_commands.h"
#include "lib/telemetry/telemetry_spool.h"
#include "lib/updates/update_service.h"
#include "lib/assistants/mcp_service.h"
#include "platform/desktop_open.h"
#include "platform/user_folder.h"
#include "state/app_state.h"
#include "telemetry/telemetry.h"

namespace km::lib {

Neighbours built_neighbours(const std::shared_ptr<state::AppState>& state) {
  Neighbours n;
  // The one credential store of the state holds the session tokens too.
  n.account = make_account_service(state ? state->credentials : nullptr, platform::auth_home_dir());
  n.live_session = make_state_live_session(state);
  n.telemetry = make_spool_telemetry(platform::auth_home_dir());
  n.document_opener = make_system_document_opener(platform::desktop_open_program());
  n.files = make_vault_file_service(platform::desktop_open_program());
  n.case_search = make_store_case_search();
  n.analysis = make_analysis_service(state);
  n.chat = make_chat_service(state);
  n.mcp = make_mcp_service(state);
  n.updater = make_program_update_service(state, platform::auth_home_dir());
  return n;
}

}  // namespace km::lib
