// The case jobs through the router with our own core.cli scripts: a rule
// analysis of a case runs to its final event, the report export writes the
// file it reports, a blank term correction is refused without a change, and
// the profile and the folder audit answer their documents; a full model
// audit against a fake chat endpoint stores the finding it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "db/documents/overview.h"
#include "lib/jobs/analysis_service.h"
#include "lib/router/neighbours.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "state/compute_routing.h"
#include "test_support/files.h"
#include "test_support/server_child.h"
#include "test_support/app_harness.h"
#include "test_support/runtime_core.h"
#include "test_support/wait.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

// Gives each test its own state with the real scripts installed in the vault, an analysis service
// behind the router and one case, c1. The case is local_only, and the model audit relies on that
// when it looks up which profile to redirect.
struct RealScripts : ::testing::Test {
  km::test::AppHarness h;

  void SetUp() override {
    h.build_state();
    km::test::install_runtime_core(h.vault);
    h.state->python_path = km::test::runtime_python();
    RouterConfig config;
    // The service is built on the same state the tests inspect. It has to be set before config is
    // moved into the router below.
    config.neighbours.analysis = make_analysis_service(h.state);
    h.route(std::move(config));
    const auto db_path = state::get_db_path(*h.state);
    // The cases table must exist before the insert, so the database is initialised first. The
    // ASSERTs end SetUp at the first failure instead of using a connection that never opened.
    ASSERT_TRUE(db::ensure_db_initialized(db_path, h.vault));
    auto c = db::open_db(db_path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("INSERT INTO cases (id, name, security_level) VALUES ('c1', '借款纠纷', 'local_only')"));
  }

  // The job's analysis events, "stage|message" each, once its final one came.
  std::vector<std::string> events_of(const std::string& job_id) {
    std::vector<std::string> out;
    // The lambda is polled until it returns true. A timeout is recorded as a failure but does not
    // end the test, so the list returned can then be partial or empty.
    EXPECT_TRUE(km::test::wait_until([&] {
      // Every poll reads the whole event list from the start. Without clearing, events A and then
      // A, B would come out as A, A, B.
      out.clear();
      bool final = false;
      for (const auto& e : h.events->events()) {
        if (e.name != "analysis-event" || e.payload["job_id"] != job_id) continue;
        out.push_back(e.payload["stage"].get<std::string>() + "|" + e.payload["message"].get<std::string>());
        // Any stage other than "running" ends the wait, so a failed job is reported at once with
        // its own message rather than as a timeout.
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
  // The start and the completion are separate events, so fewer than two means one of them is
  // absent. The ASSERT also protects front() and back() from an empty list.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "running|正在执行本地离线规则体检…");
  EXPECT_EQ(events.back(), "completed|分析任务已全部完成！");
  // Read without a further wait, so the job must already have left the registry by the time its
  // final event can be seen.
  EXPECT_EQ(h.state->jobs.size(), 0u);
  // The case holds no documents, so the rules have nothing to find and the answer is exactly an
  // empty array.
  EXPECT_EQ(h.answer("list_anomalies", R"({"caseId":"c1"})"), "[]");
}

// The fake chat endpoint as a child of the test; ends when the test does.
struct FakeChatModel : km::test::ServerChild {
  // The log path is the script's only argument. The test reads the requests back from that file
  // once the job is over.
  explicit FakeChatModel(const fs::path& log) : ServerChild("tests/jobs/fake_chat_model.py", {log.string()}) {}
};

TEST_F(RealScripts, AFullModelAuditStoresItsFindings) {
  {
    // The block ends this connection's lifetime before the job is started.
    auto c = db::open_db(state::get_db_path(*h.state));
    ASSERT_TRUE(c);
    // Parents go in before the rows that refer to them. One sentence is enough text, because the
    // finding checked at the end is the one the fake model answers with.
    ASSERT_TRUE(c->exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('d1', 'c1', '借条');"
                        "INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('d1_p1', 'c1', 'd1', 1);"
                        "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
                        "VALUES ('d1_b0', 'c1', 'd1', 'd1_p1', 0, '今借到张三人民币伍万元整，借款人李四。')"));
  }
  const fs::path log = h.tmp.path() / "model.log";
  FakeChatModel model(log);
  // Checked before base_url() is used, since without a port there is no endpoint to point the
  // profile at.
  ASSERT_NE(model.port(), 0);
  // The profile a local_only case routes to, pointed at the fake endpoint.
  auto route = state::route_compute_profile(*h.state, "local_only", state::kPurposeLlm);
  ASSERT_TRUE(route) << route.error().text;
  // Only the profile the route named is changed, matched by id. If no id matched, the change would
  // still succeed with nothing altered; the log check further down is what shows that requests
  // reached the fake.
  auto changed = state::change_settings(*h.state, [&](state::AppSettings& s) -> Result<void> {
    for (auto& p : s.profiles) {
      if (p.id == route->profile_id) {
        p.base_url = model.base_url();
        p.llm_model = "fake-text";
      }
    }
    return {};
  });
  ASSERT_TRUE(changed) << changed.error().text;

  auto id = h.call("start_case_analysis", R"({"req":{"case_id":"c1","action":"full_ai_audit"}})");
  ASSERT_TRUE(id) << id.error().text;
  const auto events = events_of(id->get<std::string>());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "running|阶段 1/2：DeepSeek 深度抽取事实时间线与涉案主体…");
  EXPECT_EQ(events.back(), "completed|分析任务已全部完成！") << ::testing::PrintToString(events);
  // Searched for rather than expected at a fixed index, because other progress events may stand
  // between the first and the last.
  EXPECT_NE(std::find(events.begin(), events.end(), "running|阶段 2/2：DeepSeek 跨文书矛盾与举证缺口排查…"), events.end());
  const std::string requests = km::test::read_file(log);
  // The match includes the space after the colon, so it depends on how the fake endpoint spaces
  // the JSON in its log.
  EXPECT_NE(requests.find(R"("model": "fake-text")"), std::string::npos) << requests;
  const std::string anomalies = h.answer("list_anomalies", R"({"caseId":"c1"})");
  EXPECT_NE(anomalies.find("借款金额前后不一"), std::string::npos) << anomalies;
}

TEST_F(RealScripts, TheExportWritesTheFileItReports) {
  // The non-ASCII name has to survive the trip through JSON to the script and back, as the
  // reported path is compared with this one exactly.
  const fs::path out = h.tmp.path() / "时间线.md";
  Json args = Json::object();
  args["req"] = Json{{"case_id", "c1"}, {"report", "timeline"}, {"format", "md"}, {"output_path", out.string()}};
  auto r = h.call_with("export_case_report", args);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["output_path"], out.string());
  // An ASSERT, because fs::file_size throws when the file is absent.
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ((*r)["size_bytes"].get<std::uint64_t>(), fs::file_size(out));
}

TEST_F(RealScripts, ATermCorrectionIsFoundByTheTextSearch) {
  const auto db_path = state::get_db_path(*h.state);
  {
    auto c = db::open_db(db_path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('d1', 'c1', '借条');"
                        "INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('d1_p1', 'c1', 'd1', 1);"
                        "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
                        "VALUES ('d1_b0', 'c1', 'd1', 'd1_p1', 0, '出借人张山向借款人李四出借')"));
  }
  // Each call opens its own connection and so counts what is stored at that moment. The double
  // quotes make the term a phrase for MATCH.
  auto fts_hits = [&](const char* term) {
    auto c = db::open_db(db_path);
    auto st = c->prepare("SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH ?1");
    st->bind(1, std::string("\"") + term + "\"");
    EXPECT_TRUE(st->step().value_or(false));
    // A failed read gives -1, which no count can equal, so it cannot pass for the expected 0.
    return st->int64(0).value_or(-1);
  };
  // The term takes in the character after the name, tying the hit to this sentence. Finding it
  // once beforehand gives meaning to the later 0: the entry was there and the correction removed
  // it.
  ASSERT_EQ(fts_hits("张山向"), 1);
  auto r = h.call("correct_case_term", R"({"req":{"case_id":"c1","wrong_text":"张山","correct_text":"张三"}})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["blocks_updated"], 1);
  // Both directions are needed: an index that only gained the new text would still find the old
  // one.
  EXPECT_EQ(fts_hits("张三向"), 1);
  EXPECT_EQ(fts_hits("张山向"), 0);
}

TEST_F(RealScripts, ABlankTermIsRefusedAndTheProfileAndAuditAnswer) {
  const std::string refused =
      h.answer("correct_case_term", R"({"req":{"case_id":"c1","wrong_text":"","correct_text":"张三"}})");
  EXPECT_TRUE(refused.starts_with("error: 执行全局纠错失败: ")) << refused;
  // The answer is to carry a message, not the Python stack trace.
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

namespace km::lib {
namespace {

// What the rule extraction and analysis write, the case overview's strict
// readers read: persons, events, transactions and findings of a small case.
TEST_F(RealScripts, RuleExtractionAndAnalysisFillWhatTheOverviewReads) {
  {
    auto c = db::open_db(state::get_db_path(*h.state));
    ASSERT_TRUE(c);
    // Blocks b2 and b3 give the same serial number with 50000 and 60000 yuan, the contradiction
    // behind the amount_mismatch finding. Block b4 repeats that serial number in a statement row
    // of 50,000.00.
    ASSERT_TRUE(c->exec(
        "INSERT INTO raw_files (id, case_id, file_name, file_hash, file_size) VALUES ('r1', 'c1', '起诉状.txt', 'h', 9);"
        "INSERT INTO documents (id, case_id, raw_file_id, doc_title, page_start, page_end) VALUES "
        "('d1', 'c1', 'r1', '起诉状', 1, 1);"
        "INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path, width, height, orientation) "
        "VALUES ('p1', 'c1', 'd1', 'r1', 1, '', 0, 0, 0);"
        "INSERT INTO blocks (id, case_id, doc_id, page_id, raw_file_id, block_index, section_key, block_type, content_text) "
        "VALUES ('b1', 'c1', 'd1', 'p1', 'r1', 1, 'verbatim_text', 'paragraph', '原告张三，男，汉族。被告李四，男，汉族。'),"
        "('b2', 'c1', 'd1', 'p1', 'r1', 2, 'verbatim_text', 'paragraph', "
        "'2024年3月5日，原告张三向被告李四转账人民币50000元，流水号TX20240305001。'),"
        "('b3', 'c1', 'd1', 'p1', 'r1', 3, 'verbatim_text', 'paragraph', '回单显示流水号TX20240305001金额为人民币60000元。');"
        // The complaint's amounts are figures; the ledger's row is the statement's.
        "INSERT INTO raw_files (id, case_id, file_name, file_hash, file_size) VALUES ('r2', 'c1', '银行流水.xlsx', 'h2', 9);"
        "INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end) VALUES "
        "('d2', 'c1', 'r2', '银行流水', 'financial_flow', 1, 1);"
        "INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path, width, height, orientation) "
        "VALUES ('p2', 'c1', 'd2', 'r2', 1, '', 0, 0, 0);"
        "INSERT INTO blocks (id, case_id, doc_id, page_id, raw_file_id, block_index, section_key, block_type, content_text) "
        "VALUES ('b4', 'c1', 'd2', 'p2', 'r2', 1, 'table', 'table', "
        "'交易日期\t对方户名\t交易流水号\t支出\n2024-03-05\t李四\tTX20240305001\t50,000.00');"));
  }
  // The order matters: the analysis works on what the extraction stored. Waiting for the final
  // event inside the loop keeps the second job from starting before the first is done.
  for (const char* action : {"extract_rules", "analyze_rules"}) {
    auto id = h.call("start_case_analysis", std::string(R"({"req":{"case_id":"c1","action":")") + action + "\"}}");
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_TRUE(events_of(id->get<std::string>()).back().starts_with("completed|")) << action;
  }
  auto overview = db::get_case_overview(state::get_db_path(*h.state), "c1");
  ASSERT_TRUE(overview) << overview.error().text;
  std::vector<std::string> names;
  for (const auto& p : overview->persons) names.push_back(p.name);
  // Sorting makes the comparison independent of the reader's order. In UTF-8 bytes 张 (E5) comes
  // before 李 (E6). Both people appear in several blocks, so two names also show that repeats were
  // merged.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"张三", "李四"}));
  ASSERT_EQ(overview->transactions.size(), 1u);
  // 50,000.00 yuan times 100 is 5000000 cents, so the thousands separator has to be dropped, not
  // read as an end or a decimal point.
  EXPECT_EQ(overview->transactions[0].amount_cents, 5000000);
  // The single transaction belongs to the statement d2; the 50000 and 60000 in the complaint d1
  // added none.
  EXPECT_EQ(overview->transactions[0].doc_id, std::optional<std::string>("d2"));
  const std::string anomalies = h.answer("list_anomalies", R"({"caseId":"c1"})");
  EXPECT_NE(anomalies.find("amount_mismatch"), std::string::npos) << anomalies;
  EXPECT_NE(anomalies.find("\"page_no\":1"), std::string::npos) << anomalies;
}

}  // namespace
}  // namespace km::lib
