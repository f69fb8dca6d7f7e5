// The case jobs through the router with our own core.cli scripts: a rule
// analysis of a case runs to its final event, the report export writes the
// file it reports, a blank term correction is refused without a change, and
// the profile and the folder audit answer their documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "lib/jobs/analysis_service.h"
#include "lib/router/neighbours.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/runtime_core.h"
#include "test_support/wait.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

struct RealScripts : ::testing::Test {
  km::test::AppHarness h;

  void SetUp() override {
    h.build_state();
    km::test::install_runtime_core(h.vault);
    h.state->python_path = km::test::runtime_python();
    RouterConfig config;
    config.neighbours.analysis = make_analysis_service(h.state);
    h.route(std::move(config));
    const auto db_path = state::get_db_path(*h.state);
    ASSERT_TRUE(db::ensure_db_initialized(db_path, h.vault));
    auto c = db::open_db(db_path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("INSERT INTO cases (id, name, security_level) VALUES ('c1', '借款纠纷', 'local_only')"));
  }

  // The job's analysis events, "stage|message" each, once its final one came.
  std::vector<std::string> events_of(const std::string& job_id) {
    std::vector<std::string> out;
    EXPECT_TRUE(km::test::wait_until([&] {
      out.clear();
      bool final = false;
      for (const auto& e : h.events->events()) {
        if (e.name != "analysis-event" || e.payload["job_id"] != job_id) continue;
        out.push_back(e.payload["stage"].get<std::string>() + "|" + e.payload["message"].get<std::string>());
        final = final || e.payload["stage"] != "running";
      }
      return final;
    }));
    return out;
  }
};

TEST_F(RealScripts, ARuleAnalysisRunsToItsFinalEvent) {
  auto id = h.call("start_case_analysis", R"({"req":{"case_id":"c1","action":"analyze_rules"}})");
  ASSERT_TRUE(id) << id.error().text;
  const auto events = events_of(id->get<std::string>());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "running|正在执行本地离线规则体检…");
  EXPECT_EQ(events.back(), "completed|分析任务已全部完成！");
  EXPECT_EQ(h.state->jobs.size(), 0u);
  EXPECT_EQ(h.answer("list_anomalies", R"({"caseId":"c1"})"), "[]");
}

TEST_F(RealScripts, TheExportWritesTheFileItReports) {
  const fs::path out = h.tmp.path() / "时间线.md";
  Json args = Json::object();
  args["req"] = Json{{"case_id", "c1"}, {"report", "timeline"}, {"format", "md"}, {"output_path", out.string()}};
  auto r = h.call_with("export_case_report", args);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["output_path"], out.string());
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ((*r)["size_bytes"].get<std::uint64_t>(), fs::file_size(out));
}

TEST_F(RealScripts, ABlankTermIsRefusedAndTheProfileAndAuditAnswer) {
  const std::string refused =
      h.answer("correct_case_term", R"({"req":{"case_id":"c1","wrong_text":"","correct_text":"张三"}})");
  EXPECT_TRUE(refused.starts_with("error: 执行全局纠错失败: ")) << refused;
  EXPECT_EQ(refused.find("Traceback"), std::string::npos) << refused;

  auto profile = h.call("get_case_profile", R"({"caseId":"c1"})");
  ASSERT_TRUE(profile) << profile.error().text;
  EXPECT_EQ((*profile)["profile"]["case_id"], "c1");

  fs::create_directories(h.tmp.path() / "卷宗");
  Json args = Json::object();
  args["req"] = Json{{"target_dir", (h.tmp.path() / "卷宗").string()}};
  auto audit = h.call_with("audit_case_folder", args);
  ASSERT_TRUE(audit) << audit.error().text;
  EXPECT_TRUE(audit->is_object());
}

}  // namespace
}  // namespace km::lib
