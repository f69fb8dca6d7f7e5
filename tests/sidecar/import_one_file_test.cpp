// The import of one file with fake engines and a fake core.cli (each source
// file is the scenario its engine follows): the command lines and input of
// the three children, every way an engine can end and what the item reports
// for it, cancels before and during a run, ingest and extract failures, and
// the choice of the run folder.
#include "sidecar/import/import_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/core/file_digest.h"
#include "state/app_state.h"
#include "test_support/child_faults.h"
#include "test_support/import_fakes.h"
#include "test_support/processes.h"
#include "test_support/state_harness.h"
#include "test_support/wait.h"

namespace km::sidecar {
namespace {

namespace fs = std::filesystem;
using km::test::json_lines;
using km::test::read_file;
using km::test::write_scenario;

// The engine must receive this text unchanged on its stdin: the success test compares what the
// fake engine read with this very constant.
constexpr const char* kConfig = R"({"case_id":"case_1","options":{"dpi":300}})";

// gtest builds a new fixture for each test, so the temp vault, the recorded events and the fake
// children's logs start empty. A scenario is written as the content of a source file, which means
// that two different scenarios also have two different digests.
struct ImportOneFile : ::testing::Test {
  km::test::StateHarness h;
  // Keeps the payloads it receives and hands them to on_event while the import is still running.
  // Several tests use that hook to interfere with a live engine.
  std::shared_ptr<km::test::ReactingSink> sink = std::make_shared<km::test::ReactingSink>();
  std::shared_ptr<state::JobHandle> job;
  fs::path sources;

  // The sink and the fakes must be in place before an import runs: the state sends its events to
  // the sink, and the children are started from the vault.
  void SetUp() override {
    h.plain_state();
    h.state->set_event_sink(sink);
    km::test::install_fake_engines(h.vault);
    km::test::install_fake_core(h.vault);
    job = h.state->jobs.register_job("job_t");
    // Command lines are compared as text further down, so the source paths are built on the
    // resolved temp folder, with no symbolic link left in them.
    sources = fs::canonical(h.tmp.path()) / "sources";
    fs::create_directories(sources);
  }

  // An item with the optional fields left at their defaults. The success test shows that resume is
  // on by default: it doesn't set it, yet expects --resume in the engine's arguments.
  ImportFileInput input(const fs::path& source) const {
    ImportFileInput in;
    in.python_path = "/usr/bin/python3";
    in.engine_script = h.vault / "engines/vlm-scan-transcription/scripts/runner.py";
    in.vault_root = h.vault;
    in.db_path = state::get_db_path(*h.state);
    in.case_id = "case_1";
    in.source_path = source;
    in.file_name = source.filename().string();
    in.file_stem = source.stem().string();
    in.config_json = kConfig;
    return in;
  }

  // Runs the import on the calling thread and returns once the item has ended. The context
  // describes item 0 of a batch of 1, and its item id must come back in the events.
  ImportItemOutcome run(const ImportFileInput& in) {
    const state::ImportProgressContext ctx{"job_t", "item_0_abcdef", 0, 1, "case_1", in.file_name};
    return import_one_file(*h.state, *job, in, ctx);
  }
  // The name decides the run folder through its stem, so a test that runs several scenarios passes
  // different names unless it wants them to meet in one folder.
  ImportItemOutcome run_scenario(const Json& scenario, const std::string& name = "a.pdf") {
    write_scenario(sources / name, scenario);
    return run(input(sources / name));
  }

  // Gives a null value when nothing was sent, since back() on an empty vector is undefined and
  // failure messages still want to dump something.
  Json last_event() const {
    auto p = sink->payloads();
    return p.empty() ? Json() : p.back();
  }
  // The case's folder beside the database file. Tests append the stem, or the stem with eight
  // digits of the digest, to get the folder they expect.
  fs::path runs() const { return state::get_db_path(*h.state).parent_path() / "runs" / "case_1"; }
  // One argument array per core process that did its work, in the order they ran. A missing log
  // reads as an empty list, which the tests for failed and cancelled engines rely on.
  std::vector<Json> core_calls() const { return json_lines(h.vault / "core_calls.jsonl"); }
};

TEST_F(ImportOneFile, ASuccessRunsEngineIngestAndExtractWithTheirCommandLines) {
  write_scenario(sources / "合同.pdf",
                 {{"lines",
                   {{{"event", "init"}},
                    {{"event", "page_started"}, {"page", 1}, {"total", 2}},
                    {{"event", "page_done"}, {"page", 1}, {"elapsed_ms", 800}, {"total_tokens", 100}},
                    {{"event", "page_moderation_ocr_fallback"}, {"page", 2}, {"chars", 9}, {"total_tokens", 200}},
                    {{"event", "qa_completed"}, {"status", "ok"}}}}});
  ImportFileInput in = input(sources / "合同.pdf");
  // Blanks around the page range and the party are trimmed before they reach a command line,
  // giving "2-3" and "原告". A reason made of blanks alone adds no flag at all, as the ingest
  // arguments below show.
  in.pages = "  2-3 ";
  in.submitting_party = " 原告 ";
  in.party_reason = "   ";
  const auto outcome = run(in);

  const auto* ok = std::get_if<ImportImported>(&outcome);
  ASSERT_NE(ok, nullptr) << last_event().dump();
  // Page 1 brings 100 tokens and page 2, which fell back to offline OCR, brings 200, so the total
  // is 300. The fallback page counts as a done page as well as a moderation page.
  EXPECT_EQ(ok->pages, 2u);
  EXPECT_EQ(ok->total_tokens, 300u);
  EXPECT_EQ(ok->moderation_ocr_pages, 1u);

  // The first init is sent by the import itself before the engine says anything; the second is the
  // engine's own line passed on. The five engine lines take positions 1 to 5, which leaves 6, 7
  // and 8 for ingest, extract and completion.
  EXPECT_EQ(sink->steps(), (std::vector<std::string>{
                               "starting/init", "transcribing/init", "transcribing/page_started",
                               "transcribing/page_done", "transcribing/page_moderation_ocr_fallback",
                               "transcribing/qa_completed", "ingesting/ingest_start", "extracting/extract_start",
                               "completed/item_completed"}));
  const auto events = sink->payloads();
  EXPECT_EQ(events[0]["message"], "准备解析《合同.pdf》…");
  EXPECT_TRUE(events[0]["total"].is_null());
  EXPECT_TRUE(events[0]["total_tokens"].is_null());
  // The page_done line has no total of its own. The 2 is remembered from page_started, and 800 ms
  // is shown as 0.8 s.
  EXPECT_EQ(events[3]["message"], "第 1 / 2 页完成 (0.8s)");
  EXPECT_EQ(events[3]["total_tokens"], 100);
  // The steps after the engine repeat the last known page, total and token sum. The elapsed time
  // belongs to a single page, so it is not carried over.
  for (std::size_t i : {6u, 7u, 8u}) {
    EXPECT_EQ(events[i]["page"], 2);
    EXPECT_EQ(events[i]["total"], 2);
    EXPECT_EQ(events[i]["total_tokens"], 300);
    EXPECT_TRUE(events[i]["elapsed_ms"].is_null());
  }
  EXPECT_EQ(events[8]["message"],
            "《合同.pdf》已完成入库（其中 1 页因触发云端内容风控，已自动使用 300 DPI 页面截图本机离线 OCR "
            "识别并加入待核清单）");
  EXPECT_EQ(events[8]["item_id"], "item_0_abcdef");

  const fs::path run_folder = runs() / "合同";
  const Json engine = parse_json(read_file(run_folder / "argv.json")).value();
  // The fake engine writes down what it was given in its output folder. The folder stands at index
  // 3 of these arguments, which later tests use to learn where a run wrote.
  EXPECT_EQ(engine["argv"], Json({"--input", (sources / "合同.pdf").string(), "--output", run_folder.string(),
                                  "--config-stdin", "--event-stream", "--resume", "--pages", "2-3"}));
  EXPECT_EQ(engine["stdin"], kConfig);
  EXPECT_EQ(engine["cwd"], h.vault.string());

  const std::string db = state::get_db_path(*h.state).string();
  const auto calls = core_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The ingest reads the folder the engine just filled, found at index 8 here. The test with two
  // simultaneous runs looks at that index to match an ingest with its engine.
  EXPECT_EQ(calls[0], Json({"--db", db, "--vault-root", h.vault.string(), "ingest", "--case-id", "case_1",
                            "--output-dir", run_folder.string(), "--source-file", (sources / "合同.pdf").string(),
                            "--replace", "--submitting-party", "原告"}));
  EXPECT_EQ(calls[1], Json({"--db", db, "extract", "--case-id", "case_1", "--mode", "rules"}));
  // Both were started ahead while the engine ran, with the same command
  // lines, and ran once released.
  EXPECT_EQ(json_lines(h.vault / "core_held.jsonl"), (std::vector<Json>{"1", "1"}));
}

// The exit code is weighed first. Codes 4, 5 and 6 name their category whatever the engine
// printed, 3 takes it from an error line if there is one, and 1 is forgiven when output exists. A
// signal gives a negative number and fails the item even with output.
TEST_F(ImportOneFile, EveryWayAnEngineEndsGivesItsCategoryTextsAndAdvice) {
  // Carries both a category and a code, so the row with exit 3 shows that error_category is
  // preferred to code, and the row with exit 5 shows that the exit code outranks them both.
  const Json quota_line = {{"event", "error"}, {"error_category", "QUOTA_EXHAUSTED"}, {"code", "Q"}};
  struct Case {
    const char* name;
    Json scenario;
    const char* category;  // "" for an imported item
    // Whether the outcome carries the longer advice. In this table that holds for the quota,
    // network and key or model categories, not for those named after an exit code or an engine's
    // own code.
    bool detail;
    const char* progress;  // the failed event's message
  };
  // Two rows to trace: exit 0 without blocks still fails, as RUNNER_EXIT_0, with stderr " 坏 "
  // trimmed to "坏" in the message; signal 9 becomes RUNNER_EXIT_-9, with nothing after the colon
  // because stderr was empty.
  const std::vector<Case> cases = {
      {"exit 1 with output", {{"exit", 1}}, "", false, ""},
      {"exit 0 without output", {{"blocks", false}, {"stderr", " 坏 "}}, "RUNNER_EXIT_0", false,
       "解析失败 (RUNNER_EXIT_0): 坏"},
      {"exit 1 without output", {{"exit", 1}, {"blocks", false}}, "RUNNER_EXIT_1", false, "解析失败 (RUNNER_EXIT_1): "},
      {"exit 4", {{"exit", 4}, {"blocks", false}}, "QUOTA_EXHAUSTED", true,
       "算力额度已耗尽（已完成页已保留断点缓存，未转本地 OCR；充值或换 Key 后可一键续传）"},
      {"exit 5 after a quota line", {{"exit", 5}, {"blocks", false}, {"lines", {quota_line}}}, "NETWORK_ERROR", true,
       "网络连接中断或超时（已完成页已保留断点缓存，未转本地 OCR；恢复网络后可一键续传）"},
      {"exit 6 even with output", {{"exit", 6}}, "AUTH_OR_MODEL_ERROR", true,
       "API Key 无效或所选模型不支持视觉输入（未转本地 OCR；请在设置检查模型/Key）"},
      {"exit 3 after a quota line", {{"exit", 3}, {"blocks", false}, {"lines", {quota_line}}}, "QUOTA_EXHAUSTED", true,
       "算力额度已耗尽（已完成页已保留断点缓存，未转本地 OCR；充值或换 Key 后可一键续传）"},
      {"exit 3 after a coded line",
       {{"exit", 3}, {"blocks", false}, {"stderr", "ASR 未配置"},
        {"lines", {{{"event", "error"}, {"code", "ASR_NOT_CONFIGURED"}}}}},
       "ASR_NOT_CONFIGURED", false, "解析失败 (ASR_NOT_CONFIGURED): ASR 未配置"},
      {"killed by a signal", {{"signal", 9}, {"blocks", false}}, "RUNNER_EXIT_-9", false, "解析失败 (RUNNER_EXIT_-9): "},
      {"killed after writing output", {{"signal", 9}}, "RUNNER_EXIT_-9", false, "解析失败 (RUNNER_EXIT_-9): "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows across runs, so it is dropped here to make the counts below belong to this
    // case alone.
    fs::remove(h.vault / "core_calls.jsonl");
    // A new file name per case gives a new run folder. With a shared one, blocks written by an
    // earlier case could pass for the output of a later one.
    const auto outcome = run_scenario(c.scenario, "f" + std::to_string(n++) + ".pdf");
    if (std::string_view(c.category).empty()) {
      EXPECT_TRUE(std::holds_alternative<ImportImported>(outcome)) << last_event().dump();
      EXPECT_EQ(core_calls().size(), 2u);
      continue;
    }
    const auto* bad = std::get_if<ImportFailed>(&outcome);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->error_category, c.category);
    EXPECT_EQ(bad->detail.has_value(), c.detail);
    EXPECT_EQ(last_event()["stage"], "failed");
    EXPECT_EQ(last_event()["event"], c.category);
    EXPECT_EQ(last_event()["message"], c.progress);
    EXPECT_TRUE(last_event()["page"].is_null());
    EXPECT_TRUE(core_calls().empty()) << "nothing is ingested after a failed engine";
  }
}

// The interpreter path does not exist, so the failure comes before any engine line. Here the event
// repeats the outcome's message as it is, without the prefix used for a failed parse.
TEST_F(ImportOneFile, AnEngineThatCannotStartIsASpawnError) {
  write_scenario(sources / "a.pdf", Json::object());
  ImportFileInput in = input(sources / "a.pdf");
  in.python_path = h.tmp.path() / "no-python";
  const auto outcome = run(in);
  const auto* bad = std::get_if<ImportFailed>(&outcome);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->error_category, "SPAWN_ERROR");
  // rfind with position 0 tests for a prefix. What follows it is the system's own reason, which
  // differs between platforms and is therefore not compared.
  EXPECT_EQ(bad->message.rfind("无法启动 Python 边车: ", 0), 0u) << bad->message;
  EXPECT_FALSE(bad->detail.has_value());
  EXPECT_EQ(sink->steps(), (std::vector<std::string>{"starting/init", "failed/spawn_error"}));
  EXPECT_EQ(last_event()["message"], bad->message);
}

// The "PID" line makes the fake engine report its process id in the page field of a child_pid
// event. The hook then collects the child's exit status first, so that the import's own wait finds
// no child left to ask about.
TEST_F(ImportOneFile, AnEngineWhoseEndCannotBeLearntIsAWaitError) {
  sink->on_event = [](std::string_view, const OrderedJson& p) {
    if (p["event"] == "child_pid") km::test::reap_behind_its_back(p["page"].get<pid_t>());
  };
  const auto outcome = run_scenario({{"lines", {"PID"}}});
  const auto* bad = std::get_if<ImportFailed>(&outcome);
  ASSERT_NE(bad, nullptr) << last_event().dump();
  EXPECT_EQ(bad->error_category, "WAIT_ERROR");
  EXPECT_EQ(bad->message.rfind("等待解析进程失败: ", 0), 0u) << bad->message;
  EXPECT_EQ(last_event()["event"], "wait_error");
}

// Losing stdout costs progress events, not the item: the exit status and the blocks on disk still
// decide. The engine sleeps for 0.2 s after its line so that it is alive when the pipe breaks.
TEST_F(ImportOneFile, AReadFailureEndsTheStreamButTheEngineStillCounts) {
  sink->on_event = [](std::string_view, const OrderedJson& p) {
    if (p["event"] == "child_pid") km::test::break_our_read_end_of_stdout(p["page"].get<pid_t>());
  };
  const auto outcome = run_scenario({{"lines", {"PID"}}, {"sleep", 0.2}});
  EXPECT_TRUE(std::holds_alternative<ImportImported>(outcome)) << last_event().dump();
  EXPECT_EQ(last_event()["event"], "item_completed");
}

// Both outputs are large on purpose. 300,000 bytes exceed the usual pipe buffer, so an engine
// whose stderr was not drained while stdout is read would block on writing and neither side would
// finish.
TEST_F(ImportOneFile, StdoutAndStderrAreReadToTheirEnds) {
  Json lines = Json::array();
  for (int i = 1; i <= 3000; ++i) lines.push_back({{"event", "page_done"}, {"page", i}, {"total", i}});
  const auto outcome = run_scenario({{"lines", lines}, {"stderr", std::string(300'000, 'e')}, {"exit", 3}});
  const auto* bad = std::get_if<ImportFailed>(&outcome);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->error_category, "RUNNER_EXIT_3");
  // The whole stderr text is kept in the message, with nothing cut off.
  EXPECT_EQ(bad->message.size(), 300'000u);
  EXPECT_EQ(last_event()["total"], 3000);
  // The 3000 page lines give one event each; the other two are the starting event and the failed
  // one.
  EXPECT_EQ(sink->payloads().size(), 3000u + 2u);
}

// The job is killed before the import begins. The scenario would sleep for 1000 seconds, so an
// import that waited for the engine to end by itself would hang here.
TEST_F(ImportOneFile, ACancelBeforeTheEngineStartsStopsItAtOnce) {
  state::kill_job(*job);
  const auto outcome = run_scenario({{"sleep", 1000}});
  EXPECT_TRUE(std::holds_alternative<ImportCancelled>(outcome));
  EXPECT_EQ(last_event()["stage"], "cancelled");
  EXPECT_EQ(last_event()["message"], "《a.pdf》解析已中止（已完成页已保留断点缓存）");
  EXPECT_TRUE(core_calls().empty());
}

TEST_F(ImportOneFile, ACancelDuringTheRunKillsTheEngineAndItsGrandchild) {
  // Atomic because the sink writes it during the import while the canceller thread polls it.
  std::atomic<pid_t> grandchild{0};
  sink->on_event = [&](std::string_view, const OrderedJson& p) {
    if (p["event"] == "grandchild") grandchild = p["page"].get<pid_t>();
  };
  std::thread canceller([&] {
    // Cancelling waits until the grandchild has reported itself; an earlier cancel could end the
    // engine before there was a grandchild to kill.
    ASSERT_TRUE(km::test::wait_until([&] { return grandchild.load() != 0; }));
    EXPECT_TRUE(state::cancel_job(*h.state, "job_t"));
  });
  const auto outcome = run_scenario({{"lines", {"GRANDCHILD"}}, {"sleep", 1000}});
  canceller.join();
  EXPECT_TRUE(std::holds_alternative<ImportCancelled>(outcome));
  EXPECT_EQ(last_event()["event"], "item_cancelled");
  // Ending the engine alone would leave this process running, so the kill has to reach the
  // processes the engine started too.
  EXPECT_TRUE(km::test::process_gone(grandchild.load()));
  EXPECT_TRUE(core_calls().empty());
}

TEST_F(ImportOneFile, AFailedIngestFailsTheItemAndAFailedExtractDoesNot) {
  // The fake core's ingest fails on this text in the blocks. The engine itself succeeds, so the
  // failure belongs to the ingest step.
  const auto ingest = run_scenario({{"blocks_text", "INGEST_FAIL"}}, "a.pdf");
  const auto* bad = std::get_if<ImportFailed>(&ingest);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->error_category, "INGEST_FAILED");
  EXPECT_EQ(bad->message, "入库坏数据");
  EXPECT_EQ(last_event()["event"], "ingest_failed");
  EXPECT_EQ(last_event()["message"], "入库失败: 入库坏数据");
  EXPECT_EQ(core_calls().size(), 1u) << "no extract after a failed ingest";

  // The presence of this file makes the fake extract fail. It is written after the first import,
  // whose extract must not run anyway.
  km::test::write_file(h.vault / "extract_fails", "");
  const auto extracted = run_scenario(Json::object(), "b.pdf");
  ASSERT_TRUE(std::holds_alternative<ImportImported>(extracted));
  EXPECT_EQ(std::get<ImportImported>(extracted).facts_pending, 1u);
  // Stored, yet not told as fully imported: its facts are still to come.
  EXPECT_EQ(last_event()["stage"], "completed");
  EXPECT_EQ(last_event()["message"],
            "《b.pdf》已完成解析与入库，但事实时间线抽取未完成（打开案件或增量扫描时将自动补抽）");
  // One ingest from the first item plus an ingest and an extract from the second; the log was not
  // cleared in between.
  EXPECT_EQ(core_calls().size(), 3u);
}

TEST_F(ImportOneFile, AFileComesBackToItsRunFolderAndASameStemFileGetsItsDigest) {
  write_scenario(sources / "a.pdf", Json::object());
  fs::create_directories(sources / "other");
  // An empty lines list changes the file's bytes without changing what the engine does. With equal
  // bytes the digests would match and the folder "a" would rightly be shared.
  write_scenario(sources / "other" / "a.pdf", {{"lines", Json::array()}});
  const auto output_of_last_run = [&] { return json_lines(h.vault / "engine_runs.jsonl").back()[3]; };

  ASSERT_TRUE(std::holds_alternative<ImportImported>(run(input(sources / "a.pdf"))));
  EXPECT_EQ(output_of_last_run(), (runs() / "a").string());
  ImportFileInput again = input(sources / "a.pdf");
  again.resume = false;
  ASSERT_TRUE(std::holds_alternative<ImportImported>(run(again)));
  EXPECT_EQ(output_of_last_run(), (runs() / "a").string());
  // Input and output with their values make four arguments, --config-stdin and --event-stream make
  // six. Turning resume off changes the arguments, not the choice of folder.
  EXPECT_EQ(json_lines(h.vault / "engine_runs.jsonl").back().size(), 6u) << "no --resume when the batch says so";

  // Folder "a" now holds a run of other content, so this file goes to "a_" plus the first eight
  // hex digits of its SHA-256.
  ASSERT_TRUE(std::holds_alternative<ImportImported>(run(input(sources / "other" / "a.pdf"))));
  const std::string digest = db::file_sha256_hex(sources / "other" / "a.pdf").value();
  EXPECT_EQ(output_of_last_run(), (runs() / ("a_" + digest.substr(0, 8))).string());
}

TEST_F(ImportOneFile, TwoRunsOfOneFileAtTheSameTimeWriteTwoFolders) {
  write_scenario(sources / "a.pdf", {{"lines", {"PID"}}});
  auto second_job = h.state->jobs.register_job("job_u");
  std::optional<ImportItemOutcome> second;
  // The second import sends a child_pid event of its own through this same hook. Without the flag
  // it would start a third import, and so on.
  bool started = false;
  sink->on_event = [&](std::string_view, const OrderedJson& p) {
    // While the first engine runs, the same file is imported again.
    if (p["event"] != "child_pid" || started) return;
    started = true;
    const state::ImportProgressContext ctx{"job_u", "item_1_abcdef", 1, 2, "case_1", "a.pdf"};
    // Runs to its end inside the hook, while the first import still holds its folder. It has a job
    // of its own, as a second batch would.
    second = import_one_file(*h.state, *second_job, input(sources / "a.pdf"), ctx);
  };
  const auto first = run(input(sources / "a.pdf"));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<ImportImported>(first)) << last_event().dump();
  EXPECT_TRUE(std::holds_alternative<ImportImported>(*second)) << last_event().dump();

  const auto engine_runs = json_lines(h.vault / "engine_runs.jsonl");
  ASSERT_EQ(engine_runs.size(), 2u);
  const std::string digest = db::file_sha256_hex(sources / "a.pdf").value();
  // The second started while the first held "a".
  EXPECT_EQ(engine_runs[0][3], (runs() / "a").string());
  EXPECT_EQ(engine_runs[1][3], (runs() / ("a_" + digest.substr(0, 8))).string());
  const auto calls = core_calls();
  ASSERT_EQ(calls.size(), 4u);
  // The nested import finished first, so calls 0 and 1 are its ingest and extract, and calls 2 and
  // 3 belong to the outer import. The engines were logged in the opposite order, as they started.
  EXPECT_EQ(calls[0][8], engine_runs[1][3]) << "each ingest reads its own run's folder";
  EXPECT_EQ(calls[2][8], engine_runs[0][3]);
}

TEST_F(ImportOneFile, ARerunOfChangedContentLeavesTheIngestedFolderAlone) {
  write_scenario(sources / "a.pdf", Json::object());
  ASSERT_TRUE(std::holds_alternative<ImportImported>(run(input(sources / "a.pdf"))));
  // Stands for a page image that the ingested document still refers to; a re-run that cleared or
  // reused the folder would lose it.
  km::test::write_file(runs() / "a" / "_pages" / "page-0001.png", "image of the ingested document");

  // The file changed, and its run fails: the document ingested from "a" keeps its folder.
  write_scenario(sources / "a.pdf", {{"exit", 3}, {"blocks", false}});
  ImportFileInput again = input(sources / "a.pdf");
  again.resume = false;
  EXPECT_TRUE(std::holds_alternative<ImportFailed>(run(again)));
  // Taken after the file was rewritten, so this is the digest of the new content. It differs from
  // the one recorded in "a", which sends the run to a folder of its own.
  const std::string digest = db::file_sha256_hex(sources / "a.pdf").value();
  EXPECT_EQ(json_lines(h.vault / "engine_runs.jsonl").back()[3], (runs() / ("a_" + digest.substr(0, 8))).string());
  EXPECT_TRUE(fs::exists(runs() / "a" / "blocks.jsonl"));
  EXPECT_EQ(read_file(runs() / "a" / "_pages" / "page-0001.png"), "image of the ingested document");
}

// The case id becomes a folder name under the runs folder, so separators, dot-dot and a NUL byte
// are refused. Unlike a bad stem, which gets a substitute name, a bad case id fails the item, and
// no engine is started.
TEST_F(ImportOneFile, ACaseIdThatIsNoPlainComponentFailsTheItem) {
  write_scenario(sources / "a.pdf", Json::object());
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // stop at "c".
  for (const std::string& case_id : {std::string(".."), std::string("../other"), std::string("x/y"),
                                    std::string("c\\d"), std::string("c\0d", 3), std::string()}) {
    SCOPED_TRACE(case_id);
    ImportFileInput in = input(sources / "a.pdf");
    in.case_id = case_id;
    const auto outcome = run(in);
    const auto* bad = std::get_if<ImportFailed>(&outcome);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->error_category, "RUN_FOLDER_INVALID");
    EXPECT_EQ(bad->message, "案件编号不能用作运行目录名，已跳过《a.pdf》: " + case_id);
    EXPECT_EQ(last_event()["event"], "run_folder_invalid");
  }
  EXPECT_EQ(json_lines(h.vault / "engine_runs.jsonl").size(), 0u);
  EXPECT_FALSE(fs::exists(runs().parent_path() / "other"));
}

// A report's digest decides, compared without regard to case, whether or not the blocks survived.
// Without a usable digest the folder is taken only if it has neither a report nor blocks, because
// the content it came from cannot be known.
TEST(RunFolder, AFolderIsReusedOnlyForTheSameContent) {
  km::test::TempDir tmp;
  const fs::path runs = tmp.path() / "runs";
  const fs::path source = tmp.path() / "a.pdf";
  km::test::write_file(source, "content");
  const std::string digest = db::file_sha256_hex(source).value();
  const std::string suffix = "a_" + digest.substr(0, 8);
  EXPECT_EQ(runs_root(tmp.path() / "db" / "k.db", tmp.path() / "vault"), tmp.path() / "db" / "runs");
  EXPECT_EQ(runs_root("", tmp.path() / "vault"), tmp.path() / "vault" / "runs");

  struct Case {
    const char* name;
    std::optional<std::string> report;  // none: no qa_report.json
    bool blocks;
    bool reused;
  };
  const auto with_digest = [](const std::string& d) { return R"({"source_sha256":")" + d + R"("})"; };
  const std::string other = std::string(64, 'e');
  std::string upper = digest;
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Names the same source path but no digest. A path proves nothing about the content, which may
  // have changed since.
  const std::string same_input = R"({"run_config":{"input":")" + source.string() + R"("}})";
  for (const Case& c : std::vector<Case>{
           {"no run yet", std::nullopt, false, true},
           {"same content", with_digest(digest), true, true},
           {"same content in upper case", with_digest(upper), true, true},
           {"same content, its blocks gone with a failed re-run", with_digest(digest), false, true},
           {"other content", with_digest(other), true, false},
           {"other content, its blocks gone with a failed re-run", with_digest(other), false, false},
           {"the same path but no digest", same_input, true, false},
           {"blocks without a report", std::nullopt, true, false},
           {"broken report", "{not json", false, false},
           {"digest not a text", R"({"source_sha256":3})", true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runs);
    const fs::path candidate = runs / "case_1" / "a";
    // The folder exists in all the rows, even "no run yet", so it is what lies inside that is
    // judged, not whether the folder is there.
    fs::create_directories(candidate / "_pages");
    if (c.blocks) km::test::write_file(candidate / "blocks.jsonl", "{}");
    if (c.report) km::test::write_file(candidate / "qa_report.json", *c.report);
    // The returned object holds a claim on its folder. As a temporary it is released at the end of
    // this statement, so the next row can be offered the same folder.
    EXPECT_EQ(choose_run_folder(runs, "case_1", "a", source).path(), c.reused ? candidate : runs / "case_1" / suffix);
  }
}

TEST(RunFolder, ABusyOrForeignFolderFallsThroughToTheDigestFolderThenToRandomDigits) {
  km::test::TempDir tmp;
  const fs::path runs = tmp.path() / "runs";
  const fs::path source = tmp.path() / "a.pdf";
  km::test::write_file(source, "content");
  const fs::path named = runs / "case_1" / "a";
  const fs::path digested = runs / "case_1" / ("a_" + db::file_sha256_hex(source).value().substr(0, 8));
  // "a_" and eight digits make ten characters, the same shape as the digest folder, which is why
  // that one has to be ruled out by comparison.
  const auto is_random = [&](const fs::path& p) {
    const std::string name = p.filename().string();
    return p.parent_path() == runs / "case_1" && name.size() == 10 && name.starts_with("a_") && p != digested;
  };

  // Two runs of the file at the same time, then a third.
  {
    // All three objects stay alive until the block ends. The first claim blocks "a" for the second
    // run, and the first two together leave the third with random digits.
    auto first = choose_run_folder(runs, "case_1", "a", source);
    auto second = choose_run_folder(runs, "case_1", "a", source);
    auto third = choose_run_folder(runs, "case_1", "a", source);
    EXPECT_EQ(first.path(), named);
    EXPECT_EQ(second.path(), digested);
    EXPECT_TRUE(is_random(third.path())) << third.path();
  }
  // Released when the items ended.
  EXPECT_EQ(choose_run_folder(runs, "case_1", "a", source).path(), named);

  // The digest folder holding other content (a file named "a_<digits>"):
  // random digits, never a folder that exists already.
  for (const auto& folder : {named, digested}) {
    fs::create_directories(folder);
    km::test::write_file(folder / "qa_report.json", R"({"source_sha256":")" + std::string(64, 'e') + R"("})");
  }
  const auto fresh = choose_run_folder(runs, "case_1", "a", source);
  EXPECT_TRUE(is_random(fresh.path())) << fresh.path();
  // Choosing a folder merely claims its path; nothing has been created on disk yet.
  EXPECT_FALSE(fs::exists(fresh.path()));
}

// A stem is replaced rather than refused, so an oddly named file can still be imported. The last
// entry is not valid UTF-8, and it too gets the substitute.
TEST(RunFolder, AStemThatIsNoPlainComponentIsEvidence) {
  km::test::TempDir tmp;
  const fs::path runs = tmp.path() / "runs";
  const fs::path source = tmp.path() / "a.pdf";
  km::test::write_file(source, "content");
  for (const std::string& stem : {std::string("."), std::string(".."), std::string("x/.."), std::string("..\\x"),
                                 std::string("a\0b", 3), std::string(), std::string("bad\xff")}) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(run_folder_stem(stem), "evidence");
    // The claim ends with the statement. If it were kept, the next stem would find "evidence" busy
    // and get the digest folder instead.
    EXPECT_EQ(choose_run_folder(runs, "case_1", stem, source).path(), runs / "case_1" / "evidence");
  }
  // A leading dot or two dots inside a longer name are harmless to a path, so such stems are kept
  // as they are.
  EXPECT_EQ(run_folder_stem(".bashrc"), ".bashrc");
  EXPECT_EQ(run_folder_stem("合同..v2"), "合同..v2");
}

}  // namespace
}  // namespace km::sidecar
