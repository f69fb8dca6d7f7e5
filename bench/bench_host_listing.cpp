// The folder listing behind the browser host's in-page dialogs on a folder
// of 20,000 files (target: the first page of 200 within 200 ms), beside its
// bare floor in the same run: one readdir pass over the same folder that
// keeps the names and nothing else. Also a page deep inside the folder and a
// completion by a name's start, which read the whole folder as well.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "figures.h"
#include "platform/folder_listing.h"

namespace {

namespace fs = std::filesystem;

const fs::path& big_folder() {
  static const fs::path folder = [] {
    const fs::path f = fs::temp_directory_path() / "km-bench-listing-20000";
    if (!fs::exists(f / "f19999.pdf")) {
      fs::create_directories(f);
      for (int i = 0; i < 20000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.pdf", i);
        std::ofstream(f / name) << "x";
      }
    }
    return f;
  }();
  return folder;
}

void BM_FloorReaddir(benchmark::State& state) {
  const auto& f = big_folder();
  for (auto _ : state) {
    std::vector<std::string> names;
    DIR* d = ::opendir(f.c_str());
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    benchmark::DoNotOptimize(names.data());
  }
}

void run(benchmark::State& state, km::platform::ListRequest req) {
  req.folder = big_folder();
  for (auto _ : state) {
    auto page = km::platform::list_folder(req);
    if (!page || page->total != (req.prefix.empty() ? 20000u : 10000u)) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(page);
  }
}

void BM_FirstPage(benchmark::State& state) { run(state, {.include_files = true, .limit = 200}); }
void BM_DeepPage(benchmark::State& state) { run(state, {.include_files = true, .offset = 19000, .limit = 200}); }
void BM_Completion(benchmark::State& state) { run(state, {.include_files = true, .prefix = "f1", .limit = 12}); }

BENCHMARK(BM_FloorReaddir)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Completion)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    report_measured({.figure = "bench_host_listing: first page of 200 of 20,000 files beside one readdir pass",
                     .unit = "ms",
                     .target_value = 200.0},
                    m.ms("BM_FirstPage"), m.ms("BM_FloorReaddir"));
    report_measured(
        {.figure = "bench_host_listing: page at 19,000 of 20,000 files beside one readdir pass", .unit = "ms"},
        m.ms("BM_DeepPage"), m.ms("BM_FloorReaddir"));
    report_measured(
        {.figure = "bench_host_listing: completion by a name's start beside one readdir pass", .unit = "ms"},
        m.ms("BM_Completion"), m.ms("BM_FloorReaddir"));
  });
}
