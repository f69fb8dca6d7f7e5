// The job registry with real children: cancel kills a running child and its
// grandchild, the cancel-during-start race, replaced ids and released
// children; and the payloads the job event emitters send.
#include "state/job_registry.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state/job_events.h"
#include "state/state_fixture.h"
#include "test_support/processes.h"
#include "test_support/wait.h"

namespace km::state {
namespace {

using km::test::process_gone;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives real processes through the registry and watches how they end. The earlier tests play the
// runner by hand: spawn, store the child in the job's slot, check the cancel flag, read, take the
// child back and wait. The last ones let run_job_child do that whole sequence. The children would
// sleep or loop far longer than a test, so an early end with SIGKILL shows that the kill arrived.
// Between them, the event tests send payloads to a recording sink and to one that throws.
std::unique_ptr<platform::Child> sleeper() {
  platform::Command c;
  c.program = "/bin/sleep";
  c.args = {"1000"};
  auto child = platform::spawn(c);
  // ASSERT cannot be used in a function that returns a value, so a failed start is recorded here
  // and the caller gets null.
  EXPECT_TRUE(child) << child.error().text;
  return child ? std::move(*child) : nullptr;
}

// Works on a copy of the fixture's environment and points the vault root variable at the fixture's
// folder, so the state is built on the test's own vault.
std::shared_ptr<AppState> test_state(const test::StateFixture& f) {
  AppEnvironment env = f.env;
  env.variables[kVaultRootVar] = f.root.string();
  return build_app_state(env);
}

// Follows one job from start to reaping while another thread cancels it. The grandchild matters
// because killing just the direct child would leave it running.
TEST(JobRegistry, CancelKillsTheRunningChildAndItsGrandchild) {
  test::StateFixture f;
  auto state = test_state(f);
  auto job = register_job(*state, "anm_0123456789");

  // The runner: start, store, check the flag, read the output while stored.
  platform::Command cmd = platform::build_sidecar_command("/usr/bin/python3");
  // The script prints the grandchild's pid and then blocks. Python buffers output to a pipe, so
  // without flush=True the pid would stay unsent and next_line would wait for the sleep to end.
  cmd.args = {"-c",
              "import subprocess\n"
              "p = subprocess.Popen(['/bin/sleep', '1000'])\n"
              "print(p.pid, flush=True)\n"
              "p.wait()\n"};
  auto started = platform::spawn(cmd);
  ASSERT_TRUE(started) << started.error().text;
  // Both streams are taken before the child moves into the slot; afterwards the pointer in started
  // is null. Reading then goes on without touching the slot, which leaves the child there for a
  // cancel to find.
  platform::LineReader out((*started)->take_stdout());
  platform::OutputCollector err((*started)->take_stderr());
  set_job_child(*job, std::move(*started));
  // The flag is read after the child is stored. A cancel that came earlier would have found an
  // empty slot and left nothing but the flag.
  ASSERT_FALSE(job->cancelled());
  auto first = out.next_line();
  // Two layers: the outer result says whether the read worked, the inner optional is empty at the
  // end of output.
  ASSERT_TRUE(first && *first);
  const pid_t grandchild = std::stoi(**first);

  // The cancel command, on another thread.
  bool found = false;
  std::thread cancel([&] { found = cancel_job(*state, "anm_0123456789"); });
  // Joining first makes it safe to read found, which the other thread writes.
  cancel.join();
  EXPECT_TRUE(found);
  EXPECT_TRUE(job->cancelled());
  EXPECT_TRUE(job_has_child(*job)) << "the child stays in the slot";

  // Its output ends; the runner takes it to wait and sees the cancel.
  auto end = out.next_line();
  // The grandchild inherited the same stdout, so the pipe ends only when both processes have
  // closed it. Reaching the end here already shows that neither holds it open.
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  // Empties the slot and hands ownership to the caller, who must then wait for the child.
  auto child = take_job_child(*job);
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(job_has_child(*job));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(process_gone(grandchild));

  // Cancelling again (finished job, empty slot) is found and harmless.
  EXPECT_TRUE(cancel_job(*state, "anm_0123456789"));
}

TEST(JobRegistry, UnknownIdsAndTwoCancelsOfARunningJob) {
  JobRegistry jobs;
  // Cancelling an unknown id reports false and must not create an entry, hence the size check.
  EXPECT_FALSE(jobs.cancel_job("job_missing"));
  EXPECT_EQ(jobs.size(), 0u);

  auto job = jobs.register_job("job_a");
  set_job_child(*job, sleeper());
  EXPECT_TRUE(jobs.cancel_job("job_a"));
  EXPECT_TRUE(jobs.cancel_job("job_a"));  // the group may be dead already
  auto child = take_job_child(*job);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(JobRegistry, CancelBeforeTheChildIsStoredIsCaughtByTheRunner) {
  JobRegistry jobs;
  auto job = jobs.register_job("job_race");
  auto child = sleeper();  // started ...
  EXPECT_TRUE(jobs.cancel_job("job_race"));  // ... cancelled before it is stored
  // Read before the move, which leaves child null.
  const pid_t pid = child->pid();
  set_job_child(*job, std::move(child));
  // The earlier cancel found no child to kill and just set the flag. Without this second look the
  // wait below would last the full 1000 seconds.
  if (job->cancelled()) kill_job(*job);
  auto taken = take_job_child(*job);
  ASSERT_TRUE(taken);
  auto status = taken->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(process_gone(pid));
}

// Registering an id again replaces the entry, while the first job object lives on through its own
// pointer. Cancelling goes by id and so reaches the newer job; removal also compares the job
// object, so an old runner cannot drop its successor's entry.
TEST(JobRegistry, SameIdTwiceCancelReachesOnlyTheSecond) {
  JobRegistry jobs;
  auto first = jobs.register_job("job_same");
  auto second = jobs.register_job("job_same");
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs.cancel_job("job_same"));
  EXPECT_FALSE(first->cancelled());
  EXPECT_TRUE(second->cancelled());
  // The first job's runner ending does not remove the second's entry.
  EXPECT_FALSE(jobs.remove_job("job_same", *first));
  EXPECT_EQ(jobs.find("job_same"), second);
  EXPECT_TRUE(jobs.remove_job("job_same", *second));
  EXPECT_FALSE(jobs.cancel_job("job_same"));
}

TEST(JobRegistry, StoringASecondChildReleasesTheFirstWithoutKillingIt) {
  JobRegistry jobs;
  auto job = jobs.register_job("job_two");
  auto a = sleeper();
  const pid_t first_pid = a->pid();
  set_job_child(*job, std::move(a));
  set_job_child(*job, sleeper());
  // Signal 0 delivers nothing; kill just reports whether the process exists.
  EXPECT_EQ(::kill(first_pid, 0), 0) << "released, still running";
  kill_job(*job);  // reaches only the stored child
  auto second = take_job_child(*job);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->wait());
  // Checked again after kill_job and the wait for the second child, to show that the kill did not
  // reach the released one.
  EXPECT_EQ(::kill(first_pid, 0), 0);
  ::kill(first_pid, SIGKILL);  // the test's own clean-up; the reaper collects it
  EXPECT_TRUE(process_gone(first_pid));
}

TEST(JobEvents, PayloadsReachTheSinkInTheirKeyOrder) {
  test::StateFixture f;
  auto state = test_state(f);
  auto sink = std::make_shared<RecordingEventSink>();
  state->set_event_sink(sink);

  // One context serves several events. The fields are job id, item id, item index 0 of 3, case id
  // and file name, and only the index changes for the second item.
  ImportProgressContext ctx{"job_1", "item_0_abcdef", 0, 3, "case_1", "合同.pdf"};
  emit_import_progress(*state, ctx, {.stage = "transcribing", .event = "page_done", .page = 2,
                                     .total = 10, .total_tokens = 300, .message = "第 2 / 10 页完成"});
  ctx.item_index = 1;
  emit_import_progress(*state, ctx, {.stage = "starting", .event = "init", .message = ""});
  // The emitter keeps job, case and action; each call adds stage, done, total, tokens and message.
  // The call with 3, 9, 120 therefore gives done 3 and total_tokens 120.
  AnalysisEventEmitter analysis(*state, "anm_1", "case_1", "extract_rules");
  analysis("running", std::nullopt, std::nullopt, std::nullopt, "正在执行本地离线规则主体与公章校准…");
  analysis("running", 3, 9, 120, "");
  emit_chat_error(*state, "chat_1", "case_1", "");

  auto events = sink->events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].name, kImportProgressEvent);
  // Compares the serialised text because that also fixes the key order. elapsed_ms was not set and
  // must appear as null rather than be left out.
  EXPECT_EQ(dump_compact(events[0].payload),
            R"({"job_id":"job_1","item_id":"item_0_abcdef","item_index":0,"item_total":3,)"
            R"("case_id":"case_1","file_name":"合同.pdf","stage":"transcribing","event":"page_done",)"
            R"("page":2,"total":10,"elapsed_ms":null,"total_tokens":300,"message":"第 2 / 10 页完成"})");
  EXPECT_EQ(events[1].payload["item_index"], 1);
  EXPECT_TRUE(events[1].payload["page"].is_null());
  EXPECT_TRUE(events[1].payload["total_tokens"].is_null());

  EXPECT_EQ(events[2].name, kAnalysisEvent);
  EXPECT_EQ(dump_compact(events[2].payload),
            R"({"job_id":"anm_1","case_id":"case_1","action":"extract_rules","stage":"running",)"
            R"("message":"正在执行本地离线规则主体与公章校准…","done":null,"total":null,"total_tokens":null})");
  EXPECT_EQ(events[3].payload["done"], 3);
  EXPECT_EQ(events[3].payload["total_tokens"], 120);

  EXPECT_EQ(events[4].name, kChatEvent);
  // An error event still carries all the chat keys, null where unused. The empty message stays an
  // empty string and does not turn into null.
  EXPECT_EQ(dump_compact(events[4].payload),
            R"({"job_id":"chat_1","case_id":"case_1","event":"error","content":null,"reasoning":null,)"
            R"("round":null,"tool":null,"args":null,"summary":null,"citations":null,"tool_traces":null,)"
            R"("total_tokens":null,"cached_tokens":null,"elapsed_ms":null,"message":"",)"
            R"("deliverable_kind":null,"skill_title":null})");
}

// A page host whose delivery fails (a closed window, a full queue that
// throws) must not end the runner that reports.
class ThrowingSink final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override { throw std::runtime_error("window gone"); }
};

// The sink throws on each emit, so a call that returns normally shows that the emitter caught the
// exception itself.
TEST(JobEvents, AFailingSinkIsIgnored) {
  test::StateFixture f;
  auto state = test_state(f);
  state->set_event_sink(std::make_shared<ThrowingSink>());
  EXPECT_NO_THROW(emit_chat_error(*state, "chat_1", "case_1", "失败"));
  EXPECT_NO_THROW(AnalysisEventEmitter(*state, "anm_1", "case_1", "extract")("running", 1, 2, 3, ""));
  EXPECT_NO_THROW(emit_import_progress(*state, {"job_1", "item_0", 0, 1, "case_1", "a.pdf"},
                                       {.stage = "starting", .event = "init", .message = ""}));
}

}  // namespace
}  // namespace km::state

namespace km::state {
namespace {

// The script travels as an argument, which leaves stdin free for the job's document.
platform::Command python_job(std::string script) {
  platform::Command c = platform::build_sidecar_command("/usr/bin/python3");
  c.args = {"-c", std::move(script)};
  return c;
}

// The padding makes the document over 3 MiB, more than a pipe holds by default, so writing it
// depends on the child reading. json.load returns only at the end of input, so the child gets any
// further only once its stdin has been closed.
TEST(RunJobChild, FeedsTheDocumentAndHandsOverEachLine) {
  JobRegistry jobs;
  auto job = jobs.register_job("job_lines");
  std::vector<std::string> lines;
  auto out = run_job_child(*job,
                           python_job("import sys, json\n"
                                      "doc = json.load(sys.stdin)\n"
                                      "for i in range(doc['n']): print(json.dumps({'event': 'page_done', 'page': i}))\n"
                                      "sys.stderr.write('警告')\n"),
                           std::string(R"({"n": 3, "pad": ")") + std::string(3 << 20, 'x') + "\"}",
                           [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(out->status.success()) << out->stderr_text;
  EXPECT_FALSE(out->cancelled);
  EXPECT_EQ(out->stderr_text, "警告");
  ASSERT_EQ(lines.size(), 3u);
  // n is 3, so the pages are 0, 1 and 2. The line arrives without its newline.
  EXPECT_EQ(lines[2], R"({"event": "page_done", "page": 2})");
  EXPECT_FALSE(job_has_child(*job));
}

TEST(RunJobChild, CancelFromAnotherThreadEndsAStreamingChild) {
  JobRegistry jobs;
  auto job = jobs.register_job("job_forever");
  // Atomic because the line callback raises it while the cancelling thread polls it.
  std::atomic<int> seen{0};
  std::thread canceller([&] {
    // Two lines prove that the child is running and being read, so this cancel hits a streaming
    // child and not the gap before it is stored.
    EXPECT_TRUE(km::test::wait_until([&] { return seen.load() >= 2; }));
    EXPECT_TRUE(jobs.cancel_job("job_forever"));
  });
  auto out = run_job_child(*job,
                           python_job("import time\n"
                                      "while True: print('tick', flush=True); time.sleep(0.02)\n"),
                           std::nullopt, [&](std::string_view) { ++seen; });
  // Must come before the ASSERT: returning from the test with a joinable thread would end the
  // whole program.
  canceller.join();
  ASSERT_TRUE(out) << out.error().text;
  // A cancelled run is a normal result with this flag set, not an error.
  EXPECT_TRUE(out->cancelled);
  EXPECT_EQ(out->status.signal, SIGKILL);
}

TEST(RunJobChild, AlreadyCancelledJobKillsItsChildAtOnce) {
  JobRegistry jobs;
  auto job = jobs.register_job("job_early");
  // No child exists yet, so this just marks the job. run_job_child still starts the process, sees
  // the mark and kills it, instead of waiting 1000 seconds.
  kill_job(*job);
  int lines = 0;
  auto out = run_job_child(*job, python_job("import time; time.sleep(1000)"), std::string("{}"),
                           [&](std::string_view) { ++lines; });
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(out->cancelled);
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_EQ(lines, 0);

  platform::Command missing;
  missing.program = "/nonexistent/python";
  // The job is still marked cancelled, yet a program that cannot start is reported as an error,
  // not as a cancelled run.
  auto failed = run_job_child(*job, missing, std::nullopt, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace km::state
