// The import batch through its commands, with fake engines and a fake
// core.cli in the vault (each source file is the scenario its engine
// follows): what a start refuses and leaves behind, the answer record, the
// worker's order of events, the pause after a quota failure, the network
// alert, cancels, archives, cloud placeholders, usage telemetry, and a worker
// thread that cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/documents/pending.h"
#include "platform/process.h"
#include "sidecar/import/batch_import.h"
#include "state/app_state.h"
#include "telemetry/telemetry.h"
#include "test_support/app_harness.h"
#include "test_support/import_fakes.h"
#include "test_support/processes.h"
#include "test_support/wait.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using km::test::json_lines;
using km::test::read_file;
using km::test::write_file;
using km::test::write_scenario;

// Runs import batches against a temporary vault whose engines, core and archive tool are fakes,
// and judges them by what they leave: events in the sink, the fakes' logs of their arguments, the
// job registry, the review list and the telemetry spool. A start only answers; the work goes on in
// a worker thread, so a test waits for the batch's final event before it reads logs or counts.
// Most tests send commands through the router, and the derived fixture calls the batch start
// itself to replace its thread starter and waiting times. The two cases differ in security level,
// which decides whether a scan is accepted without a key and whether usage is recorded.
struct BatchImport : ::testing::Test {
  km::test::AppHarness h;
  std::shared_ptr<km::test::ReactingSink> sink = std::make_shared<km::test::ReactingSink>();
  fs::path work;
  std::string local_case;  // local_only: its usage never reaches telemetry
  std::string byok_case;

  // The state comes first because the database path is read from it, and the sink is set before
  // any batch can emit. The schema is copied before init_db runs. A case that cannot be created
  // makes value() throw, which fails the test here and not later with an empty id.
  void SetUp() override {
    h.build_state();
    h.copy_schema();
    km::test::install_fake_engines(h.vault);
    km::test::install_fake_core(h.vault);
    h.state->python_path = "/usr/bin/python3";
    h.state->set_event_sink(sink);
    h.route();
    work = fs::canonical(h.tmp.path()) / "work";
    fs::create_directories(work);
    const auto db = state::get_db_path(*h.state);
    ASSERT_TRUE(db::init_db(db, h.vault).has_value());
    local_case = db::create_case(db, {.name = "本地案", .security_level = "local_only"}).value().id;
    byok_case = db::create_case(db, {.name = "公网案", .security_level = "byok"}).value().id;
  }

  // Writes the file that is both the source to import and the script its fake engine follows. The
  // default empty object is a run that succeeds without printing pages. The extension in the name
  // still matters, since it picks the engine and separates archives from loose files.
  fs::path scenario(const std::string& name, const Json& s = Json::object()) {
    write_scenario(work / name, s);
    return work / name;
  }
  static Json item(const fs::path& p) { return {{"pdf_path", p.string()}}; }
  // Starts a batch; `answer_text` keeps the answer as written (keys in order).
  std::string answer_text;
  Json start(const std::string& case_id, const Json& items) {
    // A refusal is reported with EXPECT because a function that returns a value cannot use ASSERT.
    // The caller then gets a null Json and goes on, so the refusal text printed here is the one to
    // read first.
    auto a = h.call_with("start_batch_import", {{"req", {{"case_id", case_id}, {"items", items}}}});
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text);
    answer_text = a ? dump_compact(*a) : "";
    return a ? to_free(*a) : Json();
  }
  // Returns the refusal text, or "started" when the batch was accepted, so a comparison with the
  // expected text fails readably in that case too.
  std::string refusal(const std::string& case_id, const Json& items) {
    auto a = h.call_with("start_batch_import", {{"req", {{"case_id", case_id}, {"items", items}}}});
    return a ? "started" : a.error().text;
  }

  // Waits for the batch's final event and returns it.
  Json final_event(const std::string& job_id) {
    Json found;
    // Each poll scans the sink from its beginning, so an event that arrived before the call is
    // found as well. On a timeout the failure names the job and the result is null.
    EXPECT_TRUE(km::test::wait_until([&] {
      for (const auto& p : sink->payloads()) {
        // The job id keeps apart several batches run in one test. A batch paused by a quota
        // failure or ended by an exception also closes with the stage batch_completed, so callers
        // tell these apart by the message.
        if (p["job_id"] == job_id && (p["stage"] == "batch_completed" || p["stage"] == "batch_cancelled")) {
          found = p;
          return true;
        }
      }
      return false;
    })) << "no final event for " << job_id;
    return found;
  }
  // Gives "stage/event" pairs in the order they were emitted, which lets a test pin the whole
  // sequence of a batch, including that nothing extra was sent.
  std::vector<std::string> steps_of(const std::string& job_id) const {
    std::vector<std::string> out;
    for (const auto& p : sink->payloads()) {
      if (p["job_id"] == job_id) out.push_back(p["stage"].get<std::string>() + "/" + p["event"].get<std::string>());
    }
    return out;
  }
  // Matches the event field and not the stage. The two can differ: the network alert has the stage
  // error_alert but the event NETWORK_ERROR.
  std::vector<Json> events_of(const std::string& job_id, const std::string& event) const {
    std::vector<Json> out;
    for (const auto& p : sink->payloads()) {
      if (p["job_id"] == job_id && p["event"] == event) out.push_back(p);
    }
    return out;
  }
  // The fake engines log one line for each run. The log grows over the whole test, so with several
  // batches this is their sum.
  std::size_t engine_runs() const { return json_lines(h.vault / "engine_runs.jsonl").size(); }
  // Writes an archive of [name, content] members; archives are built by
  // Python's zipfile, as the fake unpack tool reads them.
  void zip(const fs::path& target, const Json& members) {
    // The member list goes through a file that the next call overwrites. That works because the
    // Python process is waited for before this helper returns.
    write_file(work / "members.json", dump_compact(members));
    auto out = platform::run(platform::Command{
        .program = "/usr/bin/python3",
        .args = {"-c",
                 "import json, sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                 "    for name, content in json.load(open(sys.argv[2], encoding='utf-8')):\n"
                 "        z.writestr(name, content)\n",
                 target.string(), (work / "members.json").string()}});
    // ASSERT leaves only this helper, not the test that called it; a failed archive shows up as a
    // recorded failure followed by the failures it causes.
    ASSERT_TRUE(out && out->status.success());
  }
  // The case's review items of members its archives left out, as the lawyer
  // reads them, sorted.
  std::vector<std::string> review(const std::string& case_id) const {
    auto conn = db::open_db(state::get_db_path(*h.state));
    std::vector<std::string> out;
    if (!conn) return out;
    const auto items = db::list_pending_verifications(*conn, case_id, {}, std::nullopt);
    EXPECT_TRUE(items.has_value());
    if (!items) return out;
    for (const auto& v : *items) {
      // Checked for every item, so the helper suits only cases whose review list holds nothing but
      // left-out archive members. Such an item has no document, because the member was never
      // stored.
      EXPECT_EQ(v.item_category, "zip_member_skipped");
      EXPECT_FALSE(v.doc_id.has_value());
      out.push_back(v.prompt_message);
    }
    // Makes the result independent of the list's own order. The sort goes by bytes, so expected
    // lists must be written that way: 全 (E5 85 A8) comes before 卷 (E5 8D B7), and › (E2) before 》
    // (E3).
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BatchImport, RefusedStartsLeaveNoJobBehind) {
  const fs::path pdf = scenario("a.pdf");
  const std::string missing = (work / "缺失.pdf").string();
  // A real id with its sixth character replaced by X: one character off must count as an unknown
  // case.
  const std::string upper_case = local_case.substr(0, 5) + "X" + local_case.substr(6);
  struct Case {
    std::string case_id;
    Json items;
    std::string answer;
  };
  // In the row with three items the first file exists and the other two do not: the whole batch is
  // refused and the answer names the first missing path. The NUL row gives the length 5 (the NUL
  // and ".txt") because a plain literal would end at the NUL; the answer shows that byte as a
  // backslash and a zero.
  const std::vector<Case> cases = {
      {local_case, Json::array(), "导入队列为空，请先选择 PDF 或扫描图像"},
      {"case_missing", Json::array({item(pdf)}), "案件不存在: case_missing"},
      {upper_case, Json::array({item(pdf)}), "案件不存在: " + upper_case},
      {local_case, {item(pdf), {{"pdf_path", missing}}, {{"pdf_path", "/nope/b.pdf"}}}, "所选文件不存在: " + missing},
      {local_case, Json::array({{{"pdf_path", ""}}}), "所选文件不存在: "},
      // The text before the NUL names a file that exists.
      {local_case, Json::array({{{"pdf_path", pdf.string() + std::string("\0.txt", 5)}}}),
       "所选文件不存在: " + pdf.string() + "\\0.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(refusal(c.case_id, c.items), c.answer);
  }
  // A byok case with no key: a scan needs the refused route.
  EXPECT_NE(refusal(byok_case, Json::array({item(pdf)})).find("尚未填写 API Key"), std::string::npos);

  // Removed only after the other refusals, since every later start in this vault would stop at the
  // missing script. The start looks for the script before it registers a job, so even a missing
  // engine is answered at once and not by a failed item.
  const fs::path runner = h.vault / "engines/vlm-scan-transcription/scripts/runner.py";
  fs::remove(runner);
  EXPECT_EQ(refusal(local_case, Json::array({item(scenario("b.docx"))})), "未找到解析引擎脚本: " + runner.string());

  // Holds for all the refusals above together: none registered a job, sent an event or ran an
  // engine.
  EXPECT_EQ(h.state->jobs.size(), 0u);
  EXPECT_TRUE(sink->payloads().empty());
  EXPECT_EQ(engine_runs(), 0u);
}

TEST_F(BatchImport, ABatchAnswersAtOnceAndReportsEachItemThenOneFinalEvent) {
  const fs::path a = scenario("a.pdf", {{"lines", {{{"event", "page_done"}, {"page", 1}, {"total", 3}}}}});
  const fs::path b = scenario("b.docx");
  // An id of blanks only counts as not given and is replaced by a generated one, while " 行 " keeps
  // its spaces, because the caller matches events by the exact id it sent.
  const Json answer = start(local_case, {{{"item_id", "  "}, {"pdf_path", a.string()}},
                                         {{"item_id", " 行 "}, {"pdf_path", b.string()}, {"replace", false}}});
  const std::string job_id = answer["job_id"];
  EXPECT_TRUE(std::regex_match(job_id, std::regex("job_[0-9a-f]{10}"))) << job_id;
  const std::string first_id = answer["items"][0]["item_id"];
  EXPECT_TRUE(std::regex_match(first_id, std::regex("item_0_[0-9a-f]{6}"))) << first_id;
  // Compared as text, so the order of the keys is pinned as well as their values.
  EXPECT_EQ(answer_text, R"({"job_id":")" + job_id + R"(","case_id":")" + local_case +
                                      R"(","items":[{"item_id":")" + first_id + R"(","pdf_path":")" + a.string() +
                                      R"(","file_name":"a.pdf"},{"item_id":" 行 ","pdf_path":")" + b.string() +
                                      R"(","file_name":"b.docx"}]})");

  const Json last = final_event(job_id);
  EXPECT_EQ(last["message"], "批量任务结束：成功 2 / 2 份，失败 0 份。");
  // The final event carries the number of items as its index, one past the last item: items count
  // from 0, so the second of two has index 1. It belongs to no item, hence the empty id and file
  // name.
  EXPECT_EQ(last["item_index"], 2);
  EXPECT_EQ(last["item_total"], 2);
  EXPECT_EQ(last["item_id"], "");
  EXPECT_EQ(last["file_name"], "");
  EXPECT_TRUE(last["page"].is_null());
  // All steps of the first file come before the first step of the second: items run one after
  // another. The page_done step appears once because only the scenario of a.pdf prints one, which
  // gives five steps, then four, then the final event.
  EXPECT_EQ(steps_of(job_id),
            (std::vector<std::string>{"starting/init", "transcribing/page_done", "ingesting/ingest_start",
                                      "extracting/extract_start", "completed/item_completed", "starting/init",
                                      "ingesting/ingest_start", "extracting/extract_start", "completed/item_completed",
                                      "batch_completed/batch_completed"}));
  const auto completed = events_of(job_id, "item_completed");
  EXPECT_EQ(completed[0]["item_id"], first_id);
  EXPECT_EQ(completed[1]["item_id"], " 行 ");
  EXPECT_EQ(completed[1]["item_index"], 1);

  // The office file ran the office runner; replace false sends no --replace.
  const auto runs = json_lines(h.vault / "engine_runs.jsonl");
  ASSERT_EQ(runs.size(), 2u);
  // Each file makes two core calls, the ingest and then the extract, so the ingests of the two
  // files are calls 0 and 2. The first item has no replace field and still gets --replace, so
  // replacing is the default.
  const auto ingests = json_lines(h.vault / "core_calls.jsonl");
  EXPECT_NE(std::find(ingests[0].begin(), ingests[0].end(), "--replace"), ingests[0].end());
  EXPECT_EQ(std::find(ingests[2].begin(), ingests[2].end(), "--replace"), ingests[2].end());
  // The run folder is named after the file without its extension, below a folder for the case:
  // b.docx runs in runs/<case id>/b.
  EXPECT_TRUE(fs::exists(state::get_db_path(*h.state).parent_path() / "runs" / local_case / "b" / "argv.json"));

  // The batch left the registry before its final event.
  EXPECT_EQ(h.answer("cancel_import_job", R"({"jobId":")" + job_id + R"("})"), "false");
  EXPECT_EQ(h.state->jobs.size(), 0u);
}

TEST_F(BatchImport, OneFileAnswersItsJobIdAndARelativePathReachesTheEngineWhole) {
  const fs::path a = scenario("相对.txt");
  // Built against the working folder of this process, because that is where the start has to
  // resolve a relative path. The engine runs elsewhere and would not find the file by it.
  const std::string relative = fs::relative(a, fs::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  auto answer = h.call("start_import_pdf", R"({"req":{"case_id":")" + local_case + R"(","pdf_path":")" + relative +
                                               R"("}})");
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  // This command answers with the bare job id, not with the object that a batch start returns.
  ASSERT_TRUE(answer->is_string());
  const std::string job_id = answer->get<std::string>();
  // Four characters of "job_" and ten hex digits.
  EXPECT_EQ(job_id.size(), 14u);
  EXPECT_EQ(final_event(job_id)["message"], "批量任务结束：成功 1 / 1 份，失败 0 份。");

  const auto runs = json_lines(h.vault / "engine_runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  // The engine runs in the vault: it gets an absolute path to the same file.
  ASSERT_EQ(fs::path(runs[0][1].get<std::string>()).is_absolute(), true);
  // Compares the files and not the spelling, so the absolute path may still contain ".." parts.
  EXPECT_TRUE(fs::equivalent(runs[0][1].get<std::string>(), a));
  EXPECT_EQ(runs[0].back(), "--resume");
  // The ingest must name the very path the engine was given. The positions 10 and 11 are fixed
  // places in the argument list, so a new argument before them shifts both checks.
  const auto calls = json_lines(h.vault / "core_calls.jsonl");
  EXPECT_EQ(calls[0][10], runs[0][1]);
  EXPECT_EQ(calls[0][11], "--replace");
  EXPECT_TRUE(std::regex_match(events_of(job_id, "init")[0]["item_id"].get<std::string>(),
                               std::regex("item_0_[0-9a-f]{6}")));
}

// The marker file makes the fake core fail its extract after the ingest has stored the document.
// The file still counts as a success, 1 of 1, so the sentence added to the final message is what
// tells the lawyer that the timeline is incomplete.
TEST_F(BatchImport, AFileStoredWithoutItsFactsIsNotToldAsACompleteBatch) {
  // The extract fails: the file is in the case, its timeline is not.
  write_file(h.vault / "extract_fails", "");
  const fs::path a = scenario("借条.txt");
  auto answer = h.call("start_import_pdf", R"({"req":{"case_id":")" + local_case + R"(","pdf_path":")" + a.string() +
                                               R"("}})");
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(final_event(answer->get<std::string>())["message"],
            "批量任务结束：成功 1 / 1 份，失败 0 份。其中 1 份的事实时间线抽取未完成（打开案件或增量扫描时将自动补抽）。");
}

TEST_F(BatchImport, AQuotaFailurePausesTheRestOfTheBatch) {
  // Exit code 4 is the engine's quota failure. a.txt is finished before it, c.txt and d.txt come
  // after it.
  const Json answer = start(local_case, {item(scenario("a.txt")), item(scenario("b.pdf", {{"exit", 4}})),
                                         item(scenario("c.txt")), item(scenario("d.txt"))});
  const std::string job_id = answer["job_id"];
  const Json last = final_event(job_id);
  const std::string detail =
      "算力额度已耗尽（或 API 账户余额不足），已暂停转录并保留已完成页进度，未降级使用本地 OCR。"
      "请前往「账号中心」兑换点数或更换 API Key 后点击「仅重试失败项」继续。";
  EXPECT_EQ(last["stage"], "batch_completed");
  // The count tells how far the batch came: of four files only a.txt was completed, so 1/4.
  EXPECT_EQ(last["message"], detail + "（本轮已完成 1/4 份）");
  const auto halted = events_of(job_id, "batch_halted_quota_or_auth");
  // Each file that was not started gets its own event, c.txt with index 2 and d.txt with index 3,
  // so none is left without a final state. b.pdf is not among them because it did run and failed.
  ASSERT_EQ(halted.size(), 2u);
  EXPECT_EQ(halted[0]["message"], "已暂停等待处理（" + detail + "）");
  EXPECT_EQ(halted[0]["file_name"], "c.txt");
  EXPECT_EQ(halted[1]["item_index"], 3);
  EXPECT_EQ(engine_runs(), 2u) << "no engine starts once paused";
}

TEST_F(BatchImport, ANetworkFailureRaisesAnAlertAndTheBatchGoesOn) {
  // Exit code 5 is a network failure and 3 an ordinary one. Both count as failed, but only the
  // first raises the alert, and b.txt between them still succeeds.
  const Json answer = start(local_case, {item(scenario("a.pdf", {{"exit", 5}})), item(scenario("b.txt")),
                                         item(scenario("c.pdf", {{"exit", 3}, {"blocks", false}}))});
  const std::string job_id = answer["job_id"];
  EXPECT_EQ(final_event(job_id)["message"], "批量任务结束：成功 1 / 3 份，失败 2 份。");
  const auto alerts = events_of(job_id, "NETWORK_ERROR");
  ASSERT_EQ(alerts.size(), 2u);  // the item's failure, then the alert
  EXPECT_EQ(alerts[0]["stage"], "failed");
  // The alert concerns the whole batch, so its item id and file name are empty and its index is 0.
  // The item's own failure comes before it under the same event name, and the stage tells the two
  // apart.
  EXPECT_EQ(alerts[1]["stage"], "error_alert");
  EXPECT_EQ(alerts[1]["item_id"], "");
  EXPECT_EQ(alerts[1]["file_name"], "");
  EXPECT_EQ(alerts[1]["item_index"], 0);
  EXPECT_EQ(alerts[1]["message"],
            "网络连接中断或云端服务响应超时，已暂停并保留已完成页断点缓存，未降级使用本地 OCR。"
            "请恢复网络后点击「仅重试失败项」继续转录。");
  EXPECT_EQ(events_of(job_id, "error_alert").size(), 0u) << "the alert's event is the category";
  EXPECT_EQ(engine_runs(), 3u);
}

TEST_F(BatchImport, ACancelStopsTheRunningEngineAndSkipsTheRest) {
  // Written on the worker's thread by the sink and read on the test's thread, hence atomic. The
  // handler is set before the start, or the event could pass unseen.
  std::atomic<pid_t> grandchild{0};
  sink->on_event = [&](std::string_view, const OrderedJson& p) {
    if (p["event"] == "grandchild") grandchild = p["page"].get<pid_t>();
  };
  // The fake engine starts a child of its own and reports its process id in the page field, then
  // sleeps far longer than the test. Only a cancel that ends the engine lets the batch finish in
  // time.
  const Json answer = start(local_case, {item(scenario("a.pdf", {{"lines", {"GRANDCHILD"}}, {"sleep", 1000}})),
                                         item(scenario("b.txt")), item(scenario("c.txt"))});
  const std::string job_id = answer["job_id"];
  ASSERT_TRUE(km::test::wait_until([&] { return grandchild.load() != 0; }));
  EXPECT_EQ(h.answer("cancel_import_job", R"({"jobId":")" + job_id + R"("})"), "true");

  const Json last = final_event(job_id);
  EXPECT_EQ(last["event"], "batch_cancelled");
  // The running file and the two that never started are all counted as cancelled, 1 + 2 = 3, and
  // none as failed.
  EXPECT_EQ(last["message"], "批量任务已中止：成功 0 份，失败 0 份，已取消 3 份。");
  // The engine's own child must be gone too: stopping only the direct process would leave it
  // running after the cancel.
  EXPECT_TRUE(km::test::process_gone(grandchild.load()));
  const auto cancelled = events_of(job_id, "item_cancelled");
  ASSERT_EQ(cancelled.size(), 3u);
  EXPECT_EQ(cancelled[0]["message"], "《a.pdf》解析已中止（已完成页已保留断点缓存）");
  EXPECT_EQ(cancelled[1]["message"], "已跳过《b.txt》（任务已取消）");
  EXPECT_EQ(engine_runs(), 1u);
  // Nothing of the interrupted file was stored: without a finished transcription there is no
  // ingest call.
  EXPECT_TRUE(json_lines(h.vault / "core_calls.jsonl").empty());
}

TEST_F(BatchImport, EveryMemberAnArchiveLeavesOutIsNamedWithItsReason) {
  const Json skipped = Json::array({
      {{"member", "secret.txt"}, {"zip_source", "卷.zip"}, {"reason", "已加密"}},
      {{"member", "../../逃逸文件.txt"}, {"zip_source", "卷.zip"}, {"reason", "含上级目录 .."}},
      {{"member", "内层/深.zip"}, {"zip_source", "卷.zip › 内层.zip"}, {"reason", "压缩包嵌套超过 3 层，内层未解压"}},
  });
  // The member skipped.json tells the fake unpack tool what to report as left out. The last four
  // members reach the import itself, which names the .exe and the .lnk as unsupported but drops
  // Thumbs.db and desktop.ini without a word.
  zip(work / "卷.zip", Json::array({{"skipped.json", dump_compact(skipped)},
                                    {"一.txt", "{}"},
                                    {"内层.zip", "an inner archive the tool has unpacked"},
                                    {"程序.exe", "not importable"},
                                    {"Thumbs.db", "a desktop's litter"},
                                    {"desktop.ini", "a desktop's litter"},
                                    {"快捷方式.lnk", "not importable"}}));
  // Holds no member that can be imported, so the archive itself must count as failed.
  zip(work / "全锁.zip", Json::array({{"skipped.json", dump_compact(Json::array({
                                          {{"member", "a.txt"}, {"zip_source", "全锁.zip"}, {"reason", "已加密"}}}))}}));
  const std::string job_id = start(local_case, {item(work / "卷.zip"), item(work / "全锁.zip")})["job_id"];
  EXPECT_EQ(final_event(job_id)["message"], "批量任务结束：成功 1 / 2 份，失败 1 份。");
  std::vector<std::string> lines;
  // Collected in the order of emission: for each archive first what the tool left out, then what
  // the import cannot take.
  for (const auto& e : events_of(job_id, "zip_member_skipped")) lines.push_back(e["message"]);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "压缩包《卷.zip》中的《secret.txt》未导入：已加密",
                       "压缩包《卷.zip》中的《../../逃逸文件.txt》未导入：含上级目录 ..",
                       "压缩包《卷.zip › 内层.zip》中的《内层/深.zip》未导入：压缩包嵌套超过 3 层，内层未解压",
                       // The fake tool reports each member as its own source.
                       "压缩包《程序.exe》中的《程序.exe》未导入：不支持的文件类型",
                       "压缩包《快捷方式.lnk》中的《快捷方式.lnk》未导入：不支持的文件类型",
                       "压缩包《全锁.zip》中的《a.txt》未导入：已加密",
                   }));
  // The first of the two is the event of 一.txt, the second that of its archive. The archive's
  // message counts three members reported by the tool and two unsupported files, which makes 5.
  const auto done = events_of(job_id, "item_completed");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["message"],
            "压缩包《卷.zip》解包并入库完成（共 1 页）；未导入 5 项：secret.txt（已加密）、../../逃逸文件.txt（含上级目录 ..）、"
            "内层/深.zip（压缩包嵌套超过 3 层，内层未解压）、程序.exe（不支持的文件类型）、快捷方式.lnk（不支持的文件类型）");
  // An archive from which nothing was imported ends with this event in place of item_completed,
  // and its message still lists the reasons.
  const auto failed = events_of(job_id, "zip_empty_or_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "压缩包《全锁.zip》内未发现可解析证据或解析未完成；未导入 1 项：a.txt（已加密）");

  // Each waits in the review list as an item of the case, the files the
  // import cannot take as one, and importing the archives again adds none
  // twice.
  const std::vector<std::string> expected = {
      "压缩包《全锁.zip》中的《a.txt》未导入：已加密",
      "压缩包《卷.zip › 内层.zip》中的《内层/深.zip》未导入：压缩包嵌套超过 3 层，内层未解压",
      "压缩包《卷.zip》中的《../../逃逸文件.txt》未导入：含上级目录 ..",
      "压缩包《卷.zip》中的《secret.txt》未导入：已加密",
      "压缩包《卷.zip》未导入 2 个不支持的文件：程序.exe、快捷方式.lnk",
  };
  // Six skip events become five review items, because the two unsupported files of one archive
  // share an item.
  EXPECT_EQ(review(local_case), expected);
  // Importing again replaces the documents and must leave the same five items. The wait for the
  // final event matters here, since the list is read right after it.
  final_event(start(local_case, {item(work / "卷.zip"), item(work / "全锁.zip")})["job_id"]);
  EXPECT_EQ(review(local_case), expected);
}

TEST_F(BatchImport, AMemberLeftOutAgainKeepsItsOneItemAndOneImportedLaterWithdrawsIt) {
  zip(work / "卷.zip", Json::array({{"一.txt", "{}"}, {"二.txt", "{}"}}));
  // The same archive left out differently as the batch's budget changes:
  // the numbers change, the members do not.
  const auto left_out = [&](std::uint64_t budget, int rest) {
    // The reason contains the budget and the second member's name contains the count, so both
    // texts change between runs although they stand for the same omissions.
    const std::string reason = fmt::format("本次解压总量已达上限 {} 字节", budget);
    write_file(h.vault / "zip_skipped.json",
               dump_compact(Json::array({{{"member", "二.txt"}, {"zip_source", "卷.zip"}, {"reason", reason}},
                                         {{"member", fmt::format("其余 {} 个成员", rest)},
                                          {"zip_source", "卷.zip"},
                                          {"reason", reason},
                                          {"remaining", rest}}})));
  };
  struct Step {
    std::uint64_t budget;  // 0: the whole archive is unpacked
    int rest;
    std::vector<std::string> expected;
  };
  // From the first step to the second the budget falls from 300000 to 250000 and the rest grows
  // from 3 to 4: the two items take the new wording and no third appears, so an item cannot be
  // recognised by its text. In the last step 二.txt is imported and both items go.
  const std::vector<Step> steps = {
      {300000, 3,
       {"压缩包《卷.zip》中的《二.txt》未导入：本次解压总量已达上限 300000 字节",
        "压缩包《卷.zip》中的《其余 3 个成员》未导入：本次解压总量已达上限 300000 字节"}},
      {250000, 4,
       {"压缩包《卷.zip》中的《二.txt》未导入：本次解压总量已达上限 250000 字节",
        "压缩包《卷.zip》中的《其余 4 个成员》未导入：本次解压总量已达上限 250000 字节"}},
      {0, 0, {}},
  };
  for (const auto& step : steps) {
    std::error_code ec;
    if (step.budget != 0) {
      left_out(step.budget, step.rest);
    } else {
      // Without this file the fake tool leaves nothing out. The error code overload keeps a
      // missing file from throwing.
      fs::remove(h.vault / "zip_skipped.json", ec);
    }
    final_event(start(local_case, Json::array({item(work / "卷.zip")}))["job_id"]);
    EXPECT_EQ(review(local_case), step.expected) << step.budget;
  }
}

TEST_F(BatchImport, AnArchiveCountsOnceWithThePagesOfItsImportedEntries) {
  // Reports page 2 of 2, which gives this entry two pages in the archive's total.
  const std::string two_pages = dump_compact(Json{{"lines", {{{"event", "page_done"}, {"page", 2}, {"total", 2}}}}});
  // The extension is in capitals on purpose: the file must still be taken for an archive. One
  // entry succeeds, one fails in its engine and one is unsupported; a single imported entry is
  // enough for the archive to count as a success.
  zip(work / "卷宗.ZIP", Json::array({{"一.txt", two_pages},
                                      {"二.pdf", dump_compact(Json{{"exit", 3}, {"blocks", false}})},
                                      {"三.bin", "not importable"}}));
  zip(work / "空.zip", Json::array({{"readme.bin", "x"}}));

  const Json answer = start(local_case, {item(work / "卷宗.ZIP"), item(work / "空.zip")});
  const std::string job_id = answer["job_id"];
  EXPECT_EQ(final_event(job_id)["message"], "批量任务结束：成功 1 / 2 份，失败 1 份。");
  const auto done = events_of(job_id, "item_completed");
  ASSERT_EQ(done.size(), 2u);  // the entry's own, then the archive's
  EXPECT_EQ(done[0]["file_name"], "卷宗.ZIP") << "entries carry their archive's identity";
  EXPECT_EQ(done[0]["message"], "《一.txt》已完成解析、入库与时间线抽取！");
  // The two pages come from 一.txt alone. 二.pdf was tried and failed, so it is neither counted in
  // the pages nor listed as left out; only 三.bin is.
  EXPECT_EQ(done[1]["message"], "压缩包《卷宗.ZIP》解包并入库完成（共 2 页）；未导入 1 项：三.bin（不支持的文件类型）");
  EXPECT_EQ(done[1]["page"], 2);
  EXPECT_EQ(done[1]["total"], 2);
  EXPECT_FALSE(done[1]["elapsed_ms"].is_null());
  const auto empty = events_of(job_id, "zip_empty_or_failed");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["message"], "压缩包《空.zip》内未发现可解析证据或解析未完成；未导入 1 项：readme.bin（不支持的文件类型）");
  EXPECT_EQ(events_of(job_id, "unpacking_cloud_zip").size(), 2u);
  // One run for 一.txt and one for 二.pdf. The unsupported members of both archives never reach an
  // engine.
  EXPECT_EQ(engine_runs(), 2u);
}

TEST_F(BatchImport, LooseFilesAreImportedBeforeArchivesSoACopyInsideOneNeverTakesTheirPlace) {
  // The lawyer's folder holds a contract and a ZIP holding the same bytes:
  // whichever comes first keeps the document, and it must be the file the
  // lawyer sees, so that re-import, filing and rebases find it by its place.
  const std::string contract = dump_compact(Json{{"lines", Json::array()}});
  zip(work / "补充材料.zip", Json::array({{"钢材买卖合同.txt", contract}}));
  write_file(work / "钢材买卖合同.txt", contract);
  write_scenario(work / "收条.txt", Json::object());

  // The archive is listed first on purpose, so the order of the runs can come only from the rule
  // and not from the request.
  const Json answer = start(local_case, {item(work / "补充材料.zip"), item(work / "钢材买卖合同.txt"),
                                         item(work / "收条.txt")});
  EXPECT_EQ(final_event(answer["job_id"])["message"], "批量任务结束：成功 3 / 3 份，失败 0 份。");
  std::vector<std::string> inputs;
  for (const auto& argv : json_lines(h.vault / "engine_runs.jsonl")) {
    const auto& a = argv.get_ref<const Json::array_t&>();
    // Takes the argument after each --input; the bound i + 1 keeps a flag at the very end from
    // reading past the list.
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == "--input") inputs.push_back(fs::path(a[i + 1].get<std::string>()).filename().string());
    }
  }
  // The loose files in their listed order, then the archive's member.
  EXPECT_EQ(inputs, (std::vector<std::string>{"钢材买卖合同.txt", "收条.txt", "钢材买卖合同.txt"}));
  ASSERT_EQ(json_lines(h.vault / "engine_runs.jsonl").size(), 3u);
  // The loose contract and the archive's copy have the same file name, so the names cannot tell
  // which ran last. The staging folder in the path can.
  const auto last = json_lines(h.vault / "engine_runs.jsonl").back().dump();
  EXPECT_NE(last.find("zip_staging"), std::string::npos) << "the archive's member runs last: " << last;
}

TEST_F(BatchImport, NamesThatWouldLeaveTheCaseRunFolderRunInEvidence) {
  // Hidden members are never imported; a backslash is an ordinary character here.
  zip(work / "卷.zip", Json::array({Json::array({"a\\b.txt", "{}"})}));
  // Without its extension "..pdf" becomes "." and "..." becomes "..". Used as folder names below
  // the case's run folder, these would mean that folder itself and its parent.
  const Json answer = start(local_case, {item(scenario("..pdf")), item(scenario("...")), item(work / "卷.zip")});
  EXPECT_EQ(final_event(answer["job_id"])["message"], "批量任务结束：成功 3 / 3 份，失败 0 份。");
  const fs::path case_runs = state::get_db_path(*h.state).parent_path() / "runs" / local_case;
  const auto runs = json_lines(h.vault / "engine_runs.jsonl");
  ASSERT_EQ(runs.size(), 3u);
  // The same content each time: the first takes "evidence", the others its digest folder.
  for (const auto& run : runs) {
    // Element 3 of the arguments is the output folder. Its parent must be exactly the case's run
    // folder, which rules out both a step upwards and a nested folder.
    const fs::path output = run[3].get<std::string>();
    EXPECT_EQ(output.parent_path(), case_runs) << output;
    EXPECT_TRUE(output.filename().string().starts_with("evidence")) << output;
  }
  EXPECT_EQ(runs[0][3], (case_runs / "evidence").string());
}

TEST_F(BatchImport, ACancelDuringAnArchiveCancelsItAndStartsNoFurtherEntry) {
  std::atomic<pid_t> grandchild{0};
  sink->on_event = [&](std::string_view, const OrderedJson& p) {
    if (p["event"] == "grandchild") grandchild = p["page"].get<pid_t>();
  };
  // The first entry hangs until it is stopped, so the cancel is certain to arrive while the
  // archive is half done, with 二.txt still waiting.
  zip(work / "卷.zip",
      Json::array({Json::array({"一.pdf", dump_compact(Json{{"lines", {"GRANDCHILD"}}, {"sleep", 1000}})}),
                   Json::array({"二.txt", "{}"})}));
  // The item after it is an archive too: loose files are imported before archives.
  zip(work / "卷二.zip", Json::array({Json::array({"c.txt", "{}"})}));
  const Json answer = start(local_case, {item(work / "卷.zip"), item(work / "卷二.zip")});
  const std::string job_id = answer["job_id"];
  ASSERT_TRUE(km::test::wait_until([&] { return grandchild.load() != 0; }));
  EXPECT_EQ(h.answer("cancel_import_job", R"({"jobId":")" + job_id + R"("})"), "true");

  const Json last = final_event(job_id);
  EXPECT_EQ(last["event"], "batch_cancelled");
  // Three cancel events but two cancelled items: the entry's own event does not count, since the
  // archive stands for its entries.
  EXPECT_EQ(last["message"], "批量任务已中止：成功 0 份，失败 0 份，已取消 2 份。");
  const auto cancelled = events_of(job_id, "item_cancelled");
  ASSERT_EQ(cancelled.size(), 3u);  // the entry's own, the archive's, the skipped file's
  EXPECT_EQ(cancelled[1]["message"], "压缩包《卷.zip》导入已中止（已入库 0 份）");
  EXPECT_EQ(cancelled[1]["file_name"], "卷.zip");
  // An archive stopped by the lawyer has imported nothing either, but it must not be reported as
  // empty or failed.
  EXPECT_TRUE(events_of(job_id, "zip_empty_or_failed").empty());
  EXPECT_EQ(engine_runs(), 1u) << "no entry starts after the cancel";
}

// The batch start without the router: its own thread starter, telemetry
// folder and placeholder pace.
struct BatchImportDirect : BatchImport {
  // The telemetry folder is the harness's own, where spool() reads it. The short limits let a
  // placeholder that never arrives time out after half a second.
  sidecar::BatchStartOptions options() const {
    sidecar::BatchStartOptions o;
    o.telemetry_home = h.home;
    o.hydration.limit = 500ms;
    o.hydration.poll = 20ms;
    o.hydration.reader_retry = 10ms;
    return o;
  }
  // Leaves the item ids and the replace flag at their defaults. Resume is on, which the telemetry
  // test finds again as resume_enabled.
  sidecar::BatchImportRequestInput request(const std::string& case_id, const std::vector<fs::path>& files) const {
    sidecar::BatchImportRequestInput r{.case_id = case_id, .items = {}, .resume = true};
    for (const auto& f : files) r.items.push_back({.pdf_path = f.string()});
    return r;
  }
  std::vector<Json> spool() const { return json_lines(telemetry::telemetry_spool_path(h.home)); }
};

TEST_F(BatchImportDirect, AWorkerThatCannotStartIsUnregisteredBeforeTheAnswer) {
  auto o = options();
  // Refuses without running the function, as a system out of threads would. By then the job is
  // registered, so the start has to take it out again or it would stay in the registry with no
  // worker to end it.
  o.start_thread = [](std::function<void()>) -> Result<void> { return fail("Resource temporarily unavailable"); };
  auto started = sidecar::start_batch_import(h.state, request(local_case, {scenario("a.pdf")}), o);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "后台任务执行异常: Resource temporarily unavailable");
  EXPECT_EQ(h.state->jobs.size(), 0u);
  EXPECT_EQ(engine_runs(), 0u);
}

TEST_F(BatchImportDirect, ABatchOnADatabaseRemovedBeforeItRunsCreatesNoneAndStillRuns) {
  // The batch's idle connection only opens a database that exists: it makes
  // no empty one (nor its folder) for the children to fail on.
  const fs::path db = state::get_db_path(*h.state);
  std::function<void()> worker;
  auto o = options();
  // Keeps the worker's function instead of running it, so that the test can remove the database
  // after the start has checked the case and before the work begins.
  o.start_thread = [&](std::function<void()> f) -> Result<void> {
    worker = std::move(f);
    return {};
  };
  auto started = sidecar::start_batch_import(h.state, request(local_case, {scenario("a.txt")}), o);
  ASSERT_TRUE(started) << started.error().text;
  // The write-ahead log and the shared memory file go with the database; the name without a suffix
  // is the database itself. remove() only answers false for one that is not there.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  // Runs on the test's own thread, so the batch is over when this returns.
  worker();
  EXPECT_EQ(final_event(started->job_id)["stage"], "batch_completed");
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(BatchImportDirect, AnExceptionInTheWorkerEndsTheBatchAndUnregistersIt) {
  // The placeholder's reader thread fails by throwing, on the worker's thread.
  write_file(work / ".远.txt.icloud", "stub");
  auto o = options();
  // Throws instead of returning an error, so the exception travels up through the worker. Left
  // uncaught on a thread, it would end the whole process.
  o.hydration.start_thread = [](std::function<void()>) -> Result<void> { throw std::runtime_error("读取线程崩溃"); };
  auto started = sidecar::start_batch_import(h.state, request(local_case, {work / "远.txt", scenario("b.txt")}), o);
  ASSERT_TRUE(started) << started.error().text;
  const Json last = final_event(started->job_id);
  EXPECT_EQ(last["stage"], "batch_completed");
  // The second file is never reached, so 0 of 2 were done. The final event still comes, because a
  // caller waiting for it would otherwise wait forever.
  EXPECT_EQ(last["message"], "后台任务执行异常: 读取线程崩溃（本轮已完成 0/2 份）");
  EXPECT_EQ(last["item_index"], 2);
  EXPECT_EQ(last["item_id"], "");
  EXPECT_EQ(h.state->jobs.size(), 0u);
  EXPECT_EQ(h.answer("cancel_import_job", R"({"jobId":")" + started->job_id + R"("})"), "false");
}

TEST_F(BatchImportDirect, UsageOfAnOpenCaseIsRecordedAndALocalCaseStaysOut) {
  // Office and audio files start without the refused vision route.
  auto started = sidecar::start_batch_import(
      h.state, request(byok_case, {scenario("a.txt"), scenario("b.mp3", {{"exit", 3}, {"stderr", "无端点"}})}),
      options());
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(final_event(started->job_id)["message"], "批量任务结束：成功 1 / 2 份，失败 1 份。");
  const auto lines = spool();
  // The successful a.txt has no line of its own: one line is the failure of b.mp3, the other the
  // batch's summary.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event_name"], "transcribe_failed");
  // Built from the engine's exit code 3, while the message is what the engine wrote to its error
  // output.
  EXPECT_EQ(lines[0]["error_code"], "RUNNER_EXIT_3");
  EXPECT_EQ(lines[0]["message"], "无端点");
  EXPECT_EQ(lines[0]["file_ext"], "mp3");
  EXPECT_EQ(lines[0]["detail_json"], Json({{"resume_enabled", true}}));
  EXPECT_EQ(lines[0]["compute_mode"], "byok");
  EXPECT_EQ(lines[1]["event_name"], "transcribe_batch_summary");
  EXPECT_EQ(lines[1]["severity"], "warn");
  EXPECT_EQ(lines[1]["message"], "Batch finished: ok=1/2, failed=1, pages=1, mod_ocr=0");
  EXPECT_EQ(dump_compact(lines[1]["detail_json"]),
            R"({"cancelled_count":0,"failed_count":1,"moderation_fallback_pages":0,"succeeded_count":1,"total_items":2})");

  // A failing file is used because a failure in an open case does write telemetry, as above. The
  // spool must still hold just the two earlier lines.
  auto local = sidecar::start_batch_import(h.state, request(local_case, {scenario("c.pdf", {{"exit", 4}})}), options());
  ASSERT_TRUE(local);
  final_event(local->job_id);
  EXPECT_EQ(spool().size(), 2u);
}

TEST_F(BatchImportDirect, APlaceholderIsWaitedForAndSkippedWhenItNeverArrives) {
  // Online-only files: missing, with their iCloud stub beside them.
  write_file(work / ".未到.txt.icloud", "stub");
  auto never = sidecar::start_batch_import(h.state, request(local_case, {work / "未到.txt"}), options());
  ASSERT_TRUE(never) << never.error().text;
  EXPECT_EQ(final_event(never->job_id)["message"], "批量任务结束：成功 0 / 1 份，失败 1 份。");
  // No init step appears: a file that never arrives fails before its engine would start.
  EXPECT_EQ(steps_of(never->job_id), (std::vector<std::string>{"starting/cloud_hydrating", "failed/cloud_hydrate_timeout",
                                                               "batch_completed/batch_completed"}));
  const Json timeout = events_of(never->job_id, "cloud_hydrate_timeout").at(0);
  EXPECT_EQ(timeout["message"],
            "云盘文件《未到.txt》连续 45 秒无下载进展已自动跳过。请先在 iCloud / OneDrive / 网盘客户端将其下载到本机后再增量扫描。");
  EXPECT_FALSE(timeout["elapsed_ms"].is_null());

  write_file(work / ".到了.txt.icloud", "stub");
  std::atomic<bool> asked{false};
  // The handler is replaced while no batch is running, the first one having ended. It must be in
  // place before the second start, or the waiting event could be missed.
  sink->on_event = [&](std::string_view, const OrderedJson& p) {
    if (p["event"] == "cloud_hydrating") asked = true;
  };
  auto o = options();
  o.hydration.limit = 30s;  // an upper bound only: the arrival ends the wait
  auto arrives = sidecar::start_batch_import(h.state, request(local_case, {work / "到了.txt"}), o);
  ASSERT_TRUE(arrives) << arrives.error().text;
  ASSERT_TRUE(km::test::wait_until([&] { return asked.load(); }));
  // Leaves time for a few checks, 20 ms apart, to find the file still missing, so the arrival is
  // noticed during the wait and not at its first look.
  std::this_thread::sleep_for(50ms);
  // The cloud client's download: the whole file appears at once, the stub goes.
  write_scenario(work / "到了.tmp", Json::object());
  // Within one folder the rename shows the worker either no file or the complete one. Writing
  // under the final name could let it start on a half-written scenario.
  fs::rename(work / "到了.tmp", work / "到了.txt");
  fs::remove(work / ".到了.txt.icloud");
  EXPECT_EQ(final_event(arrives->job_id)["message"], "批量任务结束：成功 1 / 1 份，失败 0 份。");
  EXPECT_EQ(steps_of(arrives->job_id).front(), "starting/cloud_hydrating");
  EXPECT_EQ(events_of(arrives->job_id, "item_completed").size(), 1u);
}

}  // namespace
}  // namespace km::lib
