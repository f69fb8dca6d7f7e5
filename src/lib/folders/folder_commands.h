// The commands over a case's folders on disk that answer from the folder
// code: the offline mirror's status for the case view. Internal to the
// router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// --- Asynchronous (run on the worker pool) ----------------------------------
CommandAnswer get_case_mirror_status(const Call& call);

}  // namespace km::lib::commands
