// The back end's cost per engine line: a fake engine prints 20,000 progress
// lines as fast as Python can, and each goes through the job child's line
// reader, the line rules and an "import-progress" emission into a counting
// sink. Beside it the same engine with its output only collected (the floor
// of the pipe and the interpreter), and the line rules alone.
// `us_per_line` is the handling above the floor (target: at most 20 µs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "figures.h"
#include "platform/process.h"
#include "sidecar/import/engine_events.h"
#include "state/app_state.h"
#include "state/job_events.h"
#include "state/job_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLines = 20'000;

// Counts events and looks at each payload, as a page host would before it
// sends it on.
class CountingSink final : public km::EventSink {
 public:
  void emit(std::string_view, const km::OrderedJson& payload) override {
    count.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> bytes{0};
};

km::platform::Command fake_engine() {
  km::platform::Command cmd = km::platform::build_sidecar_command("/usr/bin/python3");
  cmd.args = {"-c",
              "import sys\n"
              "n = int(sys.argv[1])\n"
              "w = sys.stdout.write\n"
              "for i in range(1, n + 1):\n"
              "    w('{\"event\":\"page_done\",\"page\":%d,\"total\":%d,\"elapsed_ms\":1234,\"total_tokens\":10}\\n'"
              " % (i, n))\n",
              std::to_string(kLines)};
  return cmd;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The engine with its output collected and nothing done with it.
double floor_seconds() {
  const auto t0 = Clock::now();
  auto out = km::platform::run(fake_engine());
  const double s = seconds_since(t0);
  if (!out || !out->status.success()) return -1;
  return s;
}

void BM_EngineStreamThroughTheBackEnd(benchmark::State& bench) {
  auto state = std::make_shared<km::state::AppState>();
  auto sink = std::make_shared<CountingSink>();
  state->set_event_sink(sink);
  const km::state::ImportProgressContext ctx{"job_bench", "item_0_bench", 0, 1, "case_bench", "合同.pdf"};
  double handled = 0;
  double floor = 0;
  for (auto _ : bench) {
    auto job = state->jobs.register_job("job_bench");
    km::sidecar::EngineEventTally tally;
    const auto t0 = Clock::now();
    auto ran = km::state::run_job_child(*job, fake_engine(), std::string("{}"), [&](std::string_view line) {
      km::sidecar::handle_engine_event(*state, line, tally, ctx);
    });
    handled += seconds_since(t0);
    if (!ran || tally.last_total != static_cast<std::uint64_t>(kLines)) {
      bench.SkipWithError("the fake engine did not run through");
      return;
    }
    bench.PauseTiming();
    floor += floor_seconds();
    bench.ResumeTiming();
  }
  const double runs = static_cast<double>(bench.iterations());
  bench.SetItemsProcessed(bench.iterations() * kLines);
  bench.counters["us_per_line_total"] = handled / runs / kLines * 1e6;
  bench.counters["us_per_line_floor"] = floor / runs / kLines * 1e6;
  bench.counters["us_per_line"] = (handled - floor) / runs / kLines * 1e6;
  using km::bench::report_figure;
  report_figure({.figure = "bench_import_pipeline: engine line through the back end beside the bare pipe",
                 .unit = "us", .product = handled / runs / kLines * 1e6, .floor = floor / runs / kLines * 1e6});
  report_figure({.figure = "bench_import_pipeline: engine line handling above the bare pipe", .unit = "us",
                 .product = (handled - floor) / runs / kLines * 1e6, .target_value = 20});
}
BENCHMARK(BM_EngineStreamThroughTheBackEnd)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EngineLineRulesAlone(benchmark::State& bench) {
  const std::string line = R"({"event":"page_done","page":17,"total":200,"elapsed_ms":1234,"total_tokens":10})";
  km::sidecar::EngineEventTally tally;
  for (auto _ : bench) {
    auto report = km::sidecar::read_engine_line(line, tally);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_EngineLineRulesAlone);

void BM_EngineLineWithEmission(benchmark::State& bench) {
  auto state = std::make_shared<km::state::AppState>();
  state->set_event_sink(std::make_shared<CountingSink>());
  const km::state::ImportProgressContext ctx{"job_bench", "item_0_bench", 0, 1, "case_bench", "合同.pdf"};
  const std::string line = R"({"event":"page_done","page":17,"total":200,"elapsed_ms":1234,"total_tokens":10})";
  km::sidecar::EngineEventTally tally;
  for (auto _ : bench) km::sidecar::handle_engine_event(*state, line, tally, ctx);
}
BENCHMARK(BM_EngineLineWithEmission);

}  // namespace

BENCHMARK_MAIN();
