// The field tables of the filing requests and their job builders.
#include "lib/organize/filing_requests.h"

namespace km::args {

using namespace km::lib;

const RecordSpec<ProposeFilingRequest>& RecordTraits<ProposeFilingRequest>::spec() {
  // The function-local static builds this table once, on the first call, and C++ makes that first
  // construction thread-safe; later calls return a reference to the same object. Each entry ties a
  // key text to a member pointer, so renaming a member leaves the key as it is, while editing the
  // text changes which key belongs to the member.
  static const RecordSpec<ProposeFilingRequest> s("ProposeFilingRequest", {
      field("case_id", &ProposeFilingRequest::case_id),
      field("profile", &ProposeFilingRequest::profile),
      field("lang", &ProposeFilingRequest::lang),
      field("side", &ProposeFilingRequest::side),
      field("minimal", &ProposeFilingRequest::minimal),
  });
  return s;
}

const RecordSpec<ExportFoldersRequest>& RecordTraits<ExportFoldersRequest>::spec() {
  using R = ExportFoldersRequest;
  static const RecordSpec<R> s("ExportFoldersRequest", {
      field("case_id", &R::case_id),
      field("target_dir", &R::target_dir),
      field("profile", &R::profile),
      field("lang", &R::lang),
      field("side", &R::side),
      field("minimal", &R::minimal),
      field("include_source", &R::include_source),
      field("overrides", &R::overrides),
  });
  return s;
}

const RecordSpec<AuditFolderRequest>& RecordTraits<AuditFolderRequest>::spec() {
  static const RecordSpec<AuditFolderRequest> s("AuditFolderRequest", {
      field("target_dir", &AuditFolderRequest::target_dir),
      field("lang", &AuditFolderRequest::lang),
      field("write_report", &AuditFolderRequest::write_report),
  });
  return s;
}

}  // namespace km::args

namespace km::lib {

using requests_internal::add;
using requests_internal::non_blank_trimmed;

namespace {

// The template options shared by the proposal and the export, in the order
// profile, lang, side; blank values are left out.
void add_template_options(std::vector<std::string>& options, const std::optional<std::string>& profile,
                          const std::optional<std::string>& lang, const std::optional<std::string>& side) {
  // The option gets the trimmed text held in `v`, not the field itself: " zh " goes out as "zh",
  // and a value of only spaces adds neither the flag nor a value.
  if (auto v = non_blank_trimmed(profile)) add(options, "--profile", *v);
  if (auto v = non_blank_trimmed(lang)) add(options, "--lang", *v);
  if (auto v = non_blank_trimmed(side)) add(options, "--side", *v);
}

}  // namespace

CliJob filing_propose_job(const ProposeFilingRequest& req) {
  CliJob job{.subcommand = "filing-propose"};
  add(job.options, kOptCaseId, req.case_id);
  add_template_options(job.options, req.profile, req.lang, req.side);
  // An absent `minimal` and an explicit false both leave the flag out, so the child cannot tell
  // them apart.
  if (req.minimal.value_or(false)) job.options.emplace_back("--minimal");
  return job;
}

CliJob filing_export_job(const ExportFoldersRequest& req) {
  CliJob job{.subcommand = "filing-export"};
  add(job.options, kOptCaseId, req.case_id);
  add(job.options, "--target-dir", req.target_dir);
  // Added without a condition because the document set below is present in both cases, if only as
  // an empty object.
  job.options.emplace_back(kOptConfigStdin);
  add_template_options(job.options, req.profile, req.lang, req.side);
  if (req.minimal.value_or(false)) job.options.emplace_back("--minimal");
  // Comparing the optional with false is true only when it holds false; an absent value compares
  // unequal and adds nothing. Testing `!req.include_source` instead would ask whether a value is
  // present and so add the flag for absent but not for false.
  if (req.include_source == false) job.options.emplace_back("--md-only");
  // Only presence is tested here, so a value that is held goes on whatever its JSON type.
  job.stdin_document = req.overrides ? to_ordered(*req.overrides) : OrderedJson::object();
  return job;
}

CliJob filing_audit_job(const AuditFolderRequest& req) {
  CliJob job{.subcommand = "filing-audit"};
  add(job.options, "--target-dir", req.target_dir);
  // The shared template helper is not used because this request has no profile or side to give it.
  if (auto v = non_blank_trimmed(req.lang)) add(job.options, "--lang", *v);
  if (req.write_report.value_or(false)) job.options.emplace_back("--write-report");
  return job;
}

}  // namespace km::lib
