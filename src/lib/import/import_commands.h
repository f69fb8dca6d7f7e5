// The commands that bring files into a case: the import scan of picked or
// dropped paths, the staging of dropped files into the case's folder, the
// incremental scan of the case's folder and its finalisation, and the start
// of an import batch. Internal to the router: command_table.cpp is the only
// caller.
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
// → BatchImportStarted {job_id, case_id, items}; the batch then reports
// through "import-progress".
CommandAnswer start_batch_import(const Call& call);
// → the job id of a batch of the one file.
CommandAnswer start_import_pdf(const Call& call);

}  // namespace km::lib::commands
