// The field tables of the case job requests and their job builders.
#include "lib/jobs/job_requests.h"

#include <algorithm>

#include "util/record/args.h"

namespace km::args {

using namespace km::lib;

// Describes how the job requests are decoded and turns each decoded request into core.cli runs.
// The spec tables tie the JSON key names to struct members, and the builders below apply the
// defaults, trimming and limits, so a default changed there needs no change in a table. Most
// builders cannot fail and return one CliJob; analysis_jobs returns a Result with one or two runs,
// because it checks the action and the route. Secrets and free texts go into the standard-input
// document, while ids and switches go into the options.
const RecordSpec<AnalysisRequest>& RecordTraits<AnalysisRequest>::spec() {
  // A function-local static is built once, on the first call, and C++ makes that initialization
  // thread-safe. The returned reference stays valid afterwards, so callers need not copy the
  // table.
  static const RecordSpec<AnalysisRequest> s("AnalysisRequest", {
      field("case_id", &AnalysisRequest::case_id),
      field("action", &AnalysisRequest::action),
      field("thinking", &AnalysisRequest::thinking),
  });
  return s;
}

const RecordSpec<ExportReportRequest>& RecordTraits<ExportReportRequest>::spec() {
  static const RecordSpec<ExportReportRequest> s("ExportReportRequest", {
      field("case_id", &ExportReportRequest::case_id),
      field("report", &ExportReportRequest::report),
      field("format", &ExportReportRequest::format),
      field("output_path", &ExportReportRequest::output_path),
  });
  return s;
}

const RecordSpec<RebuildEmbeddingsRequest>& RecordTraits<RebuildEmbeddingsRequest>::spec() {
  using R = RebuildEmbeddingsRequest;
  // The strings are the keys callers send, so renaming a member is harmless while changing a
  // string breaks existing requests.
  static const RecordSpec<R> s("RebuildEmbeddingsRequest", {
      field("case_id", &R::case_id),
      field("provider", &R::provider),
      field("model", &R::model),
      field("base_url", &R::base_url),
      field("api_key", &R::api_key),
      field("force", &R::force),
  });
  return s;
}

const RecordSpec<CorrectTermRequest>& RecordTraits<CorrectTermRequest>::spec() {
  static const RecordSpec<CorrectTermRequest> s("CorrectTermRequest", {
      field("case_id", &CorrectTermRequest::case_id),
      field("wrong_text", &CorrectTermRequest::wrong_text),
      field("correct_text", &CorrectTermRequest::correct_text),
  });
  return s;
}

const RecordSpec<GenerateCaseGraphRequest>& RecordTraits<GenerateCaseGraphRequest>::spec() {
  static const RecordSpec<GenerateCaseGraphRequest> s("GenerateCaseGraphRequest", {
      field("case_id", &GenerateCaseGraphRequest::case_id),
      field("thinking", &GenerateCaseGraphRequest::thinking),
      field("force", &GenerateCaseGraphRequest::force),
  });
  return s;
}

}  // namespace km::args

namespace km::lib {

using requests_internal::add;
using requests_internal::non_blank_trimmed;
using requests_internal::vlm_section;

// The comparison is exact and case-sensitive: "extract_llm" passes, while "Extract_LLM" and
// "extract_llm " are refused.
Result<void> check_analysis_action(std::string_view action) {
  if (std::ranges::find(kAnalysisActions, action) == std::end(kAnalysisActions)) {
    return failf("不支持的分析动作: {}", action);
  }
  return {};
}

// Has to be kept in step with kAnalysisActions: a model action added only to that list would be
// treated as a rule action, with no route, no document and `--mode rules`.
bool analysis_uses_model(std::string_view action) {
  return action == "extract_llm" || action == "analyze_llm" || action == "full_ai_audit";
}

Result<std::vector<AnalysisRun>> analysis_jobs(const AnalysisRequest& req, std::string_view security_level,
                                               const std::optional<RoutedModel>& route,
                                               std::uint32_t workers_setting) {
  // Checked again although the service has already done so, because the final else below treats
  // every remaining action as the full audit; without this check an unknown name would start both
  // model runs.
  if (auto ok = check_analysis_action(req.action); !ok) return std::unexpected(ok.error());
  const bool model = analysis_uses_model(req.action);
  // Guards the `*route` dereference below. A route given for a rule action is not an error; it is
  // simply not used.
  if (model && !route) return fail("分析任务缺少算力路由");

  // Only model runs read a document; the rule runs get none at all.
  std::optional<OrderedJson> doc;
  if (model) {
    doc = OrderedJson::object();
    (*doc)["case_id"] = req.case_id;
    (*doc)["security_level"] = security_level;
    (*doc)["vlm"] = vlm_section(*route);
    OrderedJson options = OrderedJson::object();
    options["thinking"] = req.thinking.value_or(std::string(kThinkingDisabled));
    // Only an upper limit: a setting of 8 becomes 5, 3 stays 3, and 0 is passed on as 0.
    options["workers"] = std::min(workers_setting, kAnalysisMaxWorkers);
    (*doc)["options"] = std::move(options);
  }

  // Builds one child from the shared request. The captures are by reference, which is fine because
  // the lambda is used only inside this function. Mode, `--config-stdin` and document all depend
  // on `model`, so the option and the input it announces appear together or not at all.
  auto run = [&](std::string_view step_text, std::string subcommand) {
    CliJob job;
    job.subcommand = std::move(subcommand);
    add(job.options, kOptCaseId, req.case_id);
    add(job.options, "--mode", model ? "llm" : "rules");
    job.options.emplace_back("--event-stream");
    if (model) job.options.emplace_back(kOptConfigStdin);
    // Copied, not moved: the full audit calls this lambda twice, and the second run needs the same
    // document.
    job.stdin_document = doc;
    return AnalysisRun{std::string(step_text), std::move(job)};
  };
  // The step texts are the front end's progress line before each child.
  std::vector<AnalysisRun> runs;
  if (req.action == "extract_rules") {
    runs.push_back(run("正在执行本地离线规则主体与公章校准…", "extract"));
  } else if (req.action == "analyze_rules") {
    runs.push_back(run("正在执行本地离线规则体检…", "analyze"));
  } else if (req.action == "extract_llm") {
    runs.push_back(run("正在启动 DeepSeek 深度时间线与主体抽取…", "extract"));
  } else if (req.action == "analyze_llm") {
    runs.push_back(run("正在启动 DeepSeek 跨证据矛盾排查…", "analyze"));
  } else {
    // The order of these two pushes is the order of the job's steps, with extraction ahead of
    // analysis. Both have the same options and document and differ only in subcommand and step
    // text.
    runs.push_back(run("阶段 1/2：DeepSeek 深度抽取事实时间线与涉案主体…", "extract"));
    runs.push_back(run("阶段 2/2：DeepSeek 跨文书矛盾与举证缺口排查…", "analyze"));
  }
  return runs;
}

// Blank values are not dropped here, unlike in embeddings_job: an empty format still yields
// `--format` followed by an empty argument.
CliJob export_report_job(const ExportReportRequest& req) {
  CliJob job{.subcommand = "export"};
  add(job.options, kOptCaseId, req.case_id);
  add(job.options, "--report", req.report);
  add(job.options, "--format", req.format);
  add(job.options, "--output", req.output_path);
  return job;
}

CliJob embeddings_job(const RebuildEmbeddingsRequest& req) {
  CliJob job{.subcommand = "embed"};
  add(job.options, kOptCaseId, req.case_id);
  // value_or replaces only an absent provider, so an empty string is passed on as an empty
  // argument.
  add(job.options, "--provider", req.provider.value_or("local_builtin"));
  if (auto model = non_blank_trimmed(req.model)) add(job.options, "--model", *model);
  if (auto url = non_blank_trimmed(req.base_url)) add(job.options, "--base-url", *url);
  // An absent flag and an explicit false give the same command line.
  if (req.force.value_or(false)) job.options.emplace_back(kOptForce);
  // Trimming serves only to test for a blank key; the document gets the key as given. For " k "
  // the option is added and " k " is sent, spaces included, while "   " adds neither option nor
  // document.
  if (non_blank_trimmed(req.api_key)) {
    // The key travels on standard input only, never on the command line.
    job.options.emplace_back(kOptConfigStdin);
    OrderedJson doc = OrderedJson::object();
    doc["api_key"] = *req.api_key;
    job.stdin_document = std::move(doc);
  }
  return job;
}

CliJob correct_term_job(const CorrectTermRequest& req) {
  CliJob job{.subcommand = "correct-term"};
  add(job.options, kOptCaseId, req.case_id);
  // The two texts travel as JSON, so quotes and line breaks in them need no command-line quoting.
  // No `--config-stdin` is added for this subcommand, although it does get a document.
  OrderedJson doc = OrderedJson::object();
  doc["wrong_text"] = req.wrong_text;
  doc["correct_text"] = req.correct_text;
  job.stdin_document = std::move(doc);
  return job;
}

// The route is a required parameter, not an optional one as in analysis_jobs, so the caller must
// have routed the case successfully first.
CliJob case_graph_job(const GenerateCaseGraphRequest& req, const RoutedModel& route) {
  CliJob job{.subcommand = "case-graph"};
  add(job.options, kOptCaseId, req.case_id);
  job.options.emplace_back(kOptConfigStdin);
  if (req.force.value_or(false)) job.options.emplace_back(kOptForce);
  OrderedJson doc = OrderedJson::object();
  doc["vlm"] = vlm_section(route);
  OrderedJson options = OrderedJson::object();
  // Only an absent value becomes "disabled"; an empty string is kept. Unlike the analysis
  // document, this one holds no worker count, case id or security level; the case id is given as
  // an option only.
  options["thinking"] = req.thinking.value_or(std::string(kThinkingDisabled));
  doc["options"] = std::move(options);
  job.stdin_document = std::move(doc);
  return job;
}

}  // namespace km::lib
