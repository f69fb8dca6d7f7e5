// The review commands: anomalies, pending verifications, the redaction map,
// the permanent ignore list and deliverables. Each reads its arguments by
// key, calls one store operation and answers its result or error text
// unchanged. Internal to the router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// All synchronous.
CommandAnswer list_anomalies(const Call& call);
CommandAnswer update_anomaly(const Call& call);
CommandAnswer list_pending_verifications(const Call& call);
CommandAnswer update_pending_verification(const Call& call);
CommandAnswer list_redaction_entries(const Call& call);
CommandAnswer upsert_redaction_entry(const Call& call);
CommandAnswer toggle_redaction_entry(const Call& call);
CommandAnswer toggle_all_redaction_entries(const Call& call);
CommandAnswer delete_redaction_entry(const Call& call);
CommandAnswer list_case_ignored_files(const Call& call);
CommandAnswer ignore_case_files(const Call& call);
CommandAnswer unignore_case_file(const Call& call);
CommandAnswer list_deliverables(const Call& call);
CommandAnswer save_deliverable(const Call& call);
CommandAnswer delete_deliverable(const Call& call);

}  // namespace km::lib::commands
