// The import scan on a dropped tree of 10,000 files of 1 KiB (each its own
// content) in 400 folders: the scan with every file hashed beside
// `find | xargs sha256sum`, the same scan with the digest memo warm beside a
// bare `find` walk, the case database initialisation each scan runs (empty
// and with 10,000 imported files), the placement of the tree into an empty
// project folder beside `cp -r`, and `core.cli unpack-zip` of the tree's
// deflated archive beside `unzip -q`. Reported as ratios, warm cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "case_tree.h"
#include "figures.h"
#include "db/core/connection.h"
#include "db/core/file_digest.h"
#include "db/import/import_scan.h"
#include "db/import/placement.h"
#include "sidecar/import_jobs.h"
#include "test_support/runtime_core.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }

// The dropped tree (distinct contents, so no file is a copy of another), its
// deflated archive, and a vault holding the runtime's core package.
struct Dropped : km::bench::BenchVault {
  fs::path tree = dir / "dropped";
  fs::path zip = dir / "dropped.zip";

  Dropped() {
    for (int d = 0; d < km::bench::kFolders; ++d) {
      const fs::path folder = tree / ("卷" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < km::bench::kFilesPerFolder; ++f) {
        std::string body(1024, 'x');
        const std::string tag = std::to_string(d) + "/" + std::to_string(f);
        body.replace(0, tag.size(), tag);
        std::ofstream(folder / ("证据" + std::to_string(f) + ".pdf")) << body;
      }
    }
    km::test::install_runtime_compiled(vault);
    (void)km::bench::seconds_of("/bin/sh", {"-c", "cd '" + tree.string() + "' && /usr/bin/zip -q -r '" + zip.string() + "' ."});
  }
};

Dropped& dropped() {
  static Dropped d;
  return d;
}

km::db::ArchiveContext no_archives() { return {}; }

double seconds_of_sha256sum(const fs::path& root) {
  return km::bench::seconds_of(
      "/bin/sh", {"-c", "/usr/bin/find '" + root.string() + "' -type f -print0 | /usr/bin/xargs -0 /usr/bin/sha256sum"});
}

void check_all_listed(benchmark::State& state, std::size_t n) {
  if (n != km::bench::kFiles) state.SkipWithError("the scan did not list every file");
}

// Cold memo: every file read and hashed (10 MiB, within the scan's budget).
void BM_ScanHashedBesideSha256sum(benchmark::State& state) {
  Dropped& d = dropped();
  (void)seconds_of_sha256sum(d.tree);  // warm the page cache
  double floor_total = 0, scan_total = 0;
  for (auto _ : state) {
    floor_total += seconds_of_sha256sum(d.tree);
    km::db::clear_digest_memo();
    const auto t0 = Clock::now();
    auto files = km::db::scan_import_paths({d.tree.string()}, d.db_path, std::nullopt, no_archives());
    scan_total += since(t0);
    check_all_listed(state, files.size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sha256sum_s"] = floor_total / n;
  state.counters["scan_s"] = scan_total / n;
  state.counters["ratio"] = scan_total / floor_total;
}
BENCHMARK(BM_ScanHashedBesideSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5);

// Warm memo: a rescan of unchanged files reads none of them. The memo holds
// 8,000 entries, so this rescans 300 of the folders (7,500 files); the whole
// tree would overflow it and be read again. Beside a bare `find -type f`
// (the target's floor: names only, from the listings) and `find -printf`
// of each file's size, modification and change time, the metadata the
// rescan must read of every file to find one changed since its digest was
// taken.
void BM_ScanWarmBesideFind(benchmark::State& state) {
  Dropped& d = dropped();
  constexpr int kWarmFolders = 300;
  std::vector<std::string> folders;
  for (int i = 0; i < kWarmFolders; ++i) folders.push_back((d.tree / ("卷" + std::to_string(i))).string());
  std::vector<std::string> find_args = folders;
  find_args.insert(find_args.end(), {"-type", "f"});
  std::vector<std::string> stat_args = find_args;
  stat_args.insert(stat_args.end(), {"-printf", "%s %T@ %C@\\n"});
  km::db::clear_digest_memo();
  (void)km::db::scan_import_paths(folders, d.db_path, std::nullopt, no_archives());
  double floor_total = 0, stat_total = 0, scan_total = 0;
  for (auto _ : state) {
    floor_total += km::bench::seconds_of("/usr/bin/find", find_args);
    stat_total += km::bench::seconds_of("/usr/bin/find", stat_args);
    const auto t0 = Clock::now();
    auto files = km::db::scan_import_paths(folders, d.db_path, std::nullopt, no_archives());
    scan_total += since(t0);
    if (files.size() != kWarmFolders * km::bench::kFilesPerFolder) state.SkipWithError("the scan did not list every file");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["find_s"] = floor_total / n;
  state.counters["find_stat_s"] = stat_total / n;
  state.counters["scan_s"] = scan_total / n;
  state.counters["ratio"] = scan_total / floor_total;
  state.counters["ratio_to_stat"] = scan_total / stat_total;
  using km::bench::report_figure;
  report_figure({.figure = "bench_import_scan: warm rescan of 7,500 files beside find -type f", .unit = "ms",
                 .product = scan_total / n * 1e3, .floor = floor_total / n * 1e3, .target_ratio = 3.0});
  report_figure({.figure = "bench_import_scan: warm rescan of 7,500 files beside find -printf of size and times",
                 .unit = "ms", .product = scan_total / n * 1e3, .floor = stat_total / n * 1e3});
}
BENCHMARK(BM_ScanWarmBesideFind)->Unit(benchmark::kMillisecond)->Iterations(20);

// The initialisation every scan runs first: on an empty case database, and
// on one with 10,000 imported files (the data repairs look at each).
void BM_InitDbPerScan(benchmark::State& state) {
  Dropped& d = dropped();
  const bool filled = state.range(0) != 0;
  km::bench::BenchVault v;
  if (filled) {
    auto conn = km::db::open_db(v.db_path);
    if (!conn) std::abort();
    (void)conn->exec("INSERT INTO cases (id, name) VALUES ('c1', '案')");
    (void)conn->exec("BEGIN");
    for (std::uint64_t i = 0; i < km::bench::kFiles; ++i) {
      auto st = conn->prepare(
          "INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size) VALUES (?1, 'c1', ?2, ?3, ?4, 1024)");
      const std::string id = "raw_" + std::to_string(i);
      st->bind(1, id).bind(2, "证据.pdf").bind(3, (d.tree / "卷0" / "证据0.pdf").string()).bind(4, std::string(64, 'a'));
      (void)st->run();
    }
    (void)conn->exec("COMMIT");
  }
  for (auto _ : state) {
    auto r = km::db::init_db(v.db_path, v.vault);
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
}
BENCHMARK(BM_InitDbPerScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Placement of the whole tree into an empty project folder (every source
// file hashed once, as each placement must) beside `cp -r`.
void BM_PlaceTreeBesideCp(benchmark::State& state) {
  Dropped& d = dropped();
  double floor_total = 0, place_total = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path cp_target = d.dir / ("cp" + std::to_string(round));
    const fs::path project = d.dir / ("project" + std::to_string(round++));
    floor_total += km::bench::seconds_of("/bin/cp", {"-r", d.tree.string(), cp_target.string()});
    km::db::PlacementCounters n;
    const auto t0 = Clock::now();
    auto r = km::db::copy_dropped_dir_into_project_folder(d.tree, project / d.tree.filename(), n);
    place_total += since(t0);
    if (!r || n.copied != km::bench::kFiles) state.SkipWithError("the placement did not copy every file");
    std::error_code ec;
    fs::remove_all(cp_target, ec);
    fs::remove_all(project, ec);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cp_s"] = floor_total / n;
  state.counters["place_s"] = place_total / n;
  state.counters["ratio"] = place_total / floor_total;
}
BENCHMARK(BM_PlaceTreeBesideCp)->Unit(benchmark::kMillisecond)->Iterations(3);

// The unpack tool on the 10,000-member archive (Python start-up included),
// each round into a new staging folder, beside `unzip -q`.
void BM_UnpackZipBesideUnzip(benchmark::State& state) {
  Dropped& d = dropped();
  double floor_total = 0, unpack_total = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path out = d.dir / ("unzipped" + std::to_string(round));
    const fs::path staging = d.dir / ("staging" + std::to_string(round++));
    floor_total += km::bench::seconds_of("/usr/bin/unzip", {"-q", d.zip.string(), "-d", out.string()});
    const auto t0 = Clock::now();
    auto files = km::sidecar::unpack_zip_to_staging(d.zip, staging, km::test::runtime_python(), d.vault);
    unpack_total += since(t0);
    if (files.size() != km::bench::kFiles) state.SkipWithError("the unpack tool did not report every member");
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::remove_all(staging, ec);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["unzip_s"] = floor_total / n;
  state.counters["unpack_s"] = unpack_total / n;
  state.counters["ratio"] = unpack_total / floor_total;
}
BENCHMARK(BM_UnpackZipBesideUnzip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
