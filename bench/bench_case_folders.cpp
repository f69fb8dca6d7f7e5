// The case folder operations on a generated mirror of 10,000 files of 1 KiB
// in 400 folders: the mirror status beside a bare walk of the same tree by
// `find -printf` (reported as a ratio, warm cache), the forbidden-folder
// rule per call, and the resolution of a document's original per call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "figures.h"
#include "db/cases/folder_rules.h"
#include "db/core/connection.h"
#include "db/folders/case_folders.h"
#include "db/folders/mirror_status.h"
#include "case_tree.h"
#include "util/error.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using km::bench::kFilesPerFolder;
using km::bench::kFolders;

// One vault with a case whose mirror holds the generated tree and a
// baseline of it; made once, removed at exit.
struct Tree : km::bench::BenchVault {
  fs::path mirror = dir / "mirror";

  Tree() {
    km::bench::write_evidence_tree(mirror);
    km::db::FileMap files;
    std::uint64_t cloud = 0;
    km::db::walk_case_files(mirror, mirror, files, cloud);
    km::db::write_mirror_baseline(mirror, files);
    fs::create_directories(dir / "project");
    auto conn = km::db::open_db(db_path);
    if (!conn) std::abort();
    auto st = conn->prepare("INSERT INTO cases (id, name, source_dir, local_mirror_dir) VALUES ('c1', '案', ?1, ?2)");
    st->bind(1, (dir / "project").string()).bind(2, mirror.string());
    (void)st->run();
    (void)conn->exec(
        "INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES ('r1', 'c1', '证据3.pdf', "
        "'" + (dir / "project/卷7/证据3.pdf").string() + "', '0123456789abcdef');"
        "INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES ('d1', 'c1', 'r1', '证据');");
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

double seconds_of_find(const fs::path& root) {
  return km::bench::seconds_of("/usr/bin/find", {root.string(), "-type", "f", "-printf", "%s %T@\n"});
}

// Each iteration: the bare walk, then the status (database opened, baseline
// read, mirror walked). Counters: the mean seconds of each and their ratio.
void BM_MirrorStatusBesideFind(benchmark::State& state) {
  Tree& t = tree();
  (void)seconds_of_find(t.mirror);  // warm the cache
  double find_total = 0, status_total = 0;
  for (auto _ : state) {
    find_total += seconds_of_find(t.mirror);
    const auto t0 = Clock::now();
    auto s = km::db::compute_case_mirror_status(t.db_path, "c1");
    status_total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!s || s->mirror_file_count != kFolders * kFilesPerFolder || s->unsynced_local_files != 0) {
      state.SkipWithError("unexpected status");
      return;
    }
    benchmark::DoNotOptimize(s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["find_s"] = find_total / n;
  state.counters["status_s"] = status_total / n;
  state.counters["ratio"] = status_total / find_total;
}
BENCHMARK(BM_MirrorStatusBesideFind)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ForbiddenFolderRule(benchmark::State& state) {
  Tree& t = tree();
  const fs::path folder = t.dir / "project";
  for (auto _ : state) benchmark::DoNotOptimize(km::db::is_forbidden_project_folder(folder, t.vault));
}
BENCHMARK(BM_ForbiddenFolderRule)->Unit(benchmark::kMicrosecond);

// The stored path's project folder exists but the file is found in the mirror.
void BM_ResolveDocumentOriginal(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    auto r = km::db::resolve_document_original(t.db_path, t.vault, "c1", "d1");
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveDocumentOriginal)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    constexpr const char* kStatus = "BM_MirrorStatusBesideFind";
    report_measured({.figure = "bench_case_folders: mirror status of 10,000 files beside find -printf", .unit = "ms"},
                    m.counter(kStatus, "status_s").transform([](double s) { return s * 1e3; }),
                    m.counter(kStatus, "find_s").transform([](double s) { return s * 1e3; }));
    report_measured({.figure = "bench_case_folders: forbidden-folder rule, one call", .unit = "us"},
                    m.us("BM_ForbiddenFolderRule"));
    report_measured({.figure = "bench_case_folders: a document's original resolved, one call", .unit = "ms"},
                    m.ms("BM_ResolveDocumentOriginal"));
  });
}
