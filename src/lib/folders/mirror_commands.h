// The offline mirror commands of a case (take along, bring home, let go) and
// the move of its project folder. Internal to the router: command_table.cpp
// is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// --- Asynchronous (run on the worker pool) ----------------------------------
CommandAnswer sync_case_offline_mirror(const Call& call);
CommandAnswer release_case_offline_mirror(const Call& call);
CommandAnswer sync_mirror_back_to_source(const Call& call);
CommandAnswer relocate_case_source_dir(const Call& call);

}  // namespace km::lib::commands
