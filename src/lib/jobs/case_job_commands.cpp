// Bodies of the small case-job commands: the request builders make the
// options, the sidecar frame runs the child with the job's texts.
#include "lib/jobs/case_job_commands.h"

#include <optional>
#include <string>

#include "db/core/records_bodies.h"
#include "lib/jobs/job_requests.h"
#include "lib/organize/filing_requests.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "sidecar/case_jobs.h"
#include "sidecar/embeddings_job.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

// Runs the small case commands: each gives with_state its argument names and a lambda that
// receives the app state and the decoded values. The folder audit, term correction and report
// export share one path, in which a builder yields a CliJob, command_of and input_of split it into
// command line and standard input, and a run_core_cli function takes both halves. The profile,
// lint and embeddings commands call a sidecar function of their own instead. Plain JSON leaves
// through json_answer, which passes an error on unchanged, and typed records leave through
// record_answer.
CommandAnswer json_answer(const Result<Json>& r) {
  if (!r) return std::unexpected(r.error());
  return to_ordered(*r);
}

// Carries only the subcommand and options. The job's document is not part of the command, so a
// caller must also pass input_of for the same job; otherwise a child told to read its
// configuration from standard input would get none.
platform::Command command_of(const state::AppState& st, const CliJob& job) {
  return sidecar::core_cli_command(st, job.subcommand, job.options);
}

// The document in the frame's form: keys of every object in byte order.
sidecar::CoreCliInput input_of(const CliJob& job) {
  sidecar::CoreCliInput in;
  // A job without a document leaves the field unset, so "no input" stays distinct from an empty
  // object.
  if (job.stdin_document) in.stdin_document = to_free(*job.stdin_document);
  return in;
}

}  // namespace

CommandAnswer get_case_profile(const Call& call) {
  return with_state(call, Args<std::string>{"caseId"}, [](state::AppState& st, const std::string& case_id) {
    return json_answer(sidecar::get_case_profile(st, case_id));
  });
}

CommandAnswer lint_deliverable(const Call& call) {
  return with_state(call,
                    Args<std::string, std::string, std::string, std::optional<Json>>{"caseId", "docKind",
                                                                                    "contentMarkdown", "tableRows"},
                    [](state::AppState& st, const std::string& case_id, const std::string& doc_kind,
                       const std::string& markdown, const std::optional<Json>& table_rows) {
                      // `table_rows` is handed over still optional, so the sidecar can tell a
                      // request without rows from one with an empty list.
                      return json_answer(sidecar::lint_deliverable(st, case_id, doc_kind, markdown, table_rows));
                    });
}

CommandAnswer audit_case_folder(const Call& call) {
  return with_state(call, Args<AuditFolderRequest>{"req"}, [](state::AppState& st, const AuditFolderRequest& req) {
    const CliJob job = filing_audit_job(req);
    return json_answer(sidecar::run_core_cli_json(command_of(st, job), sidecar::kAuditFolderTexts, input_of(job)));
  });
}

CommandAnswer correct_case_term(const Call& call) {
  return with_state(call, Args<CorrectTermRequest>{"req"}, [](state::AppState& st, const CorrectTermRequest& req) {
    const CliJob job = correct_term_job(req);
    return json_answer(sidecar::run_core_cli_json(command_of(st, job), sidecar::kCorrectTermTexts, input_of(job)));
  });
}

CommandAnswer export_case_report(const Call& call) {
  return with_state(call, Args<ExportReportRequest>{"req"}, [](state::AppState& st, const ExportReportRequest& req) {
    const CliJob job = export_report_job(req);
    // The template argument names the record the child's output is read as, which is why this
    // command answers through record_answer and not json_answer.
    return record_answer(sidecar::run_core_cli_record<sidecar::ExportReportResult>(
        command_of(st, job), sidecar::kExportReportTexts, input_of(job)));
  });
}

CommandAnswer rebuild_case_embeddings(const Call& call) {
  return with_state(call, Args<RebuildEmbeddingsRequest>{"req"},
                    [](state::AppState& st, const RebuildEmbeddingsRequest& req) {
                      const CliJob job = embeddings_job(req);
                      // The run repeats values that are also inside `options`, because the sidecar
                      // gets them as separate fields. Provider and base URL therefore follow the
                      // same rules as in embeddings_job: only an absent provider gets the default,
                      // and a blank URL counts as none. A change to either rule has to be made in
                      // both places.
                      sidecar::EmbeddingsRun run{
                          .case_id = req.case_id,
                          .provider = req.provider.value_or(std::string(sidecar::kLocalEmbeddingProvider)),
                          .base_url = requests_internal::non_blank_trimmed(req.base_url),
                          .options = job.options,
                          .stdin_document = input_of(job).stdin_document,
                      };
                      return record_answer(sidecar::rebuild_case_embeddings(st, run));
                    });
}

}  // namespace km::lib::commands
