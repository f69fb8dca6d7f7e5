// The redaction job commands: each reads its arguments, runs one redaction
// job to completion on the worker pool and answers its result record.
// Internal to the router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// `caseId` → RedactionScanResult, after the case database is set up.
CommandAnswer scan_case_redaction(const Call& call);
// `req`: RedactExportRequest → RedactExportResult.
CommandAnswer export_redacted_bundle(const Call& call);
// `caseId`, `outputPath` → RedactBackupResult.
CommandAnswer export_redaction_map_backup(const Call& call);
// `caseId`, `text` → RestoreTextResult.
CommandAnswer restore_redacted_text(const Call& call);
// `caseId`, `inputPath`, `outputPath` → RestoreFileResult.
CommandAnswer restore_redacted_file(const Call& call);

}  // namespace km::lib::commands
