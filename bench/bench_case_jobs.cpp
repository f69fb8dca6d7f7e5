// The back end's share of the case jobs: an analysis progress line read,
// parsed and emitted as an "analysis-event" (target: at least 50,000 lines a
// second), and the run-to-completion frame around a trivial child beside the
// same child run bare (target: at most 5 ms of frame per job).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "figures.h"
#include "platform/process.h"
#include "sidecar/case_analysis.h"
#include "sidecar/core_cli.h"
#include "state/app_state.h"
#include "state/job_events.h"

namespace {

// Keeps no payload, so the sink adds little to the measured cost of an event. Relaxed increments
// are enough because the counters are plain totals that order no other data.
class CountingSink final : public km::EventSink {
 public:
  void emit(std::string_view, const km::OrderedJson& payload) override {
    count.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> bytes{0};
};

// State, sink and emitter are built once outside the loop, so an iteration pays only for parsing
// one line and emitting its event.
void BM_AnalysisLineParseAndEmit(benchmark::State& bench) {
  auto state = std::make_shared<km::state::AppState>();
  auto sink = std::make_shared<CountingSink>();
  state->set_event_sink(sink);
  const km::state::AnalysisEventEmitter emit(*state, "anm_0123456789", "case_bench", "full_ai_audit");
  // The nested "extra" value is never passed to emit, but the parser still has to get past it.
  const std::string line =
      R"({"message":"模型排查：已完成 3/10 段","done":3,"total":10,"total_tokens":1200,"extra":{"k":[1,2,3]}})";
  for (auto _ : bench) {
    auto parsed = km::sidecar::parse_analysis_line(line);
    if (!parsed) {
      bench.SkipWithError("the line did not parse");
      return;
    }
    emit("running", parsed->done, parsed->total, parsed->total_tokens, parsed->message);
  }
  // kIsRate divides the iteration count by the measured time: 100,000 lines in 2 s show as 50,000,
  // which is 20 µs a line.
  bench.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalysisLineParseAndEmit);

// Shared by both child benchmarks so that their difference is the frame alone. The echoed argument
// is a JSON object, giving the frame's parse step valid output.
km::platform::Command trivial_child() {
  km::platform::Command cmd;
  cmd.program = "/bin/echo";
  cmd.args = {R"({"ok":true})"};
  return cmd;
}

void BM_TrivialChildBare(benchmark::State& bench) {
  for (auto _ : bench) {
    auto out = km::platform::run(trivial_child());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TrivialChildBare)->Unit(benchmark::kMillisecond);

void BM_TrivialChildThroughTheFrame(benchmark::State& bench) {
  constexpr km::sidecar::JobTexts texts{.start = "启动失败: {}", .failure = "失败: {}", .parse = "解析失败: {} ({})"};
  km::Json doc = km::Json::object();
  // Only the framed run gets this document, so whatever handling it costs counts as frame time;
  // echo itself never reads stdin.
  doc["content_markdown"] = std::string(4096, 'x');
  for (auto _ : bench) {
    auto out = km::sidecar::run_core_cli_json(trivial_child(), texts, {.stdin_document = doc});
    if (!out) {
      bench.SkipWithError(out.error().text.c_str());
      return;
    }
  }
}
BENCHMARK(BM_TrivialChildThroughTheFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Results are looked up by benchmark name as a string, so renaming a function above means
  // changing it here too.
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    // At least 50,000 lines a second: at most 20 µs a line.
    report_measured(
        {.figure = "bench_case_jobs: analysis progress line parsed and emitted", .unit = "us", .target_value = 20.0},
        m.us("BM_AnalysisLineParseAndEmit"));
    // The target bounds the difference, not the ratio: 6 ms framed against 2 ms bare is an excess
    // of 4 ms, within 5.
    report_measured({.figure = "bench_case_jobs: trivial child through the job frame beside the same child bare",
                     .unit = "ms",
                     .target_excess = 5.0},
                    m.ms("BM_TrivialChildThroughTheFrame"), m.ms("BM_TrivialChildBare"));
  });
}
