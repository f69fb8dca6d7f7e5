// Word export of a 50-page deliverable: `core.cli deliverable-export-docx`
// as the back end runs it (a vault with the runtime's core package compiled
// as the back end places it, the
// stored deliverable read from the case database, our court layout, the
// temporary file moved into place and the export manifest written), beside
// its floor: one Python process that writes the same paragraphs with
// python3-docx into a bare document and saves it. Both pay the interpreter
// start; the two alternate call by call. Target: the export within 1.3
// times the floor.
//
// The deliverable: 10 "##" sections of 30 paragraphs of about 100 Chinese
// characters (about 30,000 characters, 50 pages at 16 pt).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "figures.h"
#include "test_support/runtime_core.h"

namespace {

namespace fs = std::filesystem;

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// argv[1] the database to make, argv[2] the schema, argv[3] the Markdown file to write.
constexpr const char* kSetupScript = R"PY(
import sqlite3, sys
db, schema, md = sys.argv[1:4]
sentence = '原告与被告于二〇二三年三月五日签订借款合同，约定借款本金人民币壹拾万元整，借款期限十二个月，被告到期未能清偿。'
parts = []
for s in range(10):
    parts.append('## 第{}部分 事实与理由'.format(s + 1))
    parts += [sentence for _ in range(30)]
text = '\n\n'.join(parts) + '\n'
open(md, 'w', encoding='utf-8').write(text)
conn = sqlite3.connect(db)
conn.executescript(open(schema, encoding='utf-8').read())
conn.execute("INSERT INTO cases (id, name) VALUES ('c1', '借款纠纷')")
conn.execute("INSERT INTO case_deliverables (id, case_id, doc_kind, title, content_markdown) "
             "VALUES ('dlv_000000000001', 'c1', 'complaint', '民事起诉状', ?)", (text,))
conn.commit()
)PY";

// argv[1] the Markdown file, argv[2] the Word file: the same paragraphs, no layout.
constexpr const char* kFloorScript = R"PY(
import sys, docx
text = open(sys.argv[1], encoding='utf-8').read()
d = docx.Document()
d.add_paragraph('民事起诉状')
for block in text.split('\n\n'):
    if block.startswith('## '):
        d.add_heading(block[3:], level=2)
    elif block.strip():
        d.add_paragraph(block.strip())
d.save(sys.argv[2])
)PY";

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("km-bench-deliverables-" + std::to_string(::getpid()));
  fs::path vault = dir / "vault";
  fs::path db = vault / "kestrelmound.db";
  fs::path markdown = dir / "draft.md";
  fs::path config = dir / "config.json";

  Fixture() {
    fs::remove_all(dir);
    fs::create_directories(vault);
    // As the back end leaves a vault's copy of the package: compiled to
    // bytecode and its start-up patterns kept, so each export loads its
    // modules rather than compiling them.
    km::test::install_runtime_compiled(vault);
    std::ofstream(dir / "setup.py") << kSetupScript;
    std::ofstream(dir / "floor.py") << kFloorScript;
    std::ofstream(config) << R"({"lawyer_profile":{"law_firm_cn":"北京隼丘律师事务所","lawyer_name":"李四",)"
                             R"("lawyer_title":"律师","lawyer_license_no":"11101201010000000"}})";
    const std::string cmd = quoted(km::test::runtime_python()) + " " + quoted(dir / "setup.py") + " " + quoted(db) + " " +
                            quoted(source_root() / "resources/runtime/core/schema.sql") + " " + quoted(markdown);
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `cmd` through the shell; its wall time in seconds, or nothing when it failed.
std::optional<double> timed(const std::string& cmd) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The export and its floor alternate call by call (which goes first
// alternates too), so the machine's load of the moment weighs on both alike:
// the iteration's time is the export's, the floor's mean is the counter
// floor_ms. Twenty pairs: with ten, one spike of a loaded machine (a slow
// disk flush, a compile beside) moved the ratio by a few hundredths.
void BM_ExportDeliverableDocx(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.dir / "out" / "起诉状.docx";
  const std::string cmd = "cd " + quoted(f.vault) + " && PYTHONUTF8=1 " + quoted(km::test::runtime_python()) +
                          " -m core.cli --db " + quoted(f.db) + " --vault-root " + quoted(f.vault) +
                          " deliverable-export-docx --deliverable-id dlv_000000000001 --output " + quoted(out) +
                          " --config-stdin < " + quoted(f.config) + " > /dev/null";
  const std::string floor_cmd = quoted(km::test::runtime_python()) + " " + quoted(f.dir / "floor.py") + " " +
                                quoted(f.markdown) + " " + quoted(f.dir / "bare.docx");
  double floor_total = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    std::optional<double> product;
    std::optional<double> floor;
    if (round++ % 2 == 0) {
      product = timed(cmd);
      floor = timed(floor_cmd);
    } else {
      floor = timed(floor_cmd);
      product = timed(cmd);
    }
    if (!product || !floor) {
      state.SkipWithError(("failed: " + (product ? floor_cmd : cmd)).c_str());
      return;
    }
    state.SetIterationTime(*product);
    floor_total += *floor;
  }
  state.counters["floor_ms"] = floor_total * 1e3 / static_cast<double>(round);
  state.counters["bytes"] = static_cast<double>(fs::exists(out) ? fs::file_size(out) : 0);
}
BENCHMARK(BM_ExportDeliverableDocx)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    km::bench::report_measured(
        {.figure = "bench_deliverables: Word export of a 50-page deliverable beside python-docx writing its paragraphs",
         .unit = "ms",
         .target_ratio = 1.3},
        m.ms("BM_ExportDeliverableDocx"), m.counter("BM_ExportDeliverableDocx", "floor_ms"));
  });
}
