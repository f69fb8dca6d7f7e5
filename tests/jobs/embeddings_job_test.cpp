// The vector rebuild through the router: its command lines and key document
// against a recording interpreter, the endpoint check that keeps a case's
// text inside what its security level allows (nothing starts when refused),
// the failure texts, and one real run of our embed job whose stored vectors
// equal the back end's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "semantic/local_vectors.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/job_fakes.h"
#include "test_support/recording_interpreter.h"
#include "test_support/runtime_core.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;
using km::test::write_file;

constexpr const char* kLocalResult =
    R"({"case_id":"c1","provider":"local_builtin","model_id":"local-legal-tfidf-256","dimensions":256,)"
    R"("total_blocks":3,"indexed_blocks":2,"skipped_cached":1,"elapsed_ms":12})";

struct Embeddings : ::testing::Test {
  km::test::AppHarness h;
  fs::path log;

  void SetUp() override {
    h.build_state();
    h.copy_schema();
    h.route();
    log = h.tmp.path() / "calls.log";
    const auto db_path = state::get_db_path(*h.state);
    ASSERT_TRUE(db::ensure_db_initialized(db_path, h.vault));
    auto c = db::open_db(db_path);
    ASSERT_TRUE(c);
    for (const char* level : {"local_only", "on_premise", "byok", "saas"}) {
      ASSERT_TRUE(c->execute("INSERT INTO cases (id, name, security_level) VALUES (?1, ?2, ?3)",
                             std::string("c_") + level, std::string("案 ") + level, std::string(level)));
    }
    ASSERT_TRUE(c->execute("INSERT INTO cases (id, name, security_level) VALUES ('c1', '案一', 'byok')"));
  }

  // The interpreter records its run, prints `out` and `err` and exits `code`.
  void fake(const std::string& out, const std::string& err = "", int code = 0) {
    km::test::fake_interpreter_output(h, log, out, err, code);
  }

  std::string record(const std::string& rest, const std::string& stdin_line) const {
    return km::test::core_cli_run_record(h, "arg embed\n" + rest, stdin_line);
  }

  std::string rebuild(const std::string& req) { return h.answer("rebuild_case_embeddings", R"({"req":)" + req + "}"); }
};

TEST_F(Embeddings, CommandLinesAndTheKeyDocument) {
  struct Row {
    std::string req;
    std::string rest;
    std::string stdin_line;
  };
  const std::string local = "arg --case-id\narg c1\narg --provider\narg local_builtin\n";
  const Row rows[] = {
      // No key: nothing to read, so standard input is the null device.
      {R"({"case_id":"c1"})", local, "stdin null []"},
      {R"({"case_id":"c1","provider":null,"model":"  ","base_url":" \t","api_key":" ","force":false})", local,
       "stdin null []"},
      {R"({"case_id":"c1","provider":"local_builtin","api_key":" k ","force":true})",
       local + "arg --force\narg --config-stdin\n", "stdin pipe [{\"api_key\":\" k \"}]"},
      // A remote endpoint the case's level allows: options trimmed, the key only on standard input.
      {R"({"case_id":"c_local_only","provider":"openai_compatible","model":" bge-m3 ",)"
       R"("base_url":" http://127.0.0.1:11434/v1 ","api_key":"sk-1"})",
       "arg --case-id\narg c_local_only\narg --provider\narg openai_compatible\narg --model\narg bge-m3\n"
       "arg --base-url\narg http://127.0.0.1:11434/v1\narg --config-stdin\n",
       "stdin pipe [{\"api_key\":\"sk-1\"}]"},
      {R"({"case_id":"c_on_premise","provider":"openai_compatible","model":"m","base_url":"http://192.168.1.20:8000/v1"})",
       "arg --case-id\narg c_on_premise\narg --provider\narg openai_compatible\narg --model\narg m\n"
       "arg --base-url\narg http://192.168.1.20:8000/v1\n",
       "stdin null []"},
  };
  for (const auto& row : rows) {
    fake(kLocalResult);
    EXPECT_FALSE(rebuild(row.req).starts_with("error: ")) << row.req;
    EXPECT_EQ(read_file(log), record(row.rest, row.stdin_line)) << row.req;
  }
}

TEST_F(Embeddings, TheAnswerHoldsTheRecordsKeysAndNoOther) {
  fake(kLocalResult);
  EXPECT_EQ(rebuild(R"({"case_id":"c1"})"), kLocalResult);
  fake(R"({"case_id":"c1","provider":"openai_compatible","model_id":"openai_compatible:bge-m3","dimensions":1024,)"
       R"("total_blocks":3,"indexed_blocks":3,"skipped_cached":0,"elapsed_ms":900})");
  const std::string answer =
      rebuild(R"({"case_id":"c1","provider":"openai_compatible","model":"bge-m3","base_url":"https://api.example.com/v1"})");
  EXPECT_EQ(answer, R"({"case_id":"c1","provider":"openai_compatible","model_id":"openai_compatible:bge-m3",)"
                    R"("dimensions":1024,"total_blocks":3,"indexed_blocks":3,"skipped_cached":0,"elapsed_ms":900})");
}

TEST_F(Embeddings, EndpointsTheCaseMayNotReachAreRefusedBeforeAnythingStarts) {
  struct Row {
    std::string req;
    std::string error;
  };
  const Row rows[] = {
      {R"({"case_id":"nope","provider":"openai_compatible","model":"m","base_url":"http://127.0.0.1:1/v1"})",
       "error: 案件不存在: nope"},
      {R"({"case_id":"c_local_only","provider":"openai_compatible","model":"m","base_url":"https://api.example.com/v1"})",
       "error: 当前案件保密级别为「local_only」，禁止把案件文本发送到向量端点「https://api.example.com:443」（public）。"
       "请改用本地内置向量（local_builtin）或本案保密级别允许的端点。"},
      {R"({"case_id":"c_local_only","provider":"openai_compatible","model":"m","base_url":"http://10.0.0.8:8000/v1"})",
       "error: 当前案件保密级别为「local_only」，禁止把案件文本发送到向量端点「http://10.0.0.8:8000」（private）。"
       "请改用本地内置向量（local_builtin）或本案保密级别允许的端点。"},
      // A password written into the address is never shown back.
      {R"({"case_id":"c_on_premise","provider":"openai_compatible","model":"m",)"
       R"("base_url":"https://user:hunter2@api.example.com/v1"})",
       "error: 当前案件保密级别为「on_premise」，禁止把案件文本发送到向量端点「https://api.example.com:443」（public）。"
       "请改用本地内置向量（local_builtin）或本案保密级别允许的端点。"},
      {R"({"case_id":"c_byok","provider":"openai_compatible","model":"m","base_url":"not a url"})",
       "error: 向量端点地址无效：仅支持带主机名的 http:// 或 https:// 地址。"},
      {R"({"case_id":"c_saas","provider":"openai_compatible","model":"m","base_url":"ftp://files.example.com/v1"})",
       "error: 向量端点地址无效：仅支持带主机名的 http:// 或 https:// 地址。"},
      {R"({"case_id":"c_byok","provider":"openai_compatible","model":"m","base_url":"  "})",
       "error: 向量提供方「openai_compatible」需要填写端点地址（base_url）。"},
      // Any provider but the local one sends the text somewhere, also an empty name.
      {R"({"case_id":"c_local_only","provider":"","base_url":"https://api.example.com/v1"})",
       "error: 当前案件保密级别为「local_only」，禁止把案件文本发送到向量端点「https://api.example.com:443」（public）。"
       "请改用本地内置向量（local_builtin）或本案保密级别允许的端点。"},
  };
  for (const auto& row : rows) {
    fake(kLocalResult);
    EXPECT_EQ(rebuild(row.req), row.error) << row.req;
    EXPECT_FALSE(fs::exists(log)) << row.req;
  }
}

TEST_F(Embeddings, TheComplianceLockKeepsTheTextInsideMainlandChina) {
  ASSERT_TRUE(state::change_settings(*h.state, [](state::AppSettings& s) -> Result<void> {
    s.cn_compliance_lock = true;
    return {};
  }));
  const char* foreign = R"({"case_id":"c_byok","provider":"openai_compatible","model":"m","base_url":"https://api.example.com/v1"})";
  fake(kLocalResult);
  EXPECT_EQ(rebuild(foreign),
            "error: 已开启「中国境内数据合规锁」，已拦截可能出境的向量端点「https://api.example.com:443」。请改用本地内置向量或境内端点。");
  EXPECT_FALSE(fs::exists(log));
  // The local provider and a loopback endpoint stay open.
  EXPECT_FALSE(rebuild(R"({"case_id":"c_byok"})").starts_with("error: "));
  EXPECT_FALSE(
      rebuild(R"({"case_id":"c_byok","provider":"openai_compatible","model":"m","base_url":"http://127.0.0.1:1/v1"})")
          .starts_with("error: "));
}

TEST_F(Embeddings, TheLocalProviderRunsWhateverTheCaseId) {
  fake(kLocalResult);
  EXPECT_FALSE(rebuild(R"({"case_id":"nope"})").starts_with("error: "));
  EXPECT_TRUE(fs::exists(log));
}

TEST_F(Embeddings, FailureTexts) {
  struct Row {
    std::string out;
    std::string err;
    int code;
    std::string error;
  };
  const std::string log_then_json = "building…\n" + std::string(kLocalResult) + "\n";
  const Row rows[] = {
      {"", "\n 案件不存在: c1 \n", 2, "error: 语义索引构建失败: 案件不存在: c1"},
      {"", "database is locked\n", 3, "error: 语义索引构建失败: database is locked"},
      {log_then_json, "", 0, "error: 解析语义索引结果失败: "},
      {R"({"case_id":"c1","provider":"local_builtin","model_id":"m","dimensions":256})", "", 0,
       "error: 解析语义索引结果失败: "},
      {R"({"case_id":"c1","provider":"local_builtin","model_id":"m","dimensions":"256","total_blocks":1,)"
       R"("indexed_blocks":1,"skipped_cached":0,"elapsed_ms":1})",
       "", 0, "error: 解析语义索引结果失败: "},
  };
  for (const auto& row : rows) {
    fake(row.out, row.err, row.code);
    const std::string answer = rebuild(R"({"case_id":"c1"})");
    EXPECT_TRUE(answer.starts_with(row.error)) << answer;
    if (row.error.starts_with("error: 解析")) {
      EXPECT_TRUE(answer.ends_with(" (" + row.out + ")")) << answer;  // the whole output quoted
    }
  }
  h.state->python_path = h.tmp.path() / "missing" / "python";
  EXPECT_TRUE(rebuild(R"({"case_id":"c1"})").starts_with("error: 无法启动语义向量构建脚本: ")) << rebuild(R"({"case_id":"c1"})");
}

TEST_F(Embeddings, OurEmbedJobStoresTheBackEndsOwnVectors) {
  km::test::install_runtime_core(h.vault);
  h.state->python_path = km::test::runtime_python();
  const auto db_path = state::get_db_path(*h.state);
  const std::string texts[] = {"甲方应于三日内付款", "借款合同 违约金 liquidated damages", "ラーメン"};
  {
    auto c = db::open_db(db_path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("INSERT INTO documents (id, case_id, doc_title) VALUES ('d1', 'c1', '合同')"));
    ASSERT_TRUE(c->execute("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p1', 'c1', 'd1', 1)"));
    int i = 0;
    for (const auto& t : texts) {
      ASSERT_TRUE(c->execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
                             "VALUES (?1, 'c1', 'd1', 'p1', ?2, ?3)",
                             "b" + std::to_string(i), i, t));
      ++i;
    }
  }
  const std::string answer = rebuild(R"({"case_id":"c1"})");
  ASSERT_FALSE(answer.starts_with("error: ")) << answer;
  EXPECT_NE(answer.find(R"("model_id":"local-legal-tfidf-256","dimensions":256,"total_blocks":3,"indexed_blocks":3)"),
            std::string::npos)
      << answer;

  auto c = db::open_db(db_path);
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    auto st = c->prepare("SELECT vector_blob FROM block_vectors WHERE block_id = ?1 AND model_id = ?2");
    ASSERT_TRUE(st);
    st->bind(1, "b" + std::to_string(i)).bind(2, std::string(semantic::kLocalModelId));
    auto row = st->step();
    ASSERT_TRUE(row && *row) << texts[i];
    auto blob = st->blob(0);
    ASSERT_TRUE(blob);
    const auto want = semantic::vector_bytes(semantic::local_tfidf_vector(texts[i]));
    EXPECT_EQ(*blob, std::vector<unsigned char>(want.begin(), want.end())) << texts[i];
  }
}

}  // namespace
}  // namespace km::lib
