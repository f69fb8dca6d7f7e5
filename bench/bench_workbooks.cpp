// The workbook preview beside its floor: a 50,000 × 20 xlsx bank statement
// (dates, amounts, shared strings) read into preview sheets, beside inflating
// the same package's XML parts and parsing them with expat as a stream, the
// least any streaming reader of that file does. The preview's peak memory is
// measured in a child process of its own and set beside the file's size. A
// sparse sheet whose last cell is XFD1048576 shows that a giant declared
// range costs nothing, and a legacy xls of the same size, written by
// python3-xlwt, shows the binary reader's pace.
#include <benchmark/benchmark.h>

#include <archive.h>
#include <archive_entry.h>
#include <expat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <string>
#include <utility>
#include <vector>

#include "figures.h"
#include "test_support/workbook_bytes.h"
#include "native_doc/workbook.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The xlwt script repeats both sizes as literals, so a change here must be made there too. The
// legacy format ends at 65,536 rows, and column_name allows at most 26 columns.
constexpr int kRows = 50'000;
constexpr int kCols = 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using km::test::wb::write_zip;

// A reader finds the sheet by following these parts: the package relationships lead to the
// workbook, whose sheet entry names rId1, which the workbook's relationships resolve to
// sheet1.xml. The ids must agree across the constants.
const char* kRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
const char* kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";
const char* kWorkbook =
    R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
    R"(<sheet name="流水" sheetId="1" r:id="rId1"/></sheets></workbook>)";
// Cells choose a style by position in cellXfs, counted from 0: s="1" gets built-in number format
// 14, a date, and s="2" gets format 4, two decimals with thousands separators. Reordering the
// entries would turn the dates into plain numbers.
const char* kStyles =
    R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="4"/></cellXfs></styleSheet>)";

// Handles single letters only: 0 gives A and 19 gives T, the last column used here. 26 would
// already fall outside the alphabet.
std::string column_name(int c) { return std::string(1, static_cast<char>('A' + c)); }

// A statement: a date, five amounts, six texts from a table of 2,000, and
// eight more numbers per row.
void write_statement(const fs::path& path) {
  std::string strings = R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // A shared string is addressed by its place in the table, so entry i carries the number i, and
  // the indexes written below must stay under 2,000.
  for (int i = 0; i < 2000; ++i) strings += fmt::format("<si><t>北京某某科技有限公司{}</t></si>", i);
  strings += "</sst>";
  std::string sheet = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  // Reserves 40 MiB up front so that appending a million cells does not keep regrowing and copying
  // the string.
  sheet.reserve(40u << 20);
  // A fixed seed gives the same cell values on every run, which keeps timings and file sizes
  // comparable. The arithmetic relies on unsigned wrap-around.
  unsigned seed = 7;
  for (int r = 1; r <= kRows; ++r) {
    sheet += fmt::format("<row r=\"{}\">", r);
    for (int c = 0; c < kCols; ++c) {
      seed = seed * 1103515245u + 12345u;
      const std::string ref = column_name(c) + std::to_string(r);
      if (c == 0) {
        // Serial dates cycle through 365 values: row 1 holds 45293, row 364 holds 45656 and row
        // 365 is back at 45292. Without the date style a reader would see just these numbers.
        sheet += fmt::format("<c r=\"{}\" s=\"1\"><v>{}</v></c>", ref, 45292 + r % 365);
      } else if (c <= 5) {
        // Both parts come from the same seed, so the cents repeat the last two digits of the whole
        // part: 123456789 gives 456789.89. The two-digit padding keeps 5 cents as .05.
        sheet += fmt::format("<c r=\"{}\" s=\"2\"><v>{}.{:02}</v></c>", ref, seed % 1000000, seed % 100);
      } else if (c <= 11) {
        // With t="s" the value is an index into the shared string table, not a number to show.
        sheet += fmt::format("<c r=\"{}\" t=\"s\"><v>{}</v></c>", ref, seed % 2000);
      } else {
        sheet += fmt::format("<c r=\"{}\"><v>{}</v></c>", ref, seed % 100000);
      }
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  write_zip(path, {{"_rels/.rels", kRels},
                   {"xl/workbook.xml", kWorkbook},
                   {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                   {"xl/styles.xml", kStyles},
                   {"xl/sharedStrings.xml", strings},
                   {"xl/worksheets/sheet1.xml", sheet}});
}

// Two cells sit at opposite corners of a declared range of 1,048,576 rows by 16,384 columns, about
// 17 billion cells. A reader that allocated by the declared range could not hold it. The text is
// inline, so this package needs no shared strings part.
void write_sparse(const fs::path& path) {
  const std::string sheet =
      R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<dimension ref="A1:XFD1048576"/><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>top</t></is></c></row>)"
      R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row></sheetData></worksheet>)";
  write_zip(path, {{"_rels/.rels", kRels},
                   {"xl/workbook.xml", kWorkbook},
                   {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                   {"xl/styles.xml", kStyles},
                   {"xl/worksheets/sheet1.xml", sheet}});
}

// The same statement as a legacy workbook, through python3-xlwt.
const char* kXlwtScript = R"(
import random, sys, xlwt
book = xlwt.Workbook()
sheet = book.add_sheet("流水")
date = xlwt.easyxf(num_format_str="YYYY-MM-DD")
random.seed(7)
for r in range(50000):
    row = sheet.row(r)
    row.write(0, 45292 + r % 365, date)
    for c in range(1, 6): row.write(c, random.randint(0, 99999999) / 100)
    for c in range(6, 12): row.write(c, "北京某某科技有限公司%d" % random.randint(0, 1999))
    for c in range(12, 20): row.write(c, random.randint(0, 99999))
    if r % 1000 == 0: sheet.flush_row_data()
book.save(sys.argv[1])
)";

// Owns the temporary folder and the three workbooks in it. The steps run in order: folder, legacy
// workbook through Python, then both xlsx files in a forked child that is waited for, so the files
// are finished when the constructor returns.
struct Files {
  fs::path dir, statement, sparse, legacy;
  Files() {
    std::string tmpl = (fs::temp_directory_path() / "km-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    statement = dir / "statement.xlsx";
    sparse = dir / "sparse.xlsx";
    legacy = dir / "statement.xls";
    const fs::path script = dir / "make_xls.py";
    std::ofstream(script) << kXlwtScript;
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + legacy.string() + "'";
    // An empty path records that the legacy workbook could not be made. BM_Xls50000x20 tests for
    // it, so a machine without xlwt still runs the xlsx benchmarks.
    if (std::system(cmd.c_str()) != 0) legacy.clear();
    // Made in a child, so the generator's memory is not this process's.
    const pid_t pid = ::fork();
    // The child shares nothing with the parent but the files it writes. Leaving through _exit
    // skips exit handlers and stdio flushing, which would otherwise repeat work that belongs to
    // the parent.
    if (pid == 0) {
      write_statement(statement);
      write_sparse(sparse);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The workbooks are made on the first call, so a benchmark should call this once before its timed
// loop if generation must not count.
Files& files() {
  static Files f;
  return f;
}

// The floor: every XML part of the package inflated and parsed by expat in
// 64 KiB pieces, counting elements.
std::size_t expat_stream(const fs::path& path) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_open_filename(a, path.c_str(), 1 << 16);
  std::size_t elements = 0;
  archive_entry* e = nullptr;
  std::vector<char> buf(1 << 16);
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(e);
    // Unread entries cost little code here: asking for the next header moves past whatever data
    // was left.
    if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
    // An expat parser handles one document, so each part gets its own. The null encoding leaves
    // the choice to the XML declaration.
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &elements);
    XML_SetElementHandler(
        p, [](void* d, const XML_Char*, const XML_Char**) { ++*static_cast<std::size_t*>(d); },
        [](void*, const XML_Char*) {});
    // The empty handler makes expat deliver the cell text as well, work that a real reader cannot
    // avoid.
    XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) break;
      // The end of a part is told to expat by a call of length 0 with the final flag set, which is
      // why the loop breaks after the parse and not before. A negative count is a read error and
      // leaves the part early.
      XML_Parse(p, buf.data(), static_cast<int>(n), n == 0);
      if (n == 0) break;
    }
    XML_ParserFree(p);
  }
  archive_read_free(a);
  return elements;
}

// True only for a successful read with exactly one sheet and the expected number of rows kept. The
// sheets are destroyed before it returns, so a caller timing this call also times freeing them.
bool preview_ok(const fs::path& p, std::size_t rows) {
  auto sheets = km::native_doc::read_native_spreadsheet(p);
  return sheets && sheets->size() == 1 && (*sheets)[0].rows.size() == rows;
}

// The preview in a child process: its own peak resident memory in MiB, the
// child's resident memory before it started subtracted as `base`.
double preview_peak_rss_mb(const fs::path& p, double& base) {
  // The pipe carries one number, the child's memory mark before the preview, since the parent can
  // otherwise learn only the final peak. The result is -1 if the pipe cannot be made or the child
  // fails, and base is then left as it was.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is a high-water mark that does not fall, so it must be read before the preview
    // runs; afterwards the starting value is lost.
    const long before_kb = u.ru_maxrss;
    const bool ok = preview_ok(p, kRows);
    (void)!::write(fds[1], &before_kb, sizeof before_kb);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  long before_kb = 0;
  (void)!::read(fds[0], &before_kb, sizeof before_kb);
  ::close(fds[0]);
  int status = 0;
  // wait4 returns the usage of this one child. RUSAGE_CHILDREN would give the largest of all
  // children waited for, including the one that generated the workbooks.
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  base = static_cast<double>(before_kb) / 1024.0;
  // Linux reports ru_maxrss in KiB, hence the division to MiB. The returned peak still includes
  // base.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Each iteration: the expat floor, then the preview.
void BM_Xlsx50000x20BesideExpatStream(benchmark::State& state) {
  // Taking the path before the loop keeps generating the workbooks out of the timings.
  const fs::path& p = files().statement;
  double floor_total = 0, preview_total = 0;
  for (auto _ : state) {
    // Two stopwatches split each iteration, as the framework's own time covers floor and preview
    // together. Running them back to back exposes both to the same machine conditions.
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(expat_stream(p));
    floor_total += seconds_since(t0);
    t0 = Clock::now();
    if (!preview_ok(p, kRows)) {
      state.SkipWithError("unexpected preview");
      return;
    }
    preview_total += seconds_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  const double file_mb = static_cast<double>(fs::file_size(p)) / (1 << 20);
  double base = 0;
  // Runs after the loop, so the fork and the extra preview do not count in either total.
  const double peak = preview_peak_rss_mb(p, base);
  state.counters["expat_s"] = floor_total / n;
  state.counters["preview_s"] = preview_total / n;
  state.counters["ratio"] = preview_total / floor_total;
  state.counters["file_mb"] = file_mb;
  state.counters["peak_rss_mb"] = peak;
  state.counters["base_rss_mb"] = base;
  state.counters["peak_per_file_size"] = peak / file_mb;
  // The answer's own cell texts, one copy per cell as the answer writes them
  // (the preview holds a shared string once).
  std::size_t text_bytes = 0, cells = 0;
  // A further read, outside the timing, that counts what was kept: cells per row and the size of
  // their texts.
  if (auto sheets = km::native_doc::read_native_spreadsheet(p)) {
    for (const auto& sheet : *sheets) {
      for (const auto& row : sheet.rows) {
        cells += row.size();
        for (const auto& cell : row) text_bytes += cell.size();
      }
    }
  }
  const double text_mb = static_cast<double>(text_bytes) / (1 << 20);
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["cell_text_mb"] = text_mb;
  using km::bench::report_figure;
  report_figure({.figure = "bench_workbooks: xlsx 50,000 x 20 preview time beside expat streaming the parts",
                 .unit = "s", .product = preview_total / n, .floor = floor_total / n});
  // The target is a peak of at most three times the file: a 5 MB workbook may take 15 MB. The time
  // figure above has a floor but no target ratio.
  report_figure({.figure = "bench_workbooks: xlsx 50,000 x 20 preview peak memory beside the file's size", .unit = "MB",
                 .product = peak, .floor = file_mb, .target_ratio = 3.0});
  report_figure({.figure = "bench_workbooks: xlsx 50,000 x 20 start memory and cell texts beside the file's size",
                 .unit = "MB", .product = base + text_mb, .floor = file_mb});
}
// The fixed iteration count also matters for reporting: it avoids the trial runs used to choose a
// count, each of which would report the figures again.
BENCHMARK(BM_Xlsx50000x20BesideExpatStream)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SparseGiantSheet(benchmark::State& state) {
  for (auto _ : state) {
    auto sheets = km::native_doc::read_native_spreadsheet(files().sparse);
    // Checks total_rows, not the number of rows kept: the sheet must still report its full extent
    // although only two of its rows hold a cell.
    if (!sheets || (*sheets)[0].total_rows != 1'048'576) {
      state.SkipWithError("unexpected preview");
      return;
    }
    benchmark::DoNotOptimize(sheets);
  }
}
BENCHMARK(BM_SparseGiantSheet)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

void BM_Xls50000x20(benchmark::State& state) {
  if (files().legacy.empty()) {
    state.SkipWithError("python3-xlwt could not write the workbook");
    return;
  }
  for (auto _ : state) {
    if (!preview_ok(files().legacy, kRows)) {
      state.SkipWithError("unexpected preview");
      return;
    }
  }
  // The size is read once after the loop, so the file lookup does not enter the timing.
  state.counters["file_mb"] = static_cast<double>(fs::file_size(files().legacy)) / (1 << 20);
}
BENCHMARK(BM_Xls50000x20)->Unit(benchmark::kMillisecond)->Iterations(3);

// The stock main is enough because the xlsx benchmark reports its figures from its own body;
// filtering that benchmark out also drops them.
BENCHMARK_MAIN();
