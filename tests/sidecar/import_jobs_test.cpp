// The import-side core.cli jobs and the party refresh against a fake
// interpreter: a shell script that records its command line and environment
// and answers what the test wants, so each exit, output and text is pinned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/core/connection.h"
#include "sidecar/import_jobs.h"
#include "sidecar/party_refresh.h"
#include "test_support/case_fixture.h"
#include "test_support/files.h"
#include "test_support/state_harness.h"
#include "test_support/wait.h"

namespace km::sidecar {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;
using km::test::write_file;
using ::testing::HasSubstr;

struct FakeTool : ::testing::Test {
  km::test::StateHarness h;
  fs::path log;

  void SetUp() override {
    h.plain_state();
    h.copy_schema();
    log = h.tmp.path() / "calls.log";
  }

  // Makes the state's interpreter a script that appends its arguments (one
  // per line, then "PYTHONPATH=…" and "--") to the log, prints `out` and
  // `err` and exits with `code`, after `pause` seconds.
  void fake(const std::string& out, const std::string& err = "", int code = 0, double pause = 0) {
    const fs::path script = h.tmp.path() / "python";
    write_file(h.tmp.path() / "out.txt", out);
    write_file(h.tmp.path() / "err.txt", err);
    write_file(script, "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n"
                       "printf 'PYTHONPATH=%s\\ncwd=%s\\n--\\n' \"${PYTHONPATH-<unset>}\" \"$(pwd)\" >> '" + log.string() + "'\n"
                       "sleep " + std::to_string(pause) + "\n"
                       "cat '" + (h.tmp.path() / "out.txt").string() + "'\n"
                       "cat '" + (h.tmp.path() / "err.txt").string() + "' >&2\n"
                       "exit " + std::to_string(code) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    h.state->python_path = script;
  }

  // The command lines run so far, each as its arguments joined by spaces.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string current;
    std::string text = read_file(log);
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t end = text.find('\n', pos);
      const std::string line = text.substr(pos, end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      if (line == "--") {
        out.push_back(current);
        current.clear();
      } else {
        current += (current.empty() ? "" : " ") + line;
      }
    }
    return out;
  }

  std::string db() const { return state::get_db_path(*h.state).string(); }
  std::string vault() const { return h.vault.string(); }
  // The child a case's rules extraction starts, `extra` its added flags.
  std::string rules_extract_call(const std::string& extra = "") const {
    return "-m core.cli --db " + db() + " extract --case-id case_1 --mode rules" + extra + " PYTHONPATH=" + vault() +
           " cwd=" + vault();
  }
  std::string text_of(const Result<Json>& r) const { return r ? dump_compact(*r) : "error: " + r.error().text; }
};

TEST_F(FakeTool, IncrementalScanCommandLineAndTargetFolder) {
  fake("{\"candidates\":[],\"counts\":{\"total\":0}}  \n\n");
  const std::string head = "-m core.cli --db " + db() + " --vault-root " + vault() +
                           " filing-scan-incremental --case-id  case_1 ";
  const std::string tail = " PYTHONPATH=<unset> cwd=" + vault();
  for (const std::optional<std::string>& target : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>(" \t ")}) {
    EXPECT_EQ(text_of(scan_incremental_case_folder(*h.state, " case_1 ", target)),
              R"({"candidates":[],"counts":{"total":0}})");
  }
  EXPECT_TRUE(scan_incremental_case_folder(*h.state, " case_1 ", std::string("  /data/新案  ")).has_value());
  const auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i], head + tail) << i;
  EXPECT_EQ(c[3], head + " --target-dir /data/新案" + tail);
}

TEST_F(FakeTool, ScanAndFinalizeTexts) {
  const struct {
    const char* out;
    const char* err;
    int code;
    const char* scan;
    const char* finalize;
  } cases[] = {
      {"[]", "", 0, "[]", "[]"},
      {"{\"b\":1,\"a\":[true]}\n", "", 0, R"({"a":[true],"b":1})", R"({"a":[true],"b":1})"},
      {"", "  \n ", 2, "error: 增量扫描失败: ", "error: 增量归位同步失败: "},
      {"{}", "Traceback\nValueError: 坏\n", 1, "error: 增量扫描失败: Traceback\nValueError: 坏",
       "error: 增量归位同步失败: Traceback\nValueError: 坏"},
  };
  for (const auto& c : cases) {
    fake(c.out, c.err, c.code);
    EXPECT_EQ(text_of(scan_incremental_case_folder(*h.state, "case_1", std::nullopt)), c.scan) << c.out;
    EXPECT_EQ(text_of(finalize_incremental_sync(*h.state, "case_1", std::nullopt)), c.finalize) << c.out;
  }
  // A log line before the JSON, or text after it, is not one JSON value.
  for (const char* out : {"scanning…\n{}", "{} trailing"}) {
    fake(out);
    EXPECT_TRUE(text_of(scan_incremental_case_folder(*h.state, "case_1", std::nullopt)).starts_with("error: 解析增量扫描结果失败: "));
    EXPECT_TRUE(text_of(finalize_incremental_sync(*h.state, "case_1", std::nullopt)).starts_with("error: 解析增量归位结果失败: "));
  }
  h.state->python_path = h.tmp.path() / "no-python";
  EXPECT_TRUE(text_of(scan_incremental_case_folder(*h.state, "case_1", std::nullopt)).starts_with("error: 启动增量扫描脚本失败: "));
  EXPECT_TRUE(text_of(finalize_incremental_sync(*h.state, "case_1", std::nullopt)).starts_with("error: 启动增量归位同步失败: "));
}

TEST_F(FakeTool, UnpackKeepsCompleteEntriesAndFailsQuietly) {
  fake(R"({"files":[{"path":"/s/a.pdf","file_name":"a.pdf","size_bytes":12,"sha256":"ABCDEF","zip_source":"docs/a.pdf"},
                    {"path":"/s/b.pdf","size_bytes":3},
                    {"path":"","file_name":"c.pdf"},
                    {"path":"/s/d.pdf","file_name":"d.pdf","size_bytes":-4,"sha256":7}]})");
  const fs::path zip = "/cases/卷.zip";
  const fs::path staging = h.vault / "out" / "vault" / "zip_staging" / "case_1";
  auto files = unpack_zip_to_staging(zip, staging, h.state->python_path, h.vault);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "/s/a.pdf");
  EXPECT_EQ(files[0].size_bytes, 12u);
  EXPECT_EQ(files[0].sha256, "abcdef");
  EXPECT_EQ(files[0].zip_source, "docs/a.pdf");
  EXPECT_EQ(files[1].file_name, "d.pdf");
  EXPECT_EQ(files[1].size_bytes, 0u);
  EXPECT_EQ(files[1].sha256, "");
  // The tool gets the vault's default database, not the configured one.
  EXPECT_EQ(calls().at(0), "-m core.cli --db " + (h.vault / "out" / "vault" / "kestrelmound.db").string() +
                               " --vault-root " + vault() + " unpack-zip --zip-path /cases/卷.zip --staging-dir " +
                               staging.string() + " --max-total-bytes 4294967296 PYTHONPATH=" + vault() +
                               " cwd=" + vault());

  for (const auto& [out, code] : std::vector<std::pair<std::string, int>>{
           {R"({"files":[{"path":"/a","file_name":"a"}]})", 2}, {"not json", 0}, {R"({"files":{}})", 0}}) {
    fake(out, "", code);
    EXPECT_TRUE(unpack_zip_to_staging(zip, staging, h.state->python_path, h.vault).empty()) << out;
  }
}

TEST_F(FakeTool, UnpackHandsOnWhatTheToolLeftOutAndWhyAnArchiveCouldNotBeRead) {
  const fs::path staging = h.vault / "out" / "vault" / "zip_staging" / "case_1";
  struct Case {
    std::string out, err;
    int code;
    std::vector<std::string> expected;  // member|zip_source|reason|kind
    std::string digest;                 // what the report knows the archive by
    std::vector<std::string> members;   // zip_source|member of each file
  };
  const std::vector<Case> cases = {
      {R"({"files":[{"path":"/s/a.pdf","file_name":"a.pdf","member":"卷/a.pdf","zip_source":"卷.zip"},
                    {"path":"/s/b.pdf","file_name":"b.pdf"}],
           "skipped":[{"member":"secret.txt","zip_source":"卷.zip","reason":"已加密"},
                      {"member":"x","reason":7},"not an entry",
                      {"member":"其余 3 个成员","zip_source":"卷.zip","reason":"本次解压总量已达上限 9 字节","remaining":3}],
           "archive_sha256":"ABC"})",
       "", 0, {"secret.txt|卷.zip|已加密|0", "x|||0", "其余 3 个成员|卷.zip|本次解压总量已达上限 9 字节|1"}, "abc",
       {"卷.zip|卷/a.pdf", "|b.pdf"}},
      {R"({"files":[]})", "", 0, {}, "/c/卷.zip", {}},
      {"", "  无法读取压缩包 /c/卷.zip: File is not a zip file\n", 2,
       {"||无法读取压缩包 /c/卷.zip: File is not a zip file|0"}, "/c/卷.zip", {}},
      // A crash reaches the lawyer as its last line, never as a traceback.
      {"", "Traceback (most recent call last):\n  File \"/opt/runtime/core/zip_extract.py\", line 9, in run\nKeyError: 'boom'\n",
       3, {"||KeyError: 'boom'|0"}, "/c/卷.zip", {}},
      {"", "解包压缩包异常: KeyError: 'boom'\n", 3, {"||解包压缩包异常: KeyError: 'boom'|0"}, "/c/卷.zip", {}},
  };
  for (const auto& c : cases) {
    fake(c.out, c.err, c.code);
    ZipUnpackReport report;
    (void)unpack_zip_to_staging("/c/卷.zip", staging, h.state->python_path, h.vault, nullptr, &report);
    std::vector<std::string> got;
    for (const auto& s : report.skipped) {
      got.push_back(fmt::format("{}|{}|{}|{}", s.member, s.zip_source, s.reason, static_cast<int>(s.kind)));
    }
    EXPECT_EQ(got, c.expected) << c.out;
    EXPECT_EQ(report.archive_sha256, c.digest) << c.out;
    std::vector<std::string> members;
    for (const auto& m : report.members) members.push_back(m.zip_source + "|" + m.member);
    EXPECT_EQ(members, c.members) << c.out;
  }
}

TEST_F(FakeTool, ArchivesOfOneScanShareOneUnpackBudget) {
  const fs::path staging = h.vault / "out" / "vault" / "zip_staging" / "case_1";
  UnpackBudget budget{.bytes_left = 1000};
  // Each run may write what is left and takes off what it wrote.
  fake(R"({"files":[{"path":"/s/a.pdf","file_name":"a.pdf"}],"unpacked_bytes":600})");
  EXPECT_EQ(unpack_zip_to_staging("/c/1.zip", staging, h.state->python_path, h.vault, &budget).size(), 1u);
  EXPECT_EQ(budget.bytes_left, 400u);
  fake(R"({"files":[],"unpacked_bytes":400})");
  EXPECT_TRUE(unpack_zip_to_staging("/c/2.zip", staging, h.state->python_path, h.vault, &budget).empty());
  EXPECT_EQ(budget.bytes_left, 0u);
  // A spent budget starts no tool at all.
  fake(R"({"files":[{"path":"/s/c.pdf","file_name":"c.pdf"}],"unpacked_bytes":1})");
  EXPECT_TRUE(unpack_zip_to_staging("/c/3.zip", staging, h.state->python_path, h.vault, &budget).empty());
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_THAT(calls().at(0), HasSubstr("--max-total-bytes 1000 "));
  EXPECT_THAT(calls().at(1), HasSubstr("--max-total-bytes 400 "));
}

// --- Party refresh --------------------------------------------------------------

struct PartyRefresh : FakeTool {
  void SetUp() override {
    FakeTool::SetUp();
    ASSERT_TRUE(db::init_db(state::get_db_path(*h.state), h.vault).has_value());
    exec("INSERT INTO cases (id, name, party_rules_version) VALUES ('case_1', '甲', 7)");
  }
  void exec(const std::string& sql) {
    auto c = db::open_db(state::get_db_path(*h.state));
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->exec(sql).has_value()) << sql;
  }
  bool busy() {
    return h.state->busy_cases.with([](auto& set) { return set.contains("case_1"); });
  }
};

TEST_F(PartyRefresh, RunsOnlyForACaseBehindWithDocuments) {
  fake("{}");
  refresh_case_parties(*h.state, "case_1");  // version 7, no document
  EXPECT_TRUE(calls().empty());
  exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_1', 'case_1', '起诉状')");
  exec("UPDATE cases SET party_rules_version = 13");
  // The extraction read it: its marker is there.
  exec("CREATE TABLE rules_extracted_documents (doc_id TEXT PRIMARY KEY, case_id TEXT, rules_version INTEGER)");
  exec("INSERT INTO rules_extracted_documents VALUES ('doc_1', 'case_1', 3)");
  refresh_case_parties(*h.state, "case_1");
  EXPECT_TRUE(calls().empty());

  exec("UPDATE cases SET party_rules_version = 7");
  fake("", "database is locked", 3);  // a failure is not reported
  refresh_case_parties(*h.state, "case_1");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], rules_extract_call(" --parties-only --reconcile"));
  EXPECT_FALSE(busy());
}

// A document stored and never read (the import died between its ingest
// and its extract) is read by the whole rules extraction, whatever the
// party rules' version; once it is marked, nothing runs.
TEST_F(PartyRefresh, ADocumentNeverReadGetsTheWholeRulesExtraction) {
  exec("UPDATE cases SET party_rules_version = 13");
  exec("CREATE TABLE rules_extracted_documents (doc_id TEXT PRIMARY KEY, case_id TEXT, rules_version INTEGER)");
  exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_1', 'case_1', '起诉状')");
  fake("{}");
  refresh_case_parties(*h.state, "case_1");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], rules_extract_call());
  EXPECT_FALSE(busy());

  exec("INSERT INTO rules_extracted_documents VALUES ('doc_1', 'case_1', 3)");
  refresh_case_parties(*h.state, "case_1");
  EXPECT_EQ(calls().size(), 1u);
}

// What the case's document list and timeline run: the whole rules
// extraction for a document never read, nothing for the party rules alone.
TEST_F(PartyRefresh, OnlyADocumentNeverReadMakesTheListingExtract) {
  exec("CREATE TABLE rules_extracted_documents (doc_id TEXT PRIMARY KEY, case_id TEXT, rules_version INTEGER)");
  exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_1', 'case_1', '起诉状')");
  exec("INSERT INTO rules_extracted_documents VALUES ('doc_1', 'case_1', 3)");
  fake("{}");
  extract_unread_documents(*h.state, "case_1");  // party rules version 7: behind, yet not the listing's to run
  EXPECT_TRUE(calls().empty());

  exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_2', 'case_1', '答辩状')");
  extract_unread_documents(*h.state, "case_1");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], rules_extract_call());
  EXPECT_FALSE(busy());
}

TEST_F(PartyRefresh, TwoRefreshesAtOnceRunOneChild) {
  exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_1', 'case_1', '起诉状')");
  fake("{}", "", 0, 0.5);
  std::thread other([&] { refresh_case_parties(*h.state, "case_1"); });
  // The second one waits for the first and then returns without running.
  ASSERT_TRUE(km::test::wait_until([&] { return busy(); }));
  refresh_case_parties(*h.state, "case_1", {.step = std::chrono::milliseconds(20), .steps = 300});
  other.join();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_FALSE(busy());
}

}  // namespace
}  // namespace km::sidecar
