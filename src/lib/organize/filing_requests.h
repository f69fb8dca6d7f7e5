// Request records of the dossier filing commands (filing proposal, export of
// the numbered folders, read-only folder audit) and the builders of their
// `core.cli` runs. No field has a decoding default: absent options are left
// out of the command line, and the builders apply the flag defaults.
#pragma once

#include <optional>
#include <string>

#include "lib/jobs/cli_job.h"

namespace km::lib {

// `req` of `propose_case_filing`.
struct ProposeFilingRequest {
  std::string case_id;
  std::optional<std::string> profile;  // blank counts as absent
  std::optional<std::string> lang;
  std::optional<std::string> side;
  std::optional<bool> minimal;  // only true
};

// `req` of `export_case_folders`.
struct ExportFoldersRequest {
  std::string case_id;
  std::string target_dir;  // used verbatim
  std::optional<std::string> profile;
  std::optional<std::string> lang;
  std::optional<std::string> side;
  std::optional<bool> minimal;         // only true
  std::optional<bool> include_source;  // only false leaves the originals out
  std::optional<Json> overrides;       // carried unchecked to standard input
};

// `req` of `audit_case_folder`; no case is involved.
struct AuditFolderRequest {
  std::string target_dir;  // used verbatim
  std::optional<std::string> lang;
  std::optional<bool> write_report;  // only true
};

// `filing-propose`: --case-id, then --profile, --lang, --side with the
// trimmed values when not blank, --minimal when true; no standard input.
CliJob filing_propose_job(const ProposeFilingRequest& req);

// `filing-export`: --case-id, --target-dir, --config-stdin, then the
// template options as above, --minimal when true, --md-only when
// include_source is false; standard input `overrides`, or {} when absent.
CliJob filing_export_job(const ExportFoldersRequest& req);

// `filing-audit`: --target-dir, --lang (trimmed, when not blank),
// --write-report when true; no case id, no standard input.
CliJob filing_audit_job(const AuditFolderRequest& req);

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::ProposeFilingRequest> {
  static const RecordSpec<km::lib::ProposeFilingRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::ExportFoldersRequest> {
  static const RecordSpec<km::lib::ExportFoldersRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::AuditFolderRequest> {
  static const RecordSpec<km::lib::AuditFolderRequest>& spec();
};
