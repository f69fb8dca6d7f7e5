// The resumable, verified download against a fake server on 127.0.0.1: the
// Range it sends, the answers it accepts (206 appends, 200 restarts) and
// those that move it to the next source (416, 404, a cut body, a range that
// starts elsewhere, a digest mismatch), the cancel that keeps the `.part`,
// the plan and its events, and the job's one final event and its flag.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "court_models/model_download.h"
#include "court_test_support.h"
#include "fake_download_server.h"
#include "state/service_slots.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace {

using namespace km::court_models;
using namespace km::court_models::test;
using km::test::FakeDownloadServer;
using Mode = FakeDownloadServer::Mode;
using km::test::read_file;
using km::test::write_file;

// Many transfer blocks, and more than the 1,000,000 bytes a resume test
// keeps in the partial file.
const std::string kBody = test_bytes(1024 * 1024 + 17, 1);

// Reduces the recorded events to their stage names in the order they were sent, so a test can
// count one stage or check which came last.
std::vector<std::string> stages(const km::RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) out.push_back(e.payload["stage"].get<std::string>());
  return out;
}

// Drives download_model_file directly, without the job around it: no plan, no flags and no final
// event. The members are initialised in declaration order, so tmp must stay above dest and part,
// which are built from its path.
struct OneFile : ::testing::Test {
  km::test::TempDir tmp;
  FakeDownloadServer server;
  km::RecordingEventSink events;
  // Atomic because the cancel test sets it from the test thread while the download runs on
  // another.
  std::atomic<bool> cancel{false};
  fs::path dest = tmp.path() / "models" / "w.gguf";
  // The partial file is the destination name with ".part" appended. SetUp does not create the
  // models folder; the cancel test writes nothing beforehand and still finds its .part there, so
  // the download has to make the folder.
  fs::path part = tmp.path() / "models" / "w.gguf.part";

  void SetUp() override { ASSERT_TRUE(server.start()); }

  // Describes a one-file job whose expected size and digest come from body, whatever the routes
  // serve. A route with other bytes of the same length therefore gives a digest mismatch, and a
  // shorter one an incomplete download. The order of paths is the order in which the sources are
  // tried.
  FileDownload file(std::vector<std::string> paths, const std::string& body = kBody) {
    FileDownload f;
    for (const auto& p : paths) f.sources.push_back(server.url(p));
    f.destination = dest;
    f.item = {"gemma4_weights", "W", "w.gguf", body.size(), km::crypto::sha256_hex(body)};
    f.done_before = 0;
    f.job_total = body.size();
    return f;
  }
  km::Result<void> run(const FileDownload& f) { return download_model_file(f, cancel, events); }
};

// A table of server answers. Each case gets its own server and folder, so the recorded requests
// and the .part belong to that case alone; only cancel, which stays false, and the event sink are
// shared.
TEST_F(OneFile, AnswersToAResumeAndWhereTheyLead) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, FakeDownloadServer::Route>> routes;  // tried in order
    std::size_t part_before;  // bytes of kBody already in the .part
    bool ok;
    // Also left empty for a failure whose text is not compared, as in the case of a cut body at
    // the last source, where part of the message comes from the transport.
    std::string failure;  // "" when ok; the text with {url} for the last source
    // An empty string means the request carried no Range header. The whole list is compared, so it
    // also fixes how many sources were asked.
    std::vector<std::string> ranges;  // the Range header each source got
  };
  const FakeDownloadServer::Route honour{Mode::kHonourRange, kBody};
  // As long as kBody, so the size check passes and the digest is what fails.
  const std::string wrong = test_bytes(kBody.size(), 9);
  // The mismatch message shows the first 12 hex digits of each digest, not all 64.
  const std::string want12 = km::crypto::sha256_hex(kBody).substr(0, 12);
  const std::string got12 = km::crypto::sha256_hex(wrong).substr(0, 12);
  // The ranges show what happens to the .part between sources. After a 416 or a misaligned answer
  // it is kept, so the next source gets the same offset. After a cut at 150000 bytes the next
  // source is asked for "bytes=150000-". After a digest mismatch it is deleted, so the second
  // source is asked without a Range. For the 200 case, appending to the 5000 bytes would give
  // 1053593 bytes instead of 1048593.
  const Case cases[] = {
      {"206 appends to the partial file", {{"/a", honour}}, 1000000, true, "", {"bytes=1000000-"}},
      {"200 starts the file again", {{"/a", {Mode::kIgnoreRange, kBody}}}, 5000, true, "", {"bytes=5000-"}},
      {"a fresh file asks without Range", {{"/a", honour}}, 0, true, "", {""}},
      {"404 then the next source", {{"/a", {Mode::kStatus, "", 404}}, {"/b", honour}}, 0, true, "", {"", ""}},
      {"416 then the next source", {{"/a", {Mode::kStatus, "", 416}}, {"/b", honour}}, 10, true, "", {"bytes=10-", "bytes=10-"}},
      {"206 to a fresh request is refused", {{"/a", {Mode::kStatus, "", 206}}}, 0, false, "镜像返回 HTTP 206 ({url})", {""}},
      {"a range that starts elsewhere is refused", {{"/a", {Mode::kMisaligned, kBody}}, {"/b", honour}}, 100, true, "", {"bytes=100-", "bytes=100-"}},
      {"a cut body resumes at the next source", {{"/a", {Mode::kCutShort, kBody, 200, 150000}}, {"/b", honour}}, 0, true, "", {"", "bytes=150000-"}},
      {"a cut body at the last source", {{"/a", {Mode::kCutShort, kBody, 200, 1000}}}, 0, false, "", {""}},
      {"a digest mismatch everywhere", {{"/a", {Mode::kHonourRange, wrong}}, {"/b", {Mode::kHonourRange, wrong}}}, 0, false,
       "SHA-256 校验不匹配（期望 " + want12 + "，实际 " + got12 + "）", {"", ""}},
      {"nothing answers", {{"/a", {Mode::kStatus, "", 503}}}, 0, false, "镜像返回 HTTP 503 ({url})", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    km::test::TempDir run_dir;
    FakeDownloadServer s;
    ASSERT_TRUE(s.start());
    std::vector<std::string> paths;
    for (const auto& [p, r] : c.routes) {
      s.route(p, r);
      paths.push_back(p);
    }
    FileDownload f;
    for (const auto& p : paths) f.sources.push_back(s.url(p));
    f.destination = run_dir.path() / "w.gguf";
    f.item = {"gemma4_weights", "W", "w.gguf", kBody.size(), km::crypto::sha256_hex(kBody)};
    f.job_total = kBody.size();
    fs::path p = f.destination;
    p += ".part";
    // With 0 no file is created at all, so a fresh case starts without a .part rather than with an
    // empty one.
    if (c.part_before > 0) write_file(p, kBody.substr(0, c.part_before));
    auto r = download_model_file(f, cancel, events);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    if (c.ok) {
      // Comparing the whole content catches a resume that joined the two parts at the wrong
      // offset; the .part must be gone because the finished file takes its place.
      EXPECT_EQ(read_file(f.destination), kBody);
      EXPECT_FALSE(fs::exists(p));
    } else if (!c.failure.empty()) {
      std::string want = c.failure;
      // The port is known only once the server runs, so the table holds a placeholder of 5
      // characters, replaced here by the last source, the one whose failure is reported.
      if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, f.sources.back());
      EXPECT_EQ(r.error().text, want);
    }
    std::vector<std::string> ranges;
    for (const auto& l : s.requests()) ranges.push_back(l.range);
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST_F(OneFile, MismatchDeletesThePartAndShortBodyKeepsIt) {
  // The right length with other content: the transfer completes and the digest check fails.
  // Keeping such a .part would make the next start find a complete file that can never verify.
  server.route("/wrong", {Mode::kHonourRange, test_bytes(kBody.size(), 3)});
  EXPECT_FALSE(run(file({"/wrong"})));
  EXPECT_FALSE(fs::exists(part));
  // A connection that drops mid-body, and a body that ends cleanly but
  // short: both keep what arrived for the next source or start.
  server.route("/cut", {Mode::kCutShort, kBody, 200, 4096});
  auto r = run(file({"/cut"}));
  ASSERT_FALSE(r);
  // Only the beginning is compared, because the rest is the transport's own description of the
  // broken connection.
  EXPECT_TRUE(r.error().text.starts_with("网络流中断 (" + server.url("/cut") + "): ")) << r.error().text;
  EXPECT_EQ(read_file(part), kBody.substr(0, 4096));
  // Without this the next run would resume from the 4096 bytes kept above and ask for a range,
  // instead of receiving the short body from its start.
  fs::remove(part);
  // The response is complete in itself at 5000 bytes, so no transport error occurs; the shortfall
  // shows only against the size the item expects.
  server.route("/short", {Mode::kHonourRange, kBody.substr(0, 5000)});
  r = run(file({"/short"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "下载字节未完整 (5000 / " + std::to_string(kBody.size()) + " bytes)");
  EXPECT_EQ(read_file(part), kBody.substr(0, 5000));
}

// The steps share one server and its request log, so the counts build on each other: 0 after the
// file in place, 1 after the refetch, still 1 after the complete .part, 2 after the oversized one.
// Moving a step changes the numbers below it.
TEST_F(OneFile, FilesInPlaceOrCompleteNeedNoTransfer) {
  server.route("/a", {Mode::kHonourRange, kBody});
  // A verified file in place: no request, no event.
  write_file(dest, kBody);
  EXPECT_TRUE(run(file({"/a"})));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(events.events().empty());
  // The right size with a wrong digest: deleted and fetched again.
  write_file(dest, test_bytes(kBody.size(), 5));
  EXPECT_TRUE(run(file({"/a"})));
  EXPECT_EQ(read_file(dest), kBody);
  EXPECT_EQ(server.requests().size(), 1u);
  // A complete .part: straight to verifying, no request.
  fs::remove(dest);
  write_file(part, kBody);
  EXPECT_TRUE(run(file({"/a"})));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(stages(events).back(), "verifying");
  // A .part longer than the file: deleted, fetched whole without Range.
  fs::remove(dest);
  write_file(part, kBody + "extra");
  EXPECT_TRUE(run(file({"/a"})));
  ASSERT_EQ(server.requests().size(), 2u);
  // Index 1 is the request of this last step. An offset taken from the oversized .part would lie 5
  // bytes past the end of the file, so it must start from nothing.
  EXPECT_EQ(server.requests()[1].range, "");
  EXPECT_EQ(read_file(dest), kBody);
}

TEST_F(OneFile, ItemsWithoutDigestOrSourceAreRefusedBeforeAnything) {
  server.route("/a", {Mode::kHonourRange, kBody});
  write_file(dest, kBody);
  FileDownload f = file({"/a"});
  // The missing digest is reported even though a file of the right size is in place. It has to be
  // noticed before that file is checked, or the file would count as mismatched and be deleted.
  f.item.sha256 = "";
  auto r = run(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未配置下载校验值（SHA-256）: W");
  EXPECT_EQ(read_file(dest), kBody);  // nothing deleted
  // Removed so that the second call has something to fetch and therefore needs a source.
  fs::remove(dest);
  r = run(file({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未配置可用下载源");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OneFile, ProgressEventsStayWithinTheirCaps) {
  server.route("/a", {Mode::kHonourRange, kBody});
  FileDownload f = file({"/a"});
  // Pretends that earlier files of the job brought 1000 bytes. Progress counts across the whole
  // job, so this file ends at 1000 + 1048593 = 1049593, which is job_total.
  f.done_before = 1000;
  f.job_total = kBody.size() + 1000;
  ASSERT_TRUE(run(f));
  const auto ev = events.events();
  ASSERT_GE(ev.size(), 2u);
  for (const auto& e : ev) {
    const auto& p = e.payload;
    const std::string stage = p["stage"];
    EXPECT_EQ(p["total_bytes"], f.job_total);
    EXPECT_TRUE(p["error"].is_null());
    if (stage == "gemma4_weights") {
      // The caps keep a single file from reaching 100 even when its last byte completes the job;
      // the "done" event of the whole job is the one that shows 100.
      EXPECT_LE(p["percent"].get<double>(), 99.4);
      EXPECT_EQ(p["label"], "W");
    } else {
      EXPECT_EQ(stage, "verifying");
      EXPECT_LE(p["percent"].get<double>(), 99.5);
      EXPECT_EQ(p["label"], "正在校验 W 完整性 (SHA-256)…");
      EXPECT_EQ(p["downloaded_bytes"], f.job_total);
    }
  }
  // The last block of the transfer always reports.
  EXPECT_EQ(ev[ev.size() - 2].payload["downloaded_bytes"], f.job_total);
}

TEST_F(OneFile, CancelDuringTheTransferKeepsThePart) {
  // The server sends 150000 bytes and then leaves the connection open, so the download is still
  // waiting for data when the cancel arrives.
  server.route("/hold", {Mode::kHold, kBody, 200, 150000});
  auto f = file({"/hold"});
  auto job = std::async(std::launch::async, [&] { return run(f); });
  // Waits for the bytes to be visible in the file, not just sent, so the size checked after the
  // cancel is exact.
  ASSERT_TRUE(km::test::wait_until([&] { return fs::exists(part) && fs::file_size(part) == 150000; }));
  cancel = true;
  auto r = job.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "CANCELLED");
  EXPECT_EQ(read_file(part), kBody.substr(0, 150000));
  // The second run reads the same flag and would be cancelled too if it stayed set.
  cancel = false;
  server.route("/hold", {Mode::kHonourRange, kBody});
  EXPECT_TRUE(run(f));
  EXPECT_EQ(server.requests().back().range, "bytes=150000-");
  EXPECT_EQ(read_file(dest), kBody);
}

// --- The whole download and its job -----------------------------------------

struct WholeDownload : ::testing::Test {
  km::test::TempDir tmp;
  fs::path vault = tmp.path();
  FakeDownloadServer server;
  km::RecordingEventSink events;
  // Shared by the starts of one test, as by calls in the program: running marks a job in progress,
  // and setting cancel_requested asks it to stop.
  km::state::CourtDownloadFlags flags;
  CourtEngineConfig config = small_config();
  std::string acoustic_pack, llama_pack, weights = test_bytes(200 * 1024, 7);

  // Builds both packs and serves them together with the weights. The three base addresses lead to
  // one server and differ only in their path prefix, so the request log tells which source was
  // used.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    write_tar_gz(tmp.path() / "a.tgz", {{"lib/libsherpa-onnx-c-api.so", AE_IFREG, "so", 0755},
                                        {"models/silero_vad.onnx", AE_IFREG, "v"},
                                        {"models/campplus_zh_en.onnx", AE_IFREG, "c"},
                                        {"models/sense_voice/model.int8.onnx", AE_IFREG, "m"},
                                        {"models/sense_voice/tokens.txt", AE_IFREG, "t"}});
    write_tar_gz(tmp.path() / "l.tgz", {{"bin/llama-server", AE_IFREG, "#!/bin/sh\n", 0755}});
    acoustic_pack = read_file(tmp.path() / "a.tgz");
    llama_pack = read_file(tmp.path() / "l.tgz");
    // Makes the config expect exactly these bytes. A test that swaps a pack must call set_item
    // again, or the download fails on verification before it reaches the unpacking.
    set_item(config.acoustic, acoustic_pack);
    set_item(config.llama_runtime, llama_pack);
    set_item(config.gemma_weights, weights);
    config.download_base_url = server.url("/dl");
    config.model_hub_url = server.url("/hub");
    config.model_mirror_url = server.url("/mirror");
    server.route("/dl/court-models/court-acoustic-v2-linux-x86_64.tar.gz", {Mode::kHonourRange, acoustic_pack});
    server.route("/dl/court-models/court-llama-v1-linux-x86_64.tar.gz", {Mode::kHonourRange, llama_pack});
    server.route(weights_path("/hub"), {Mode::kHonourRange, weights});
    server.route(weights_path("/mirror"), {Mode::kHonourRange, weights});
  }
  std::string weights_path(const std::string& base) const {
    return base + "/ggml-org/gemma-4-E2B-it-GGUF/resolve/main/" + config.gemma_weights.file_name;
  }
  // The defaults give no reason to prefer the mirror, so the weights come from the hub first
  // unless a test sets the lock.
  DownloadRequest request(bool confirmed = true) {
    return {.confirmed = confirmed, .local_model_id = "", .cn_compliance_lock = false, .ui_lang = "en"};
  }
  km::Result<CourtModelsStatus> start(const DownloadRequest& r) {
    return start_court_models_download(config, vault, r, flags, events);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& l : server.requests()) out.push_back(l.path);
    return out;
  }
};

TEST_F(WholeDownload, FetchesUnpacksAndEndsDone) {
  // An engine folder of the earlier layout, which a successful download has to remove.
  fs::create_directories(acoustic_v1_dir(vault));
  auto s = start(request());
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE(s->acoustic_ready && s->llama_runtime_ready && s->gemma_weights_ready && s->all_ready);
  EXPECT_FALSE(s->downloading);
  EXPECT_FALSE(fs::exists(acoustic_v1_dir(vault)));
  // The archives are deleted once unpacked; only the engine folders and the weights remain.
  EXPECT_TRUE(fs::is_empty(downloads_dir(vault)));
  EXPECT_NE(fs::status(llama_server_exe_path(vault)).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The order is fixed: acoustic pack, llama pack, weights. The hub answers, so the mirror is not
  // asked.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/dl/court-models/court-acoustic-v2-linux-x86_64.tar.gz",
                                               "/dl/court-models/court-llama-v1-linux-x86_64.tar.gz",
                                               weights_path("/hub")}));
  const auto st = stages(events);
  // "extracting" only for the acoustic pack, then one "done" at 100.
  EXPECT_EQ(std::count(st.begin(), st.end(), "extracting"), 1);
  EXPECT_EQ(st.back(), "done");
  const auto last = events.events().back().payload;
  const std::uint64_t total = acoustic_pack.size() + llama_pack.size() + weights.size();
  EXPECT_EQ(last["downloaded_bytes"], total);
  EXPECT_EQ(last["total_bytes"], total);
  EXPECT_EQ(last["percent"], 100.0);
  EXPECT_FALSE(flags.running);
}

TEST_F(WholeDownload, NothingNeededSendsOnlyDone) {
  write_acoustic(vault);
  // With the acoustic files in place and the model offered by Ollama, neither the llama pack nor
  // the weights are needed. The plan is empty and its total 0, yet the percentage must still read
  // 100.
  FakeOllama ollama({"gemma4:e2b"});
  config.ollama_base_url = ollama.base();
  ASSERT_TRUE(start(request()));
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(km::dump_compact(events.events()[0].payload),
            R"({"stage":"done","label":"本地开庭语音、声纹与 Gemma 4 E2B 模型已全部就绪","downloaded_bytes":0,)"
            R"("total_bytes":0,"percent":100.0,"speed_bps":0,"error":null})");
}

TEST_F(WholeDownload, MirrorFirstWhenPreferredAndHubFailureIsSilent) {
  write_acoustic(vault);
  // Any file at this path counts as the installed runtime, so the weights are the only item left
  // to fetch.
  write_file(llama_server_exe_path(vault), "x");
  auto r = request();
  r.cn_compliance_lock = true;
  ASSERT_TRUE(start(r));
  EXPECT_EQ(paths(), std::vector<std::string>{weights_path("/mirror")});

  // Removed so that the second start has the weights to fetch again.
  fs::remove(court_gemma_model_path(vault, config));
  server.route(weights_path("/hub"), {Mode::kStatus, "", 404});
  ASSERT_TRUE(start(request()));
  EXPECT_EQ(paths().back(), weights_path("/mirror"));
  // Covers both starts: a source that fails while another remains must not show up as an error in
  // the events.
  for (const auto& e : events.events()) EXPECT_TRUE(e.payload["error"].is_null());
}

// Any one reason is enough: the lock, the gateway address or the language. "zh" chooses the mirror
// but "zh-TW" does not, so the language must not be matched by its first two letters.
TEST_F(WholeDownload, MirrorChoice) {
  struct Case {
    bool lock;
    const char* lang;
    std::string gateway;
    bool mirror;
  } cases[] = {
      {true, "en", "", true},
      {false, "en", "https://api-cn.kestrelmound.com", true},
      {false, "en", "http://198.51.100.20:8080", true},
      {false, "zh", "https://gateway.example.org", true},
      {false, "zh-TW", "https://gateway.example.org", false},
      {false, "en", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_prefer_mirror(c.lock, c.lang, [&] { return c.gateway; }), c.mirror) << c.gateway << c.lang;
  }
  // An absent gateway lookup, or one that throws, counts as no reason for the mirror; the
  // exception must not reach the caller.
  EXPECT_FALSE(decide_prefer_mirror(false, "en", {}));
  EXPECT_FALSE(decide_prefer_mirror(false, "en", []() -> std::string { throw std::runtime_error("x"); }));
}

TEST_F(WholeDownload, EveryEndButSuccessSendsExactlyOneFinalEvent) {
  // Refused before anything: no event, flag untouched.
  auto r = start(request(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "请先手动确认开启开庭模式本地模型");
  EXPECT_TRUE(events.events().empty());

  // A failure: one "error" event carrying the text, all numbers 0.
  server.route("/dl/court-models/court-acoustic-v2-linux-x86_64.tar.gz", {Mode::kStatus, "", 404});
  r = start(request());
  ASSERT_FALSE(r);
  const std::string text = "镜像返回 HTTP 404 (" + server.url("/dl/court-models/court-acoustic-v2-linux-x86_64.tar.gz") + ")";
  EXPECT_EQ(r.error().text, text);
  ASSERT_EQ(events.events().size(), 1u);
  // Comparing the serialised text also fixes the order of the keys and the number forms, such as
  // 0.0 for the percentage and 0 for the byte counts.
  EXPECT_EQ(km::dump_compact(events.events()[0].payload),
            R"({"stage":"error","label":")" + text + R"(","downloaded_bytes":0,"total_bytes":0,"percent":0.0,)"
            R"("speed_bps":0,"error":")" + text + R"("})");
  // A flag left set would make later starts answer as if a job were still running.
  EXPECT_FALSE(flags.running);
}

TEST_F(WholeDownload, CancelAnswersAStatusAndTheNextStartResumes) {
  write_acoustic(vault);
  write_file(llama_server_exe_path(vault), "x");
  server.route(weights_path("/hub"), {Mode::kHold, weights, 200, 100000});
  // start returns only when the job has ended, so it needs its own thread for the test to act in
  // the middle of the transfer.
  auto job = std::async(std::launch::async, [&] { return start(request()); });
  const fs::path part = court_gemma_model_path(vault, config).string() + ".part";
  ASSERT_TRUE(km::test::wait_until([&] { return fs::exists(part) && fs::file_size(part) == 100000; }));
  // A second start meanwhile answers at once and downloads nothing.
  auto second = start(request());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->downloading);
  flags.cancel_requested = true;
  auto r = job.get();
  // At this level a cancel is a normal outcome with a status, although download_model_file itself
  // reports it as the error "CANCELLED".
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->downloading);
  EXPECT_FALSE(flags.running);
  const auto st = stages(events);
  EXPECT_EQ(std::count(st.begin(), st.end(), "cancelled"), 1);
  EXPECT_EQ(st.back(), "cancelled");
  EXPECT_EQ(events.events().back().payload["label"], "已暂停下载（已下载进度已保存，可随时继续）");
  EXPECT_EQ(fs::file_size(part), 100000u);
  // Still one request: the second start did not open a transfer of its own.
  EXPECT_EQ(server.requests().size(), 1u);

  // The next start clears the cancel request and resumes.
  server.route(weights_path("/hub"), {Mode::kHonourRange, weights});
  ASSERT_TRUE(start(request()));
  EXPECT_EQ(server.requests().back().range, "bytes=100000-");
  EXPECT_EQ(read_file(court_gemma_model_path(vault, config)), weights);
}

// A sink that fails on the first verification event, as a job step that
// throws.
struct ThrowingSink final : km::EventSink {
  km::RecordingEventSink kept;
  void emit(std::string_view name, const km::OrderedJson& payload) override {
    // This stage is sent from inside the job, after a transfer, so the exception leaves a running
    // step. Other events, the final error among them, still reach kept.
    if (payload["stage"] == "verifying") throw std::runtime_error("boom");
    kept.emit(name, payload);
  }
};

TEST_F(WholeDownload, AThrowingStepStillReleasesTheFlagAndEndsWithOneError) {
  ThrowingSink sink;
  auto r = start_court_models_download(config, vault, request(), flags, sink);
  ASSERT_FALSE(r);
  // The exception is turned into an ordinary failure: a fixed prefix followed by its what() text.
  EXPECT_EQ(r.error().text, "后台任务执行异常: boom");
  EXPECT_FALSE(flags.running);
  const auto st = stages(sink.kept);
  EXPECT_EQ(std::count(st.begin(), st.end(), "error"), 1);
  EXPECT_EQ(st.back(), "error");
  // The next start runs normally.
  EXPECT_TRUE(start(request()));
}

TEST_F(WholeDownload, AnEscapingPackIsRefusedAndKeptForTheNextAttempt) {
  write_tar_gz(tmp.path() / "bad.tgz", {{"lib/ok.so", AE_IFREG, "x"}, {"../escaped", AE_IFREG, "x"}});
  acoustic_pack = read_file(tmp.path() / "bad.tgz");
  // The size and digest now match the bad pack, so it passes verification and the refusal comes
  // from the unpacking.
  set_item(config.acoustic, acoustic_pack);
  server.route("/dl/court-models/court-acoustic-v2-linux-x86_64.tar.gz", {Mode::kHonourRange, acoustic_pack});
  auto r = start(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "解压引擎包失败: 条目路径越出解压目录: ../escaped");
  // Where the entry would land if "../" were followed from a temporary folder directly under the
  // court models folder.
  EXPECT_FALSE(fs::exists(court_models_dir(vault) / "escaped"));
  EXPECT_FALSE(fs::exists(acoustic_v2_dir(vault)));
  // The verified archive stays under its final name for the next job.
  EXPECT_EQ(read_file(downloads_dir(vault) / config.acoustic.file_name), acoustic_pack);
  EXPECT_EQ(stages(events).back(), "error");
}

}  // namespace
