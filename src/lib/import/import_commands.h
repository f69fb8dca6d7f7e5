// The commands that bring files into a case before the import runs: the
// import scan of picked or dropped paths, the staging of dropped files into
// the case's folder, and the incremental scan of the case's folder and its
// finalisation. Internal to the router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// --- Asynchronous (run on the worker pool) ----------------------------------
// → the import review list, [ScannedImportFile…].
CommandAnswer scan_import_paths(const Call& call);
// → the staging object, or the staging's text.
CommandAnswer stage_dropped_files_to_case(const Call& call);
// → the tool's JSON value unchanged, or its text.
CommandAnswer scan_incremental_case_folder(const Call& call);
CommandAnswer finalize_incremental_sync(const Call& call);

}  // namespace km::lib::commands
