// The small case-job commands: each reads its arguments, runs one core.cli
// child to completion on the worker pool and answers what it printed (the
// export as its typed record). Internal to the router: command_table.cpp is
// the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// `caseId` → the case profile, read after the case's parties are refreshed.
CommandAnswer get_case_profile(const Call& call);
// `caseId`, `docKind`, `contentMarkdown`, `tableRows` (any JSON, optional) → the lint findings.
CommandAnswer lint_deliverable(const Call& call);
// `req`: AuditFolderRequest → the folder audit.
CommandAnswer audit_case_folder(const Call& call);
// `req`: CorrectTermRequest → the correction's counts.
CommandAnswer correct_case_term(const Call& call);
// `req`: ExportReportRequest → ExportReportResult.
CommandAnswer export_case_report(const Call& call);
// `req`: RebuildEmbeddingsRequest → RebuildEmbeddingsResult.
CommandAnswer rebuild_case_embeddings(const Call& call);

}  // namespace km::lib::commands
