// The local OCR engine on 36 generated pages of Chinese legal text (clean,
// blurred, noisy, 1-3 degrees askew, turned 90 and 180 degrees, a table, a
// red seal over the text, a receipt photo): character error rate of the
// product's import, of the same import reading with tesseract (models
// missing), of bare tesseract and of the bare engine on the same images in
// one run; pages per second of the import beside those, the bare runs with
// the same number of processes; region OCR of a 20 % crop with the
// worker warm beside the bare engine on that crop. The page work is
// bench/local_ocr_bench.py's; this program runs it and reports its figures.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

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
    // The floors: CER <= 2 % on clean pages, <= 1/3 of tesseract's on noisy
    // ones, turned pages as well as upright ones, the import at least bare
    // tesseract's pace and 0.8x the bare engine's, region OCR <= 1.2x bare.
    state.counters["noisy_vs_tesseract"] =
        figures["cer_noisy_product"].get<double>() / std::max(1e-9, figures["cer_noisy_tesseract"].get<double>());
    state.counters["import_vs_bare_engine"] =
        figures["pages_per_s_product"].get<double>() / figures["pages_per_s_bare"].get<double>();
    state.counters["import_vs_tesseract_import"] =
        figures["pages_per_s_product"].get<double>() / figures["pages_per_s_tesseract_import"].get<double>();
    state.counters["region_vs_bare"] = figures["region_s"].get<double>() / figures["region_bare_s"].get<double>();
    std::cerr << figures.dump(1) << "\n";
  }
}
BENCHMARK(BM_LocalOcr)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
