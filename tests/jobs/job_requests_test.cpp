// The case job requests: their refusals, and the exact command lines and
// standard-input documents the builders make of them; the stored evidence
// references of a finding, read from their JSON text.
#include "lib/jobs/job_requests.h"

#include <gtest/gtest.h>

#include "test_support/decode.h"

namespace {

using namespace km;
using namespace km::lib;
using km::test::decoded;
using km::test::expect_refusals;
using km::test::refusal;

using Options = std::vector<std::string>;

std::string stdin_text(const CliJob& job) {
  return job.stdin_document ? dump_compact(*job.stdin_document) : "<none>";
}

const RoutedModel kRoute{.provider = "deepseek",
                         .mode = "byok",
                         .model = "deepseek-chat",
                         .base_url = "https://api.example.test/v1",
                         .api_key = "sk-1"};

TEST(JobRequests, AnalysisDecodingAndActions) {
  expect_refusals<AnalysisRequest>({
      {"start_case_analysis", R"({"req":{"case_id":"c","action":"extract_rules"}})", ""},
      {"start_case_analysis", R"({"req":["c","analyze_llm",null]})", ""},
      {"start_case_analysis", R"({"req":["c","analyze_llm"]})",
       "invalid args `req` for command `start_case_analysis`: invalid length 2, expected struct "
       "AnalysisRequest with 3 elements"},
      {"start_case_analysis", R"({"req":{"case_id":"c"}})",
       "invalid args `req` for command `start_case_analysis`: missing field `action`"},
      {"start_case_analysis", R"({})",
       "invalid args `req` for command `start_case_analysis`: command start_case_analysis missing "
       "required key req"},
  });
  // Decoding keeps the action as sent; only the consumer refuses it.
  for (const char* action : {" extract_rules", "Extract_rules", ""}) {
    AnalysisRequest req{.case_id = "c", .action = action};
    auto jobs = analysis_jobs(req, "byok", std::nullopt, 4);
    ASSERT_FALSE(jobs);
    EXPECT_EQ(jobs.error().text, std::string("不支持的分析动作: ") + action);
  }
  for (const auto action : kAnalysisActions) EXPECT_TRUE(check_analysis_action(action)) << action;
}

TEST(JobRequests, AnalysisRunsByAction) {
  // Rule runs read no document: none is written, whatever the case.
  auto rules = analysis_jobs({.case_id = "c", .action = "extract_rules"}, "local_only", std::nullopt, 8);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].step_text, "正在执行本地离线规则主体与公章校准…");
  EXPECT_EQ((*rules)[0].job.subcommand, "extract");
  EXPECT_EQ((*rules)[0].job.options, (Options{"--case-id", "c", "--mode", "rules", "--event-stream"}));
  EXPECT_EQ(stdin_text((*rules)[0].job), "<none>");

  auto audit = analysis_jobs({.case_id = "c", .action = "full_ai_audit"}, "byok", kRoute, 8);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 2u);
  EXPECT_EQ((*audit)[0].job.subcommand, "extract");
  EXPECT_EQ((*audit)[1].job.subcommand, "analyze");
  EXPECT_EQ((*audit)[0].step_text, "阶段 1/2：DeepSeek 深度抽取事实时间线与涉案主体…");
  EXPECT_EQ((*audit)[1].step_text, "阶段 2/2：DeepSeek 跨文书矛盾与举证缺口排查…");
  const Options model_options{"--case-id", "c", "--mode", "llm", "--event-stream", "--config-stdin"};
  EXPECT_EQ((*audit)[0].job.options, model_options);
  EXPECT_EQ((*audit)[1].job.options, model_options);
  // The route nested under "vlm" (no profile mode), as the tool reads it.
  EXPECT_EQ(stdin_text((*audit)[1].job),
            R"({"case_id":"c","security_level":"byok","vlm":{"provider":"deepseek","model":"deepseek-chat",)"
            R"("base_url":"https://api.example.test/v1","api_key":"sk-1"},)"
            R"("options":{"thinking":"disabled","workers":5}})");

  struct Row {
    const char* action;
    std::optional<std::string> thinking;
    std::uint32_t workers;
    const char* step_text;
    const char* subcommand;
    const char* options;
  };
  const Row rows[] = {
      {"analyze_llm", "enabled", 3, "正在启动 DeepSeek 跨证据矛盾排查…", "analyze", R"({"thinking":"enabled","workers":3})"},
      {"extract_llm", "", 0, "正在启动 DeepSeek 深度时间线与主体抽取…", "extract", R"({"thinking":"","workers":0})"},
      {"extract_llm", std::nullopt, 5, "正在启动 DeepSeek 深度时间线与主体抽取…", "extract",
       R"({"thinking":"disabled","workers":5})"},
  };
  for (const auto& row : rows) {
    auto runs = analysis_jobs({.case_id = "c", .action = row.action, .thinking = row.thinking}, "byok", kRoute,
                              row.workers);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].step_text, row.step_text);
    EXPECT_EQ((*runs)[0].job.subcommand, row.subcommand);
    EXPECT_EQ((*runs)[0].job.stdin_document->at("options").dump(), row.options) << row.action;
  }
  auto analyze_rules = analysis_jobs({.case_id = "c", .action = "analyze_rules"}, "byok", std::nullopt, 1);
  ASSERT_TRUE(analyze_rules);
  EXPECT_EQ((*analyze_rules)[0].step_text, "正在执行本地离线规则体检…");
  EXPECT_EQ((*analyze_rules)[0].job.subcommand, "analyze");

  EXPECT_FALSE(analysis_jobs({.case_id = "c", .action = "extract_llm"}, "byok", std::nullopt, 1));
}

TEST(JobRequests, ReportExportPassesEverythingThrough) {
  auto req = decoded<ExportReportRequest>(
      "export_case_report", "req",
      R"({"req":{"case_id":"c","report":"dossier","format":"docx","output_path":"/o/a b.docx"}})");
  auto job = export_report_job(req);
  EXPECT_EQ(job.subcommand, "export");
  EXPECT_EQ(job.options, (Options{"--case-id", "c", "--report", "dossier", "--format", "docx", "--output",
                                  "/o/a b.docx"}));
  EXPECT_FALSE(job.stdin_document);
  EXPECT_EQ(refusal<ExportReportRequest>("export_case_report", "req",
                                         R"({"req":{"case_id":"c","report":"r","format":"f"}})"),
            "invalid args `req` for command `export_case_report`: missing field `output_path`");
}

TEST(JobRequests, EmbeddingsOptions) {
  struct Row {
    const char* req;
    Options options;
    const char* stdin_doc;
  };
  const Row rows[] = {
      {R"({"case_id":"c"})", {"--case-id", "c", "--provider", "local_builtin"}, "<none>"},
      {R"({"case_id":"c","provider":""})", {"--case-id", "c", "--provider", ""}, "<none>"},
      {R"({"case_id":"c","model":"  ","base_url":"","api_key":"   ","force":false})",
       {"--case-id", "c", "--provider", "local_builtin"},
       "<none>"},
      {R"({"case_id":"c","provider":"openai_compatible","model":" m1 ","base_url":" http://h/v1 ","force":true})",
       {"--case-id", "c", "--provider", "openai_compatible", "--model", "m1", "--base-url", "http://h/v1",
        "--force"},
       "<none>"},
      {R"({"case_id":"c","api_key":" k "})",
       {"--case-id", "c", "--provider", "local_builtin", "--config-stdin"},
       R"({"api_key":" k "})"},
      {R"({"case_id":"c","force":null})", {"--case-id", "c", "--provider", "local_builtin"}, "<none>"},
  };
  for (const auto& row : rows) {
    const std::string args = std::string(R"({"req":)") + row.req + "}";
    auto job = embeddings_job(decoded<RebuildEmbeddingsRequest>("rebuild_case_embeddings", "req", args));
    EXPECT_EQ(job.subcommand, "embed");
    EXPECT_EQ(job.options, row.options) << row.req;
    EXPECT_EQ(stdin_text(job), row.stdin_doc) << row.req;
  }
  expect_refusals<RebuildEmbeddingsRequest>({
      {"rebuild_case_embeddings", R"({"req":{"case_id":"c","force":"true"}})",
       "invalid args `req` for command `rebuild_case_embeddings`: invalid type: string \"true\", "
       "expected a boolean"},
      {"rebuild_case_embeddings", R"({"req":["c",null,null,null,null]})",
       "invalid args `req` for command `rebuild_case_embeddings`: invalid length 5, expected struct "
       "RebuildEmbeddingsRequest with 6 elements"},
  });
}

TEST(JobRequests, TermCorrectionTextsReachTheJobUnchanged) {
  auto req = decoded<CorrectTermRequest>("correct_case_term", "req",
                                         R"({"req":{"case_id":"c","wrong_text":"","correct_text":" 张三 "}})");
  auto job = correct_term_job(req);
  EXPECT_EQ(job.subcommand, "correct-term");
  EXPECT_EQ(job.options, (Options{"--case-id", "c"}));
  EXPECT_EQ(stdin_text(job), R"({"wrong_text":"","correct_text":" 张三 "})");
  EXPECT_EQ(refusal<CorrectTermRequest>("correct_case_term", "req", R"({"req":{"case_id":"c","wrong_text":"a"}})"),
            "invalid args `req` for command `correct_case_term`: missing field `correct_text`");
}

TEST(JobRequests, CaseGraphForceAndThinking) {
  const std::pair<const char*, bool> rows[] = {
      {R"({"req":{"case_id":"c"}})", false},
      {R"({"req":{"case_id":"c","force":null}})", false},
      {R"({"req":{"case_id":"c","force":false}})", false},
      {R"({"req":["c",null,true]})", true},
  };
  for (const auto& [args, forced] : rows) {
    auto job = case_graph_job(decoded<GenerateCaseGraphRequest>("generate_case_graph", "req", args), kRoute);
    Options expected{"--case-id", "c", "--config-stdin"};
    if (forced) expected.emplace_back("--force");
    EXPECT_EQ(job.subcommand, "case-graph");
    EXPECT_EQ(job.options, expected) << args;
    EXPECT_EQ(stdin_text(job),
              R"({"vlm":{"provider":"deepseek","model":"deepseek-chat","base_url":"https://api.example.test/v1",)"
              R"("api_key":"sk-1"},"options":{"thinking":"disabled"}})");
  }
  auto thinking = case_graph_job(
      decoded<GenerateCaseGraphRequest>("generate_case_graph", "req", R"({"req":{"case_id":"c","thinking":"enabled"}})"),
      kRoute);
  EXPECT_EQ(thinking.stdin_document->at("options").dump(), R"({"thinking":"enabled"})");
}

}  // namespace
