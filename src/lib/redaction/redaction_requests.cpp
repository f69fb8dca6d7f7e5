// The field table of the redacted export request and its job builder.
#include "lib/redaction/redaction_requests.h"

#include "util/record/args.h"

namespace km::args {

using namespace km::lib;

const RecordSpec<RedactExportRequest>& RecordTraits<RedactExportRequest>::spec() {
  // Built on the first call and shared by later ones; C++ makes that initialisation thread-safe.
  static const RecordSpec<RedactExportRequest> s("RedactExportRequest", {
      field("case_id", &RedactExportRequest::case_id),
      field("mode", &RedactExportRequest::mode),
      field("output_path", &RedactExportRequest::output_path),
      field("include_summary", &RedactExportRequest::include_summary),
  });
  return s;
}

}  // namespace km::args

namespace km::lib {

using requests_internal::add;

CliJob redacted_export_job(const RedactExportRequest& req) {
  CliJob job{.subcommand = "redact-export"};
  add(job.options, kOptCaseId, req.case_id);
  add(job.options, "--mode", req.mode);
  add(job.options, "--output", req.output_path);
  // An unset optional compares unequal to false, so unset and true both add nothing. Testing
  // `!req.include_summary` instead would check presence, adding the flag for unset and dropping it
  // for an explicit false.
  if (req.include_summary == false) job.options.emplace_back("--no-summary");
  return job;
}

}  // namespace km::lib
