// The job commands: starting a case analysis, and cancelling an import, a
// chat or an analysis by its job id. Internal to the router:
// command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// `req`: AnalysisRequest → the analysis job's "anm_…" id, answered as soon
// as the job is registered and started; the work reports through its events.
CommandAnswer start_case_analysis(const Call& call);

// `jobId` → the job registry's answer. The one registry serves every kind of
// job: any of the three cancels any job whose id it is given.
CommandAnswer cancel_analysis(const Call& call);
CommandAnswer cancel_chat(const Call& call);
CommandAnswer cancel_import_job(const Call& call);

}  // namespace km::lib::commands
