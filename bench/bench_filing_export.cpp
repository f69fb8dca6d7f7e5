// The filing export of a case of 1,000 documents, each with its original of
// 256 KiB, into a fresh target beside `cp -r` of the same originals (target:
// at most 2x) and beside that copy with its bytes hashed. The export also writes every transcript, hashes what it writes
// and leaves its manifest; a second export into the same folder, where every
// file is already ours, is timed as well.
//
//   build-*/bench/bench_filing_export
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "case_tree.h"
#include "figures.h"
#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "platform/process.h"
#include "sidecar/core_cli.h"
#include "test_support/runtime_core.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDocuments = 1000;
constexpr std::size_t kOriginalBytes = 256 * 1024;

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }

// A vault with the scripts and one case of kDocuments documents, each one
// page of two blocks and its own original under sources/. The scripts are
// installed as the back end installs them into a vault (copied and
// compiled to bytecode): an export then loads its modules, as it does for
// a lawyer, instead of compiling them at every start wherever Python may
// not write bytecode (PYTHONDONTWRITEBYTECODE).
struct FilingCase {
  km::bench::BenchVault v;

  FilingCase() {
    km::test::install_runtime_compiled(v.vault);
    auto c = km::db::open_db(v.db_path);
    if (!c) std::abort();
    if (!c->exec("BEGIN; INSERT INTO cases (id, name) VALUES ('c1', '基准案件');")) std::abort();
    std::string data(kOriginalBytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) & 0xff);
    fs::create_directories(v.vault / "sources");
    for (int i = 0; i < kDocuments; ++i) {
      const std::string n = std::to_string(i);
      const std::string name = "证据" + n + ".pdf";
      data[0] = static_cast<char>(i & 0xff);
      data[1] = static_cast<char>(i >> 8);
      std::ofstream(v.vault / "sources" / name, std::ios::binary) << data;
      const std::string doc = "d" + n;
      const std::string page = doc + "_p1";
      if (!c->execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path) VALUES (?1, 'c1', ?2, ?3)",
                      "r" + n, name, "sources/" + name) ||
          !c->execute("INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type) VALUES (?1, 'c1', ?2, ?3, "
                      "?4)",
                      doc, "r" + n, "证据" + n + " 借款合同", i % 3 ? "evidence" : "contract") ||
          !c->execute("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES (?1, 'c1', ?2, 1)", page, doc) ||
          !c->execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES "
                      "(?1, 'c1', ?2, ?3, 0, ?4), (?5, 'c1', ?2, ?3, 1, ?6)",
                      page + "_b0", doc, page, "证据" + n + " 借款合同", page + "_b1",
                      std::string(200, 'x') + "甲方乙方约定借款")) {
        std::abort();
      }
    }
    if (!c->exec("COMMIT")) std::abort();
  }

  // Seconds of one filing-export into `target`.
  double export_into(const fs::path& target) const {
    auto cmd = km::sidecar::core_cli_command(km::test::runtime_python(), v.db_path, v.vault, "filing-export",
                                             {"--case-id", "c1", "--target-dir", target.string(), "--config-stdin"});
    constexpr km::sidecar::JobTexts texts{.start = "start: {}", .failure = "failure: {}", .parse = "parse: {}"};
    const auto t0 = std::chrono::steady_clock::now();
    auto out = km::sidecar::run_core_cli_json(std::move(cmd), texts, {.stdin_document = km::Json::object()});
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out || (*out)["status"] != "ok") {
      std::fprintf(stderr, "%s\n", out ? km::dump_compact(*out).c_str() : out.error().text.c_str());
      std::abort();
    }
    return s;
  }
};

FilingCase& the_case() {
  static FilingCase c;
  return c;
}

// Each iteration: `cp -r` of the originals (the target's floor), the same
// copy with every copied byte hashed by `openssl dgst -sha256` in one
// process (with the processor's SHA instructions, as the export's hashlib:
// the export records the digest of everything it writes, and spreads the
// copies over a few processes), then the export into a fresh folder.
// Interleaved, so load on the machine weighs on all three alike.
void BM_FilingExportFreshBesideCp(benchmark::State& bench) {
  auto& c = the_case();
  const std::string sources = (c.v.vault / "sources").string();
  double cp_total = 0, hashed_total = 0, export_total = 0;
  int n = 0;
  for (auto _ : bench) {
    const fs::path cp_target = c.v.dir / ("cp" + std::to_string(n));
    const fs::path hashed_target = c.v.dir / ("hashed" + std::to_string(n));
    const fs::path target = c.v.dir / ("export" + std::to_string(n++));
    cp_total += km::bench::seconds_of("/bin/cp", {"-r", sources, cp_target.string()});
    hashed_total += km::bench::seconds_of(
        "/bin/sh", {"-c", "/bin/cp -r '" + sources + "' '" + hashed_target.string() + "' && cd '" + hashed_target.string() +
                              "' && /usr/bin/find . -type f -print0 | /usr/bin/xargs -0 /usr/bin/openssl dgst -sha256 -r"});
    const double s = c.export_into(target);
    export_total += s;
    bench.SetIterationTime(s);
    bench.PauseTiming();
    fs::remove_all(cp_target);
    fs::remove_all(hashed_target);
    fs::remove_all(target);
    bench.ResumeTiming();
  }
  const double runs = static_cast<double>(bench.iterations());
  bench.counters["documents"] = kDocuments;
  bench.counters["cp_s"] = cp_total / runs;
  bench.counters["cp_sha256_s"] = hashed_total / runs;
  bench.counters["ratio"] = export_total / cp_total;
  bench.counters["ratio_to_hashed_copy"] = export_total / hashed_total;
  using km::bench::report_figure;
  report_figure({.figure = "bench_filing_export: 1,000 documents into a fresh folder beside cp -r", .unit = "ms",
                 .product = export_total / runs * 1e3, .floor = cp_total / runs * 1e3, .target_ratio = 2.0});
  report_figure({.figure = "bench_filing_export: 1,000 documents into a fresh folder beside cp -r and openssl sha256 of the copies",
                 .unit = "ms", .product = export_total / runs * 1e3, .floor = hashed_total / runs * 1e3});
}
BENCHMARK(BM_FilingExportFreshBesideCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FilingExportAgainIntoItsOwnFolder(benchmark::State& bench) {
  auto& c = the_case();
  const fs::path target = c.v.dir / "again";
  c.export_into(target);
  for (auto _ : bench) bench.SetIterationTime(c.export_into(target));
  fs::remove_all(target);
}
BENCHMARK(BM_FilingExportAgainIntoItsOwnFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
