// Request records of the case-processing jobs (analysis, report export,
// embeddings, term correction, case graph), and the builders
// that turn each request into the exact options and standard input of its
// `core.cli` run. No field has a decoding default: the builders apply the
// consumers' defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/jobs/cli_job.h"

namespace km::lib {

// ---------------------------------------------------------------------------
// Records

// `req` of `start_case_analysis`.
struct AnalysisRequest {
  std::string case_id;
  std::string action;                   // one of kAnalysisActions, compared exactly
  std::optional<std::string> thinking;  // none: "disabled"
};

// `req` of `export_case_report`; every field is passed on unchanged.
struct ExportReportRequest {
  std::string case_id;
  std::string report;
  std::string format;
  std::string output_path;
};

// `req` of `rebuild_case_embeddings`.
struct RebuildEmbeddingsRequest {
  std::string case_id;
  std::optional<std::string> provider;  // none: "local_builtin"; "" stays ""
  std::optional<std::string> model;     // passed trimmed when not blank
  std::optional<std::string> base_url;  // passed trimmed when not blank
  std::optional<std::string> api_key;   // on standard input when not blank, as given
  std::optional<bool> force;            // only true forces
};

// `req` of `correct_case_term`; both texts reach the job unchanged.
struct CorrectTermRequest {
  std::string case_id;
  std::string wrong_text;
  std::string correct_text;
};

// `req` of `generate_case_graph`.
struct GenerateCaseGraphRequest {
  std::string case_id;
  std::optional<std::string> thinking;  // none: "disabled"
  std::optional<bool> force;            // only true forces
};

// ---------------------------------------------------------------------------
// Analysis

// The analysis actions the back end runs; the front end's vocabulary.
inline constexpr std::string_view kAnalysisActions[] = {
    "extract_rules", "analyze_rules", "extract_llm", "analyze_llm", "full_ai_audit"};

// The most worker threads an analysis job is given, whatever the setting.
inline constexpr std::uint32_t kAnalysisMaxWorkers = 5;

// Returns success for one of the five actions (exact match), else
// "不支持的分析动作: {action}".
[[nodiscard]] Result<void> check_analysis_action(std::string_view action);

// Returns whether the action needs a compute route with purpose "llm".
bool analysis_uses_model(std::string_view action);

// One child of an analysis job and the text announced before it starts.
struct AnalysisRun {
  std::string step_text;
  CliJob job;
};

// Returns the runs of the analysis job, in order ("full_ai_audit": the model
// extraction, then the model audit): `extract` or `analyze` with
// `--case-id`, `--mode`, `--event-stream` and, for model runs,
// `--config-stdin` with the standard input {case_id, security_level, vlm:
// the route, options: {thinking, workers (at most 5)}}; rule runs get no
// standard input. Fails with the action text for an unknown action, or when
// a model action is given no route.
[[nodiscard]] Result<std::vector<AnalysisRun>> analysis_jobs(const AnalysisRequest& req,
                                                             std::string_view security_level,
                                                             const std::optional<RoutedModel>& route,
                                                             std::uint32_t workers_setting);

// ---------------------------------------------------------------------------
// Other case jobs. Each returns the one run of `core.cli` for the request.

// `export` with --case-id, --report, --format, --output, all unchanged.
CliJob export_report_job(const ExportReportRequest& req);

// `embed` with --case-id, --provider, then --model / --base-url (trimmed,
// when not blank), --force when forced, --config-stdin with {api_key} when
// the key is not blank.
CliJob embeddings_job(const RebuildEmbeddingsRequest& req);

// `correct-term` with --case-id and the standard input {wrong_text,
// correct_text}, both unchanged.
CliJob correct_term_job(const CorrectTermRequest& req);

// `case-graph` with --case-id, --config-stdin and --force when forced; the
// standard input {vlm: the route, options: {thinking}}.
CliJob case_graph_job(const GenerateCaseGraphRequest& req, const RoutedModel& route);

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::AnalysisRequest> {
  static const RecordSpec<km::lib::AnalysisRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::ExportReportRequest> {
  static const RecordSpec<km::lib::ExportReportRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::RebuildEmbeddingsRequest> {
  static const RecordSpec<km::lib::RebuildEmbeddingsRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::CorrectTermRequest> {
  static const RecordSpec<km::lib::CorrectTermRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::GenerateCaseGraphRequest> {
  static const RecordSpec<km::lib::GenerateCaseGraphRequest>& spec();
};
