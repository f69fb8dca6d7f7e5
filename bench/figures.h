// The one record of a benchmark figure: the product's measure beside its
// bare floor and its target, appended to the figures file `make bench`
// collects (scripts/run-benchmarks.sh names it in KM_BENCH_FIGURES) and
// printed at the end as one table by scripts/bench_table.py.
//
//   km::bench::report_figure({.figure = "search p95, 150,000 blocks", .unit = "ms",
//                             .product = 412.0, .floor = 300.0, .target_ratio = 1.5});
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace km::bench {

struct Figure {
  std::string figure;  // what is measured, in words (no tabs)
  std::string unit;    // of product and floor: "ms", "s", "MB", "x", …
  double product = 0;
  std::optional<double> floor;         // none: an absolute target only
  std::optional<double> target_ratio;  // product / floor at most this
  std::optional<double> target_value;  // or product at most this, in `unit`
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
  const std::optional<double> ratio =
      f.floor && *f.floor > 0 ? std::optional<double>(f.product / *f.floor) : std::nullopt;
  std::string target = "-";
  std::string met = "-";
  if (f.target_ratio && ratio) {
    target = "<= " + std::to_string(*f.target_ratio).substr(0, 4) + "x";
    met = *ratio <= *f.target_ratio ? "yes" : "NO";
  } else if (f.target_value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<= %g %s", *f.target_value, f.unit.c_str());
    target = buf;
    met = f.product <= *f.target_value ? "yes" : "NO";
  }
  std::fprintf(out, "%s\t%s\t%.4g\t%s\t%s\t%s\t%s\n", name.c_str(), f.unit.c_str(), f.product,
               f.floor ? std::to_string(*f.floor).c_str() : "-",
               ratio ? std::to_string(*ratio).c_str() : "-", target.c_str(), met.c_str());
  std::fclose(out);
}

}  // namespace km::bench
