// The case commands: listing, creating, editing and deleting cases, their
// groups, folders and MCP switches, their hotwords, and the front end's log
// reports. Each reads its arguments by key, calls the case store (or a
// neighbour) and answers its result or its error text unchanged. Internal to
// the router: command_table.cpp is the only caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/router/command_router.h"

namespace km::state {
class AppState;
}

namespace km::lib::commands {

// The live worker's input frame that carries a new custom hotword list; the
// worker reads this number.
inline constexpr std::uint8_t kFrameCustomHotwords = 6;

// --- Synchronous ------------------------------------------------------------
CommandAnswer create_case_group(const Call& call);
CommandAnswer delete_case(const Call& call);
CommandAnswer delete_case_group(const Call& call);
CommandAnswer list_case_groups(const Call& call);
CommandAnswer rename_case_group(const Call& call);
CommandAnswer report_client_log(const Call& call);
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

// --- Bodies of the two setters the router answers itself --------------------
// Each returns the case's CaseSummary or the store's text unchanged.
CommandAnswer set_case_group_body(const Call& call, state::AppState& state, const std::string& case_id,
                                  const std::optional<std::string>& group_name);
CommandAnswer set_case_source_dir_body(const Call& call, state::AppState& state, const std::string& case_id,
                                       const std::optional<std::string>& source_dir);

}  // namespace km::lib::commands
