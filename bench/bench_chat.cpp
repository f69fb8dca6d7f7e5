// The case chat's back-end costs: one agent line turned into its
// "chat-event" and emitted (target: at most 20 µs a line), beside parsing
// the line alone (the floor); and the time from handing a run to the runner
// to its first event with the real agent against an instant fake model,
// beside the bare start of the interpreter with the agent's imports (the floor).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "figures.h"
#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "lib/assistants/chat_requests.h"
#include "lib/assistants/chat_runner.h"
#include "lib/assistants/chat_service.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "state/job_events.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;

// Emission may happen on another thread than the benchmark's, so the mutex guards both totals; a
// waiter passes it to `cv` and tests `count` under it.
class CountingSink final : public km::EventSink {
 public:
  void emit(std::string_view, const km::OrderedJson& payload) override {
    std::lock_guard lock(mu);
    // Raised under the mutex, so a waiter cannot miss the wake-up between testing the count and
    // falling asleep.
    ++count;
    bytes += payload.size();
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Never set back to zero: a waiter remembers an earlier reading and waits for a larger one.
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// The raw string pieces join into one line with no line break. The backslashes stay in the text,
// so "args" is a JSON string that itself holds JSON.
const std::string kDoneLine =
    R"({"event":"done","content":"根据《借款合同》第2页，借款金额为10万元。","reasoning":null,)"
    R"("citations":[{"doc_id":"d1","doc_title":"借款合同","page_no":2,"label":"已阅读"},)"
    R"({"doc_id":"d1","doc_title":"借款合同","page_no":3,"label":"检索命中"}],)"
    R"("tool_traces":[{"round":1,"tool":"search_case","args":"{\"query\": \"借款\"}","summary":"3 处命中"}],)"
    R"("usage":{"total_tokens":1200,"cached_tokens":300},"elapsed_ms":1834})";
const std::string kDeltaLine = R"({"event":"delta","content":"借款金额为"})";

// The state and the sink are built once outside the loop, so the timing covers just the parse and
// the emit.
void BM_ChatLineToEvent(benchmark::State& bench, const std::string& line) {
  auto state = std::make_shared<km::state::AppState>();
  auto sink = std::make_shared<CountingSink>();
  state->set_event_sink(sink);
  for (auto _ : bench) {
    auto payload = km::lib::parse_chat_line("chat_0123456789", "case_bench", line);
    // A failed parse has to leave the loop at once after SkipWithError, or the emit below would
    // dereference an empty result.
    if (!payload) {
      bench.SkipWithError("the line did not parse");
      return;
    }
    km::state::emit_chat_event(*state, *payload);
  }
  bench.SetItemsProcessed(bench.iterations());
}
// The capture name becomes the suffix, as in "BM_ChatLineToEvent/delta". main() looks the results
// up by these strings, so a rename here needs one there.
BENCHMARK_CAPTURE(BM_ChatLineToEvent, delta, kDeltaLine);
BENCHMARK_CAPTURE(BM_ChatLineToEvent, done, kDoneLine);

void BM_ChatLineParseOnlyFloor(benchmark::State& bench, const std::string& line) {
  for (auto _ : bench) {
    auto value = km::parse_json(line);
    // Without this the compiler could drop the unused value and part of the parse with it.
    benchmark::DoNotOptimize(value);
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK_CAPTURE(BM_ChatLineParseOnlyFloor, delta, kDeltaLine);
BENCHMARK_CAPTURE(BM_ChatLineParseOnlyFloor, done, kDoneLine);

// A vault with the agent's scripts and a one-page case, and the fake model
// started once for the whole program.
struct ChatRig {
  // The process id keeps the folders of two benchmark runs at the same time apart.
  fs::path root = fs::temp_directory_path() / ("km-bench-chat-" + std::to_string(::getpid()));
  fs::path vault = root / "vault";
  fs::path db = vault / "out" / "vault" / "kestrelmound.db";
  std::unique_ptr<km::platform::Child> model;
  std::string base_url;
  // Empty means the rig is ready. The constructor returns early on a failure instead of throwing,
  // so the destructor still runs and clears the folder.
  std::string error;

  ChatRig() {
    // Found at run time: the compiler cache writes this file's own path
    // relative to the source tree, so __FILE__ names no folder from here.
    const fs::path source = KM_SOURCE_ROOT;
    std::error_code ec;
    // The database folder lies inside the vault, so this also creates the vault folder that the
    // copy below needs as its parent.
    fs::create_directories(db.parent_path(), ec);
    fs::copy(source / "resources" / "runtime" / "core", vault / "core", fs::copy_options::recursive, ec);
    if (ec) {
      error = ec.message();
      return;
    }
    if (auto init = km::db::ensure_db_initialized(db, vault); !init) {
      error = init.error().text;
      return;
    }
    auto c = km::db::open_db(db);
    // Parents go in before the rows that carry their ids: case, document, page, block. The level
    // 'local_only' is the one the benchmark later passes to the config document.
    if (!c || !c->exec("INSERT INTO cases (id, name, security_level) VALUES ('c1', '甲案', 'local_only');"
                       "INSERT INTO documents (id, case_id, doc_title) VALUES ('d1', 'c1', '借款合同');"
                       "INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p1', 'c1', 'd1', 1);"
                       "INSERT INTO blocks (id, case_id, doc_id, page_id, content_text) "
                       "VALUES ('b1', 'c1', 'd1', 'p1', '借款合同约定借款10万元');")) {
      error = "case fixture";
      return;
    }
    km::platform::Command fake = km::platform::build_sidecar_command("/usr/bin/python3");
    // A query with no hit: the fake answers at once in its first round.
    fake.args = {(source / "tests" / "test_support" / "fake_chat_model.py").string(), "无此词语", "json"};
    fake.stdin_mode = km::platform::Stdio::kPipe;
    // The fake reports its port through this pipe, so it must be set before the spawn.
    fake.stdout_mode = km::platform::Stdio::kPipe;
    auto started = km::platform::spawn(fake);
    if (!started) {
      error = started.error().text;
      return;
    }
    model = std::move(*started);
    km::platform::LineReader lines(model->take_stdout());
    auto port = lines.next_line();
    if (!port || !*port) {
      error = "the fake model printed no port";
      return;
    }
    base_url = "http://127.0.0.1:" + **port + "/v1";
  }
  // The kill comes before the wait, which would otherwise last as long as the fake keeps serving.
  // `model` is null when the setup stopped before the spawn.
  ~ChatRig() {
    if (model) {
      model->kill();
      (void)model->wait();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call, so a run that filters out the agent benchmark neither copies the
// scripts nor starts the fake; destroyed at normal program exit.
ChatRig& rig() {
  static ChatRig r;
  return r;
}

void BM_ChatCommandToFirstEvent(benchmark::State& bench) {
  ChatRig& r = rig();
  if (!r.error.empty()) {
    bench.SkipWithError(r.error.c_str());
    return;
  }
  auto state = std::make_shared<km::state::AppState>();
  state->vault_root = r.vault;
  state->python_path = "/usr/bin/python3";
  auto sink = std::make_shared<CountingSink>();
  state->set_event_sink(sink);
  km::lib::StartChatRequest req;
  req.case_id = "c1";
  req.messages = {{"user", "借款金额？"}};
  km::state::ComputeRoute route;
  route.base_url = r.base_url;
  route.model = "m";
  route.provider = "openai";
  // Built once outside the timing; each iteration gets its own copy, because the run is moved into
  // the runner.
  const std::string doc = km::lib::chat_config_document(req, r.db.string(), "local_only", {}, route);
  for (auto _ : bench) {
    std::uint64_t before = 0;
    {
      std::lock_guard lock(sink->mu);
      // Read before the run starts. An event that arrives before the wait below then already
      // satisfies the condition, which is tested before any sleep.
      before = sink->count;
    }
    km::lib::ChatRun run;
    run.case_id = "c1";
    run.python_path = state->python_path;
    run.vault_root = state->vault_root;
    run.config_document = doc;
    auto id = km::lib::start_chat_job(state, std::move(run));
    if (!id) {
      bench.SkipWithError(id.error().text.c_str());
      return;
    }
    std::unique_lock lock(sink->mu);
    // The result is that of the condition, so false means that the count had still not grown when
    // the time ran out.
    if (!sink->cv.wait_for(lock, std::chrono::seconds(30), [&] { return sink->count > before; })) {
      bench.SkipWithError("no event within 30 s");
      return;
    }
    // The run goes on emitting after its first event, and emit() needs this mutex. Holding it
    // through the loop below would block those events, and the job might never end.
    lock.unlock();
    bench.PauseTiming();
    // The run ends (its "done") before the next one starts.
    while (state->jobs.size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bench.ResumeTiming();
  }
}
// Real time, because the work happens in other threads and processes while this thread sleeps. The
// count is fixed at 20, since each iteration starts an interpreter.
BENCHMARK(BM_ChatCommandToFirstEvent)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_BarePythonWithAgentImportsFloor(benchmark::State& bench) {
  km::platform::Command c = km::platform::build_sidecar_command("/usr/bin/python3");
  c.args = {"-c", "import json, sqlite3, urllib.request, http.client, ssl; print('{}', flush=True)"};
  for (auto _ : bench) {
    // Returns after the interpreter has exited, so this floor includes its shutdown as well as the
    // imports.
    auto ran = km::platform::run(c);
    if (!ran) {
      bench.SkipWithError(ran.error().text.c_str());
      return;
    }
  }
}
BENCHMARK(BM_BarePythonWithAgentImportsFloor)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    for (const char* line : {"delta", "done"}) {
      report_measured(
          {.figure = std::string("bench_chat: agent ") + line + " line to its chat-event beside parsing it alone",
           .unit = "us",
           .target_value = 20.0},
          m.us(std::string("BM_ChatLineToEvent/") + line), m.us(std::string("BM_ChatLineParseOnlyFloor/") + line));
    }
    // No target is given here: the two times are just reported side by side.
    report_measured(
        {.figure = "bench_chat: chat run to its first event beside the bare interpreter with the agent's imports",
         .unit = "ms"},
        m.ms("BM_ChatCommandToFirstEvent"), m.ms("BM_BarePythonWithAgentImportsFloor"));
  });
}
