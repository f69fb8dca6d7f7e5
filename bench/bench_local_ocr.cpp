// The local OCR engine on 48 generated pages of Chinese legal text (clean,
// blurred, noisy, 1-3 degrees askew, turned 90 and 180 degrees, a table, a
// red seal over the text, a receipt photo, small print of 16 and 20 px at
// 300 dpi and 7 pt at 200 dpi, the last also beside the bare engine with
// its detector at 1920 px): character error rate of the
// product's import, of the same import reading with tesseract (models
// missing), of bare tesseract and of the bare engine on the same images in
// one run; pages per second of the import beside those, the bare runs with
// the same number of processes, each reader in turn and twice over (ratios
// of interleaved runs survive the machine's load); region OCR of a 20 %
// crop with the worker warm beside the bare engine on that crop. The page work is
// bench/local_ocr_bench.py's; this program runs it and reports its figures.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "figures.h"
#include "platform/process.h"
#include "test_support/runtime_core.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Pages read at once, as the import's default `workers` setting.
constexpr int kWorkers = 5;

void BM_LocalOcr(benchmark::State& state) {
  for (auto _ : state) {
    km::test::TempDir work;
    const fs::path root(KM_SOURCE_ROOT);
    km::platform::Command cmd = km::platform::build_sidecar_command(km::test::runtime_python());
    cmd.args = {(root / "bench" / "local_ocr_bench.py").string(), "--runtime", (root / "resources" / "runtime").string(),
                "--work", work.path().string(), "--workers", std::to_string(kWorkers)};
    auto out = km::platform::run(cmd, {});
    if (!out || !out->status.success()) {
      state.SkipWithError(out ? out->stderr_text.c_str() : out.error().text.c_str());
      return;
    }
    const auto figures = nlohmann::json::parse(out->stdout_text, nullptr, false);
    if (!figures.is_object() || figures.contains("error")) {
      state.SkipWithError(out->stdout_text.c_str());
      return;
    }
    for (const auto& [key, value] : figures.items()) {
      if (value.is_number()) state.counters[key] = value.get<double>();
    }
    const auto f = [&](const char* key) { return figures[key].get<double>(); };
    // Pages per second as seconds per page, so each figure reads "at most
    // its floor times the target": the import at least bare tesseract's
    // import pace (1x) and 0.8x the bare engine's (1.25x its seconds).
    const double page_s = 1.0 / f("pages_per_s_product");
    using km::bench::report_figure;
    report_figure({.figure = "bench_local_ocr: CER of clean pages", .unit = "%",
                   .product = 100 * f("cer_clean_product"), .target_value = 2.0});
    report_figure({.figure = "bench_local_ocr: CER of noisy pages beside bare tesseract's", .unit = "%",
                   .product = 100 * f("cer_noisy_product"), .floor = 100 * f("cer_noisy_tesseract"),
                   .target_ratio = 1.0 / 3});
    report_figure({.figure = "bench_local_ocr: CER of small print (16-20 px high)", .unit = "%",
                   .product = 100 * f("cer_small_product"), .target_value = 2.0});
    report_figure({.figure = "bench_local_ocr: CER of turned pages beside the same pages upright", .unit = "%",
                   .product = 100 * f("cer_turned_product"), .floor = 100 * f("cer_upright_product"),
                   .target_ratio = 1.0});
    report_figure({.figure = "bench_local_ocr: import seconds per scanned page beside the tesseract import",
                   .unit = "s", .product = page_s, .floor = 1.0 / f("pages_per_s_tesseract_import"),
                   .target_ratio = 1.0});
    report_figure({.figure = "bench_local_ocr: import seconds per scanned page beside the bare engine",
                   .unit = "s", .product = page_s, .floor = 1.0 / f("pages_per_s_bare"), .target_ratio = 1.25});
    report_figure({.figure = "bench_local_ocr: region OCR of a 20 % crop, worker warm, beside the bare engine",
                   .unit = "s", .product = f("region_s"), .floor = f("region_bare_s"), .target_ratio = 1.2});
    std::cerr << figures.dump(1) << "\n";
  }
}
BENCHMARK(BM_LocalOcr)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
