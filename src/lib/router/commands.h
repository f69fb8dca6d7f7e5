// The handlers of the commands that are built, one function per command
// name. Internal to the router: the table in command_table.cpp is the only
// caller; the shell and tests go through CommandRouter.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

CommandAnswer auth_logout(const Call& call);
CommandAnswer auth_set_api_base_url(const Call& call);
CommandAnswer auth_sync_account(const Call& call);
CommandAnswer cancel_analysis(const Call& call);
CommandAnswer cancel_chat(const Call& call);
CommandAnswer cancel_court_models_download(const Call& call);
CommandAnswer cancel_import_job(const Call& call);
CommandAnswer get_auth_status(const Call& call);
CommandAnswer get_court_live_session_status(const Call& call);
CommandAnswer get_courtroom_env_status(const Call& call);
CommandAnswer get_mcp_client_configs(const Call& call);
CommandAnswer get_mcp_http_status(const Call& call);
CommandAnswer get_settings(const Call& call);
CommandAnswer install_all_detected_mcp_configs(const Call& call);
CommandAnswer reassign_court_utterance_speaker(const Call& call);
CommandAnswer resolve_source_file_path(const Call& call);
CommandAnswer reveal_in_finder(const Call& call);
CommandAnswer rotate_mcp_http_token(const Call& call);
CommandAnswer set_case_group(const Call& call);
CommandAnswer set_case_source_dir(const Call& call);
CommandAnswer set_court_live_speaker_role(const Call& call);
CommandAnswer set_court_mic_paused(const Call& call);
CommandAnswer start_app_update(const Call& call);
CommandAnswer start_case_analysis(const Call& call);
CommandAnswer start_case_chat(const Call& call);
CommandAnswer start_mcp_http_server(const Call& call);
CommandAnswer stop_mcp_http_server(const Call& call);
CommandAnswer uninstall_mcp_config(const Call& call);

}  // namespace km::lib::commands
