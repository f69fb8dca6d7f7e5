// The request record of the redacted export (`export_redacted_bundle`) and
// the one `core.cli` run it becomes. The redaction area's other commands
// take top-level keys only.
#pragma once

#include <optional>
#include <string>

#include "lib/jobs/cli_job.h"

namespace km::lib {

// `req` of `export_redacted_bundle`.
struct RedactExportRequest {
  std::string case_id;
  std::string mode;  // "single_docx", "single_md" or "folder_md", unchecked
  std::string output_path;
  std::optional<bool> include_summary;  // only false leaves the summary out
};

// `redact-export` with --case-id, --mode, --output, and --no-summary only
// when include_summary is false.
CliJob redacted_export_job(const RedactExportRequest& req);

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::RedactExportRequest> {
  static const RecordSpec<km::lib::RedactExportRequest>& spec();
};
