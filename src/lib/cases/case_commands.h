// The case commands: listing, creating, editing and deleting cases, their
// groups, folders and MCP switches, and their hotwords; each answers the case
// store's result or text unchanged. Internal to the router: command_table.cpp
// is the only caller.
#pragma once

#include "lib/cases/case_ports.h"
#include "lib/router/command_router.h"

namespace km::lib::commands {

// Returns the folder rules: the router's when it was given some (tests),
// else the built-in ones. Every command that binds or derives a case folder
// judges it by these.
const CaseFolderRules& case_folder_rules(const Call& call);

// --- Answered by the router itself ------------------------------------------
// Each → the case's CaseSummary, or the store's text unchanged.
CommandAnswer set_case_group(const Call& call);
CommandAnswer set_case_source_dir(const Call& call);

// --- Synchronous ------------------------------------------------------------
CommandAnswer create_case_group(const Call& call);
CommandAnswer delete_case(const Call& call);
CommandAnswer delete_case_group(const Call& call);
CommandAnswer list_case_groups(const Call& call);
CommandAnswer rename_case_group(const Call& call);
CommandAnswer set_case_filing_dir(const Call& call);
CommandAnswer toggle_case_mcp(const Call& call);
CommandAnswer toggle_case_mcp_redact(const Call& call);

// --- Asynchronous (run on the worker pool) ----------------------------------
CommandAnswer create_case(const Call& call);
CommandAnswer get_case_hotwords(const Call& call);
CommandAnswer list_cases(const Call& call);
CommandAnswer update_case(const Call& call);
CommandAnswer update_case_custom_hotwords(const Call& call);
CommandAnswer update_case_trial_stage(const Call& call);

}  // namespace km::lib::commands
