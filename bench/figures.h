// The one record of a benchmark figure: the product's measure beside its
// bare floor and its target, appended to the figures file `make bench`
// collects (scripts/run-benchmarks.sh names it in KM_BENCH_FIGURES) and
// printed at the end as one table by scripts/bench_table.py.
//
//   km::bench::report_figure({.figure = "search p95, 150,000 blocks", .unit = "ms",
//                             .product = 412.0, .floor = 300.0, .target_ratio = 1.5});
//
// A program whose product and floor are separate Google Benchmark functions
// runs them through run_and_report instead of BENCHMARK_MAIN and reports its
// figures from what Google Benchmark measured (time per iteration, counters).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace km::bench {

struct Figure {
  std::string figure;  // what is measured, in words (no tabs)
  std::string unit;    // of product and floor: "ms", "s", "MB", "x", …
  double product = 0;
  std::optional<double> floor;         // none: an absolute target only
  std::optional<double> target_ratio;  // product / floor at most this
  std::optional<double> target_value;  // or product at most this, in `unit`
  std::optional<double> target_excess;  // or product - floor at most this, in `unit`
};

// Appends one line to the figures file: figure, unit, product, floor, ratio,
// target and whether it is met, tab-separated. Does nothing when the
// benchmark runs outside `make bench` (no file named).
inline void report_figure(const Figure& f) {
  const char* path = std::getenv("KM_BENCH_FIGURES");
  if (path == nullptr || *path == '\0') return;
  std::FILE* out = std::fopen(path, "a");
  if (out == nullptr) return;
  std::string name = f.figure;
  for (char& c : name) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  const bool has_ratio = f.floor && *f.floor > 0;
  const double ratio = has_ratio ? f.product / *f.floor : 0;
  std::string target = "-";
  std::string met = "-";
  if (f.target_ratio && has_ratio) {
    target = "<= " + std::to_string(*f.target_ratio).substr(0, 4) + "x";
    met = ratio <= *f.target_ratio ? "yes" : "NO";
  } else if (f.target_excess && f.floor) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<= floor + %g %s", *f.target_excess, f.unit.c_str());
    target = buf;
    met = f.product - *f.floor <= *f.target_excess ? "yes" : "NO";
  } else if (f.target_value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<= %g %s", *f.target_value, f.unit.c_str());
    target = buf;
    met = f.product <= *f.target_value ? "yes" : "NO";
  }
  std::fprintf(out, "%s\t%s\t%.4g\t%s\t%s\t%s\t%s\n", name.c_str(), f.unit.c_str(), f.product,
               f.floor ? std::to_string(*f.floor).c_str() : "-",
               has_ratio ? std::to_string(ratio).c_str() : "-", target.c_str(), met.c_str());
  std::fclose(out);
}

// A figure that could not be measured, so the table shows the gap: `what`
// starts with the program's name and a colon, as a figure does.
inline void report_failure(const std::string& what, const std::string& why) {
  const char* path = std::getenv("KM_BENCH_FIGURES");
  if (path == nullptr || *path == '\0') return;
  std::FILE* out = std::fopen(path, "a");
  if (out == nullptr) return;
  std::string text = what + " failed: " + why;
  for (char& c : text) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  std::fprintf(out, "%s\t-\t-\t-\t-\t-\tfailed\n", text.c_str());
  std::fclose(out);
}

// Reports `f` with the product (and floor) measured in this run; nothing when
// one of them was not measured (filtered out, or the benchmark failed: the
// failure has its own line).
inline void report_measured(Figure f, std::optional<double> product) {
  if (!product) return;
  f.product = *product;
  report_figure(f);
}
inline void report_measured(Figure f, std::optional<double> product, std::optional<double> floor) {
  if (!product || !floor) return;
  f.product = *product;
  f.floor = *floor;
  report_figure(f);
}

// What Google Benchmark measured in this run, by function and arguments
// ("BM_ChatLineToEvent/delta", "BM_RegionOcrBare/5": without the
// iterations, min_time and real_time parts of the printed name): the real
// time per iteration and the counters. With repetitions, their mean.
class Measured {
 public:
  struct Run {
    double real_seconds = 0;  // per iteration
    std::map<std::string, double> counters;
  };

  // The real time per iteration in seconds, milliseconds, microseconds.
  std::optional<double> s(const std::string& name) const { return scaled(name, 1.0); }
  std::optional<double> ms(const std::string& name) const { return scaled(name, 1e3); }
  std::optional<double> us(const std::string& name) const { return scaled(name, 1e6); }
  std::optional<double> counter(const std::string& name, const std::string& counter) const {
    const auto run = runs.find(name);
    if (run == runs.end()) return std::nullopt;
    const auto c = run->second.counters.find(counter);
    if (c == run->second.counters.end()) return std::nullopt;
    return c->second;
  }

  std::map<std::string, Run> runs;  // filled by run_and_report

 private:
  std::optional<double> scaled(const std::string& name, double per_second) const {
    const auto run = runs.find(name);
    if (run == runs.end()) return std::nullopt;
    return run->second.real_seconds * per_second;
  }
};

namespace detail {

inline double seconds_per(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return 1e-9;
    case benchmark::kMicrosecond:
      return 1e-6;
    case benchmark::kMillisecond:
      return 1e-3;
    case benchmark::kSecond:
      return 1.0;
  }
  return 1.0;
}

// The console output of BENCHMARK_MAIN, keeping each run's figures, and a
// figure line for each benchmark that failed, so the table shows the gap.
class KeepingReporter final : public benchmark::ConsoleReporter {
 public:
  KeepingReporter(Measured& into, std::string program)
      : benchmark::ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None),
        into_(into),
        program_(std::move(program)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        report_failure(program_ + ": " + run.benchmark_name(), run.error_message);
        continue;
      }
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type != Run::RT_Iteration && !mean) continue;
      // A repeated benchmark's mean comes after its repetitions and wins.
      const std::string name = run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      if (!mean && into_.runs.count(name) && run.repetitions > 1) continue;
      Measured::Run kept;
      kept.real_seconds = run.GetAdjustedRealTime() * seconds_per(run.time_unit);
      for (const auto& [counter, c] : run.counters) kept.counters[counter] = c.value;
      into_.runs[name] = std::move(kept);
    }
  }

 private:
  Measured& into_;
  std::string program_;
};

}  // namespace detail

// BENCHMARK_MAIN, then `report(measured)` to report the program's figures.
inline int run_and_report(int argc, char** argv, const std::function<void(const Measured&)>& report) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string program = argv[0];
  if (const auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  Measured measured;
  detail::KeepingReporter reporter(measured, program);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  report(measured);
  return 0;
}

}  // namespace km::bench
