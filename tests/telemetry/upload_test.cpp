// The upload against the fake service: what one batch sends and what the
// spool keeps for each reply, the request's body and headers, events that
// arrive during an upload, one upload at a time however often it is asked
// for, a thread that cannot start, and a failure inside the upload.
#include "telemetry/upload.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "km_version.h"
#include "telemetry/telemetry.h"
#include "test_support/fake_service.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "util/files.h"

namespace km::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using km::test::FakeReply;
using km::test::FakeService;

// Makes the spool line of event `i`, with message "e0", "e1" and so on. The fixed time makes
// repeated calls give identical bytes, which the tests need in order to compare spool contents
// exactly and to build copies of a line.
std::string line(int i) {
  TelemetryEvent e = new_telemetry_event("error", "frontend", "ui_uncaught_error", "UI_ERROR", "e" + std::to_string(i),
                                         Json::object());
  e.client_ts = "2025-03-07T09:05:01Z";
  return telemetry_spool_line(e);
}

// The range is half open: `lines(25, 30)` gives events 25 to 29.
std::vector<std::string> lines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(line(i));
  return out;
}

// Builds the spool's form on disk, with a line feed after every line, the last one included.
std::string joined(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Sets up a spool folder, a fake service and the switches that make an upload fail or wait. The
// uploaders it makes hold a pointer to it, so it must outlive any upload thread; tests that spawn
// one wait until `busy()` is false before they end. The switches that can change the outcome on
// another thread are atomic, while `base_suffix`, `token` and `hold_threads` are plain and must be
// set while no upload is running.
struct Harness {
  km::test::TempDir dir;
  fs::path home = dir.path() / ".kestrelmound";
  fs::path spool = telemetry_spool_path(home);
  FakeService service;
  std::string base_suffix;
  std::optional<std::string> token;
  std::atomic<int> threads_started{0};
  std::atomic<bool> refuse_threads{false};
  std::atomic<bool> context_throws{false};
  // When set, a started upload thread is kept here instead of run.
  bool hold_threads = false;
  std::function<void()> held;

  // Every call makes a new uploader with its own state. A test that checks `busy()`, or how
  // repeated requests are merged, has to keep one and reuse it.
  std::shared_ptr<TelemetryUploader> uploader(account::ServiceTimeouts timeouts = {.connect = 5s, .total = 8s}) {
    UploadConfig c;
    c.home_dir = home;
    // Reads the members when it is called, not when the uploader is made, so a test can change
    // them between uploads. The two hashes show in the request body whether the mainland flag was
    // passed on.
    c.request_context = [this](bool force_mainland) {
      if (context_throws) throw std::runtime_error("context failed");
      return account::ServiceRequestContext{service.base_url() + base_suffix, token,
                                            force_mainland ? "hash-cn" : "hash-1"};
    };
    // An empty set of proxy variables, so that those of the machine running the tests do not
    // redirect the loopback requests.
    c.network.proxy_environment = std::map<std::string, std::string>{};
    c.timeouts = timeouts;
    c.start_thread = [this, start = detached_thread_starter()](std::function<void()> work) {
      // The same kind of error `std::thread` throws when the system has no thread to give. It
      // comes before the counter, so refused starts are not counted.
      if (refuse_threads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++threads_started;
      if (hold_threads) {
        held = std::move(work);
        // Reports a started thread although the work is only stored; the test decides when to run
        // it by calling `held`.
        return true;
      }
      return start(std::move(work));
    };
    return TelemetryUploader::create(std::move(c));
  }

  // The assertion needs a function that returns void, and its failure leaves only this helper, not
  // the test that called it.
  void write_spool(const std::string& content) {
    fs::create_directories(home);
    ASSERT_TRUE(files::write_atomic(spool, content, 0600));
  }
  // Tells a removed file (no value) from an empty one (""), since a spool sent to its end is
  // removed while one that was empty from the start is left in place.
  std::optional<std::string> spool_text() const {
    if (!fs::exists(spool)) return std::nullopt;
    auto t = files::read_all(spool);
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }
  // Keeps only requests to the batch path, in the order the service lists them.
  std::vector<km::test::FakeRequest> batches() {
    std::vector<km::test::FakeRequest> out;
    for (auto& r : service.requests())
      if (r.target == kTelemetryBatchPath) out.push_back(std::move(r));
    return out;
  }
};

// The messages of the events a request carried.
std::vector<std::string> sent_messages(const km::test::FakeRequest& request) {
  std::vector<std::string> out;
  auto body = parse_json(request.body);
  // A body that is not JSON gives no messages, which then fails the comparison with the expected
  // ones.
  if (!body) return out;
  for (const auto& e : (*body)["events"]) out.push_back(e["message"]);
  return out;
}

std::vector<std::string> messages(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

// Each row writes a spool, runs one synchronous upload against one scripted reply and compares the
// messages sent and the exact bytes left. Together the rows show the rule: lines leave only after
// a 2xx reply, or when they could never be sent.
TEST(TelemetryUpload, OneBatchPerReply) {
  Harness h;
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Exactly one batch of lines that cannot be parsed. They use up the batch, so the two good lines
  // after them are not sent in this round and must stay.
  std::vector<std::string> bad25;
  for (int i = 0; i < 25; ++i) bad25.push_back("not json " + std::to_string(i));
  const std::vector<std::string> kept = lines(0, 3);
  const FakeReply ok{.body = R"({"ok":true})"};

  struct Case {
    const char* name;
    std::string spool;
    FakeReply reply;
    std::vector<std::string> sent;          // messages; empty: no request at all
    std::optional<std::string> left;        // spool content after; none: file removed
    // The default lets rows leave the timeouts out; only the row with the silent service shortens
    // them, to 300 ms in total, to end its wait early.
    account::ServiceTimeouts timeouts = {.connect = 5s, .total = 8s};
  };
  // Sent lines are removed by their content, not by their position. In the row with the copy, the
  // spool holds events 0 to 24, then 0 again, then 25: the first 25 are sent, the second event 0
  // goes with them, and only event 25 is left.
  const Case cases[] = {
      {"30 events: the 25 oldest leave", joined(lines(0, 30)), ok, messages(0, 25), joined(lines(25, 30))},
      {"the last 5 leave and the file goes", joined(lines(25, 30)), ok, messages(25, 30), std::nullopt},
      {"any 2xx accepts", joined(kept), {.status = 204}, messages(0, 3), std::nullopt},
      {"invalid lines are skipped, then removed with the batch",
       line(0) + "\nnot json\n" + line(1) + "\n{\"open\":\n" + line(2) + "\n", ok, messages(0, 3), std::nullopt},
      {"blank lines do not count and are not kept", "\n  " + line(0) + "  \n\n\t\n" + line(1) + "\n", ok,
       messages(0, 2), std::nullopt},
      {"a copy of a sent line beyond the batch goes too", joined(with(lines(0, 25), {line(0), line(25)})), ok,
       messages(0, 25), joined({line(25)})},
      {"25 unparsable lines go, but only they", joined(with(bad25, lines(0, 2))), ok, {}, joined(lines(0, 2))},
      {"401 keeps the spool", joined(kept), {.status = 401, .body = R"({"ok":false})"}, messages(0, 3), joined(kept)},
      {"500 keeps the spool", joined(kept), {.status = 500, .body = "oops"}, messages(0, 3), joined(kept)},
      {"a redirect is no acceptance", joined(kept), {.status = 302, .body = "{}"}, messages(0, 3), joined(kept)},
      {"a dropped connection keeps the spool", joined(kept), {.drop = true}, messages(0, 3), joined(kept)},
      {"a service that does not answer in time keeps the spool", joined(kept), {.body = R"({"ok":true})", .hold = "never"}, messages(0, 3),
       joined(kept), {.connect = 1s, .total = 300ms}},
      {"text that is not UTF-8 is not sent", "\xff\xfe" + line(0) + "\n", ok, {}, "\xff\xfe" + line(0) + "\n"},
      {"an empty spool sends nothing", "", ok, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests and routes of the previous row, so the counts below belong to this one.
    h.service.reset();
    h.service.route("POST", kTelemetryBatchPath, {c.reply});
    h.write_spool(c.spool);
    // `flush` works on the calling thread, so the results can be checked at once without waiting.
    h.uploader(c.timeouts)->flush(true, false);
    const auto batches = h.batches();
    // No messages expected means no request at all; an empty batch would fail here.
    if (c.sent.empty()) {
      EXPECT_TRUE(batches.empty());
    } else {
      ASSERT_EQ(batches.size(), 1u);
      EXPECT_EQ(sent_messages(batches[0]), c.sent);
    }
    // Compares bytes, so a refused batch must leave the spool as it was, not merely with the same
    // events.
    EXPECT_EQ(h.spool_text(), c.left);
  }
}

TEST(TelemetryUpload, RequestBodyAndHeaders) {
  Harness h;
  h.service.route_json("POST", kTelemetryBatchPath, 200, {{"ok", true}});
  struct Case {
    const char* name;
    std::string base_suffix;
    std::optional<std::string> token;
    bool cn_lock;
    std::optional<std::string> authorization;
    const char* hash;
  } cases[] = {
      {"signed in", "", "tok-1", false, "Bearer tok-1", "hash-1"},
      {"no token: no header, still sent", "", std::nullopt, false, std::nullopt, "hash-1"},
      {"trailing slashes never double the path", "///", std::nullopt, true, std::nullopt, "hash-cn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.service.reset();
    h.service.route_json("POST", kTelemetryBatchPath, 200, {{"ok", true}});
    h.base_suffix = c.base_suffix;
    h.token = c.token;
    // An accepted batch removes the spool, so it has to be written again for each row.
    h.write_spool(joined(lines(0, 2)));
    // `cn_lock` reaches the request context as its mainland flag, which is why the last row
    // expects "hash-cn".
    h.uploader()->flush(true, c.cn_lock);
    const auto requests = h.service.requests();
    // Looks at all requests, not just batches, so an extra call to another path would be noticed
    // too.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    // Spelled out instead of using the constant, so a changed path fails here; the last row
    // reaches it from a base address ending in "///".
    EXPECT_EQ(r.target, "/v1/telemetry/batch");
    EXPECT_EQ(r.header("Authorization"), c.authorization);
    EXPECT_EQ(r.header("User-Agent"), "Kestrelmound-Desktop/" + std::string(kVersion));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Compact, keys in byte order, each event the parsed spool line.
    EXPECT_EQ(r.body, std::string(R"({"app_version":")") + std::string(kVersion) + R"(","device_fingerprint_hash":")" + c.hash +
                          R"(","events":[)" + dump_compact(parse_json(line(0)).value()) + "," +
                          dump_compact(parse_json(line(1)).value()) +
                          R"(],"os_platform":"linux-x86_64","os_version":"linux"})");
  }
}

TEST(TelemetryUpload, OffOrNothingToSendTouchesNothing) {
  Harness h;
  h.service.route_json("POST", kTelemetryBatchPath, 200, {{"ok", true}});
  auto uploader = h.uploader();
  // No spool, no folder: nothing is created and nothing is sent.
  uploader->flush(true, false);
  EXPECT_FALSE(fs::exists(h.home));
  // A crash recorded while telemetry is off waits in the spool...
  report_panic_to_telemetry(h.home, {.payload = "boom", .location = std::nullopt, .thread_name = "main"});
  const auto before = h.spool_text();
  // With the setting off, neither the synchronous call nor the one that starts a thread may read,
  // send or remove anything.
  uploader->flush(false, false);
  uploader->spawn(false, false);
  flush_telemetry_spool(false, false);
  EXPECT_EQ(h.threads_started, 0);
  EXPECT_TRUE(h.service.requests().empty());
  EXPECT_EQ(h.spool_text(), before);
  // ...and leaves once telemetry is on.
  uploader->flush(true, false);
  ASSERT_EQ(h.batches().size(), 1u);
  EXPECT_TRUE(sent_messages(h.batches()[0]).at(0).ends_with("boom"));
  EXPECT_FALSE(fs::exists(h.spool));
}

TEST(TelemetryUpload, SwitchingTelemetryOffWithdrawsAnUploadNotYetSent) {
  Harness h;
  h.service.route_json("POST", kTelemetryBatchPath, 200, {{"ok", true}});
  auto uploader = h.uploader();
  // Must be set before `spawn`, which would otherwise run the upload at once on a real thread.
  h.hold_threads = true;
  report_panic_to_telemetry(h.home, {.payload = "boom", .location = std::nullopt, .thread_name = "main"});
  const auto before = h.spool_text();
  uploader->spawn(true, false);
  // Calling an empty `std::function` throws, so the test stops here if no work was handed over.
  ASSERT_TRUE(h.held);
  // The lawyer switches telemetry off before the upload thread runs.
  uploader->spawn(false, false);
  // Runs the stored work on the test's own thread. It was started with the setting on, so it must
  // notice the later call that switched it off and not rely on the value it was given.
  h.held();
  EXPECT_TRUE(h.batches().empty());
  EXPECT_EQ(h.spool_text(), before);
  // The withdrawn upload must still mark itself finished, or later ones would be left to a thread
  // that no longer exists.
  EXPECT_FALSE(uploader->busy());
}

TEST(TelemetryUpload, AnEventAppendedDuringTheRequestSurvives) {
  Harness h;
  h.service.route("POST", kTelemetryBatchPath, {{.body = R"({"ok":true})", .hold = "answer"}});
  h.write_spool(joined(lines(0, 3)));
  auto uploader = h.uploader();
  uploader->spawn(true, false);
  // Once the request has arrived, the batch has already been read from the spool, so the next
  // event is sure to come too late for it.
  ASSERT_TRUE(km::test::wait_until([&] { return h.batches().size() == 1; }));
  // The request is under way and the spool lock is free: the append lands.
  record_telemetry_event(h.home, true, std::nullopt,
                         new_telemetry_event("warn", "transcribe", "late", "", "late", Json::object()));
  h.service.release("answer");
  // The sent lines are removed after the reply, so the spool may be read only when the upload has
  // finished.
  ASSERT_TRUE(km::test::wait_until([&] { return !uploader->busy(); }));
  const auto left = h.spool_text();
  ASSERT_TRUE(left);
  const auto left_lines = parse_json(left->substr(0, left->find('\n')));
  ASSERT_TRUE(left_lines);
  EXPECT_EQ((*left_lines)["message"], "late");
  // Just the late event is left. Writing back what was read before the request would have lost it,
  // and skipping the removal would have left four lines.
  EXPECT_EQ(std::count(left->begin(), left->end(), '\n'), 1);
}

TEST(TelemetryUpload, OneUploadAtATimeHoweverOftenAskedFor) {
  Harness h;
  h.service.route("POST", kTelemetryBatchPath, {{.body = R"({"ok":true})", .hold = "answer"}});
  h.write_spool(joined(lines(0, 30)));
  auto uploader = h.uploader();
  uploader->spawn(true, false);
  ASSERT_TRUE(km::test::wait_until([&] { return h.batches().size() == 1; }));
  // A storm of reports while the first request waits: no new thread, and the
  // synchronous flush of the start-up thread leaves the work to the running one.
  for (int i = 0; i < 500; ++i) uploader->spawn(true, false);
  // Must return while the first request is still held: the release comes only after it, so waiting
  // for the running upload here would last until the request timed out.
  uploader->flush(true, false);
  h.service.release("answer");
  ASSERT_TRUE(km::test::wait_until([&] { return !uploader->busy(); }));
  EXPECT_EQ(h.threads_started, 1);
  // The requests made meanwhile were served by one more round: the rest left.
  const auto batches = h.batches();
  // 501 calls after the first one add a single round, not one each: 25 events in the first request
  // and the remaining 5 in the second.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(sent_messages(batches[0]), messages(0, 25));
  EXPECT_EQ(sent_messages(batches[1]), messages(25, 30));
  EXPECT_FALSE(fs::exists(h.spool));
}

TEST(TelemetryUpload, FailuresNeverReachTheCaller) {
  Harness h;
  h.service.route_json("POST", kTelemetryBatchPath, 200, {{"ok", true}});
  h.write_spool(joined(lines(0, 2)));
  // The same uploader goes through all the failures below, so each of them has to leave it able to
  // run again.
  auto uploader = h.uploader();

  // A thread that cannot be started: this upload is skipped, the next runs.
  h.refuse_threads = true;
  EXPECT_NO_THROW(uploader->spawn(true, false));
  // The failed start must take back the busy mark; otherwise the next call would wait for a thread
  // that never ran.
  EXPECT_FALSE(uploader->busy());
  EXPECT_TRUE(h.service.requests().empty());
  h.refuse_threads = false;

  // A failure inside the upload, on the caller's thread and on its own.
  h.context_throws = true;
  EXPECT_NO_THROW(uploader->flush(true, false));
  uploader->spawn(true, false);
  // The exception is thrown on the upload's own thread, where an uncaught one would end the whole
  // process.
  ASSERT_TRUE(km::test::wait_until([&] { return !uploader->busy(); }));
  EXPECT_TRUE(h.service.requests().empty());
  // Nothing was sent, so both lines must still be there for the last step.
  EXPECT_EQ(h.spool_text(), joined(lines(0, 2)));

  h.context_throws = false;
  uploader->flush(true, false);
  EXPECT_EQ(h.batches().size(), 1u);
  EXPECT_FALSE(fs::exists(h.spool));
}

TEST(TelemetryUpload, ASpoolThatIsNoRegularFileIsNeitherReadNorReplaced) {
  Harness h;
  h.service.route_json("POST", kTelemetryBatchPath, 200, {{"ok", true}});
  fs::create_directories(h.home);
  // Opening a pipe for reading normally blocks until somebody opens it for writing, so a plain
  // read of the spool would hang the test.
  ASSERT_EQ(::mkfifo(h.spool.c_str(), 0600), 0);
  // Neither waits on the pipe (nobody ever writes to it), nor replaces it.
  h.uploader()->flush(true, false);
  record_telemetry_event(h.home, true, std::nullopt, new_telemetry_event("info", "c", "n", "", "m", Json::object()));
  // Replacing the spool by renaming a new file over it would have turned the pipe into a regular
  // file.
  EXPECT_TRUE(fs::is_fifo(h.spool));
  EXPECT_TRUE(h.service.requests().empty());
}

TEST(TelemetryUpload, TheProcessUploaderServesTheFreeCalls) {
  Harness h;
  h.service.route_json("POST", kTelemetryBatchPath, 200, {{"ok", true}});
  h.write_spool(joined(lines(0, 1)));
  // The installed uploader is shared by the whole process, so the test sets its starting state and
  // does not rely on what ran before.
  install_telemetry_uploader(nullptr);
  flush_telemetry_spool(true, false);  // none installed: nothing happens
  EXPECT_TRUE(h.service.requests().empty());

  auto uploader = h.uploader();
  install_telemetry_uploader(uploader);
  spawn_telemetry_flush(true, false);
  ASSERT_TRUE(km::test::wait_until([&] { return !fs::exists(h.spool); }));
  // The file disappears before the upload thread is quite done, so its end is awaited separately.
  ASSERT_TRUE(km::test::wait_until([&] { return !uploader->busy(); }));
  // Taken out again before the test ends, because the uploader points into `h`, which is about to
  // be destroyed.
  install_telemetry_uploader(nullptr);
  EXPECT_EQ(h.batches().size(), 1u);
}

}  // namespace
}  // namespace km::telemetry
