// The small case jobs.
#include "sidecar/case_jobs.h"

#include "sidecar/party_refresh.h"
#include "state/app_state.h"

namespace km::sidecar {

namespace {

// `failure` has no "{}" because kChildErrorText uses it as a bare label, to which child_error_text
// adds the colon and the detail. `wait` stays empty, so a failed wait is told with the `start`
// text.
constexpr JobTexts kProfileTexts{.start = "读取案件档案要素失败: {}",
                                 .failure = "读取案件档案要素失败",
                                 .parse = "解析案件档案要素失败: {} ({})",
                                 .rule = FailureRule::kChildErrorText};

}  // namespace

Result<Json> get_case_profile(state::AppState& state, const std::string& case_id) {
  // The profile is read after the parties stand as the current rules make
  // them; a refresh that fails leaves them as they were, which still reads.
  refresh_case_parties(state, case_id);
  platform::Command cmd = core_cli_command(state, "case-profile", {"--case-id", case_id});
  // Python adds the folders in PYTHONPATH to its module search path, so the child can import
  // modules from the vault root.
  cmd.set_env("PYTHONPATH", state.vault_root.string());
  return run_core_cli_json(std::move(cmd), kProfileTexts);
}

Result<Json> lint_deliverable(const state::AppState& state, const std::string& case_id, const std::string& doc_kind,
                              const std::string& content_markdown, const std::optional<Json>& table_rows) {
  Json config = Json::object();
  config["content_markdown"] = content_markdown;
  config["doc_kind"] = doc_kind;
  // Without rows the key is still sent, with the value null; an empty array given by the caller
  // stays an empty array.
  config["table_rows"] = table_rows.value_or(Json());
  return run_deliverable_job(state, "deliverable-lint", {"--case-id", case_id}, config, "格式规范体检失败");
}

}  // namespace km::sidecar

namespace km::args {

using km::sidecar::ExportReportResult;

const RecordSpec<ExportReportResult>& RecordTraits<ExportReportResult>::spec() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The strings are the keys of the record, so renaming one changes what is read.
  static const RecordSpec<ExportReportResult> s("ExportReportResult", {
      field("case_id", &ExportReportResult::case_id),
      field("report", &ExportReportResult::report),
      field("format", &ExportReportResult::format),
      field("output_path", &ExportReportResult::output_path),
      field("size_bytes", &ExportReportResult::size_bytes),
      field("section_count", &ExportReportResult::section_count),
      field("row_count", &ExportReportResult::row_count),
  });
  return s;
}

}  // namespace km::args
