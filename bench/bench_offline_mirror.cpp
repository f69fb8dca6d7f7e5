// The offline mirror on a generated project folder of 10,000 files of 1 KiB
// in 400 folders: a first mirror beside `cp -r --preserve=timestamps` of the
// same tree, a refresh with nothing changed beside a bare walk by
// `find -printf`, and a relocation beside `cp -r`, each reported as a ratio
// (warm cache).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "figures.h"
#include "db/core/connection.h"
#include "db/folders/offline_mirror.h"
#include "case_tree.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using km::bench::kFiles;
using km::bench::seconds_of;

// One vault with a case whose project folder holds the generated tree.
struct Tree : km::bench::BenchVault {
  fs::path project = dir / "project";

  Tree() {
    km::bench::write_evidence_tree(project);
    auto conn = km::db::open_db(db_path);
    if (!conn) std::abort();
    if (!conn->execute("INSERT INTO cases (id, name, source_dir) VALUES ('c1', '案', ?1)", project.string())) {
      std::abort();
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

// Each iteration: `cp -r` into a fresh folder, then a first mirror into
// another fresh folder. Counters: the mean seconds of each and their ratio.
void BM_FirstMirrorBesideCp(benchmark::State& state) {
  Tree& t = tree();
  (void)seconds_of("/usr/bin/find", {t.project.string(), "-type", "f"});  // warm the cache
  double cp_total = 0, mirror_total = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path copy = t.dir / ("cp" + std::to_string(round));
    const fs::path mirror = t.dir / ("mirror" + std::to_string(round));
    ++round;
    cp_total += seconds_of("/usr/bin/cp", {"-r", "--preserve=timestamps", t.project.string(), copy.string()});
    const auto t0 = Clock::now();
    auto r = km::db::create_offline_mirror(t.db_path, t.vault, "c1", mirror.string());
    mirror_total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || r->copied_files != kFiles) {
      state.SkipWithError(r ? "unexpected count" : r.error().text.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(copy, ec);
    fs::remove_all(mirror, ec);
  }
  state.counters["cp_s"] = cp_total / state.iterations();
  state.counters["mirror_s"] = mirror_total / state.iterations();
  state.counters["ratio"] = mirror_total / cp_total;
}
BENCHMARK(BM_FirstMirrorBesideCp)->Unit(benchmark::kMillisecond)->Iterations(5);

// A mirror made once; each iteration: `find -printf` of the project, then a
// refresh that finds every file unchanged.
void BM_RefreshUnchangedBesideFind(benchmark::State& state) {
  Tree& t = tree();
  const fs::path mirror = t.dir / "kept-mirror";
  if (auto r = km::db::create_offline_mirror(t.db_path, t.vault, "c1", mirror.string()); !r) std::abort();
  double find_total = 0, refresh_total = 0;
  for (auto _ : state) {
    find_total += seconds_of("/usr/bin/find", {t.project.string(), "-type", "f", "-printf", "%s %T@\n"});
    const auto t0 = Clock::now();
    auto r = km::db::create_offline_mirror(t.db_path, t.vault, "c1", std::nullopt);
    refresh_total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || r->unchanged_files != kFiles || r->copied_files != 0) {
      state.SkipWithError(r ? "unexpected count" : r.error().text.c_str());
      return;
    }
  }
  state.counters["find_s"] = find_total / state.iterations();
  state.counters["refresh_s"] = refresh_total / state.iterations();
  state.counters["ratio"] = refresh_total / find_total;
}
BENCHMARK(BM_RefreshUnchangedBesideFind)->Unit(benchmark::kMillisecond)->Iterations(10);

// Each iteration: `cp -r` into a fresh folder, then the case relocated from
// the project into another fresh folder and pointed back (a database update,
// no copy). Counters as above.
void BM_RelocationBesideCp(benchmark::State& state) {
  Tree& t = tree();
  double cp_total = 0, move_total = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path copy = t.dir / ("rcp" + std::to_string(round));
    const fs::path moved = t.dir / ("moved" + std::to_string(round));
    ++round;
    cp_total += seconds_of("/usr/bin/cp", {"-r", "--preserve=timestamps", t.project.string(), copy.string()});
    const auto t0 = Clock::now();
    auto r = km::db::move_case_folder(t.db_path, t.vault, "c1", moved.string());
    move_total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || r->copied_files != kFiles) {
      state.SkipWithError(r ? "unexpected count" : r.error().text.c_str());
      return;
    }
    auto conn = km::db::open_db(t.db_path);
    if (!conn || !conn->execute("UPDATE cases SET source_dir = ?1 WHERE id = 'c1'", t.project.string())) std::abort();
    std::error_code ec;
    fs::remove_all(copy, ec);
    fs::remove_all(moved, ec);
  }
  state.counters["cp_s"] = cp_total / state.iterations();
  state.counters["relocate_s"] = move_total / state.iterations();
  state.counters["ratio"] = move_total / cp_total;
}
BENCHMARK(BM_RelocationBesideCp)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    const auto ms = [](std::optional<double> s) { return s.transform([](double v) { return v * 1e3; }); };
    constexpr const char* kFirst = "BM_FirstMirrorBesideCp";
    constexpr const char* kRefresh = "BM_RefreshUnchangedBesideFind";
    constexpr const char* kMove = "BM_RelocationBesideCp";
    report_measured({.figure = "bench_offline_mirror: first mirror of 10,000 files beside cp -r --preserve=timestamps",
                     .unit = "ms"},
                    ms(m.counter(kFirst, "mirror_s")), ms(m.counter(kFirst, "cp_s")));
    report_measured({.figure = "bench_offline_mirror: refresh with nothing changed beside find -printf", .unit = "ms"},
                    ms(m.counter(kRefresh, "refresh_s")), ms(m.counter(kRefresh, "find_s")));
    report_measured({.figure = "bench_offline_mirror: relocation of 10,000 files beside cp -r", .unit = "ms"},
                    ms(m.counter(kMove, "relocate_s")), ms(m.counter(kMove, "cp_s")));
  });
}
