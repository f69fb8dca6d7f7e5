// The native preview's heavy paths beside their plain floors: decoding a
// 32 MiB GB18030 text beside the `iconv` program on the same file, the CSV
// sheet of that file and of the same records repeated to 256 MiB, a 64 MiB
// Word preview beside reading the bytes and Base64-encoding them, and the
// preview of a 1 GiB log (read only to its limit). Counters give seconds,
// ratios and the process's peak memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "figures.h"
#include "case_tree.h"
#include "native_doc/native_original.h"
#include "native_doc/native_sheet.h"
#include "native_doc/text_decoding.h"
#include "util/crypto.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTextBytes = 32u << 20;
constexpr std::size_t kDocxBytes = 64u << 20;
constexpr std::uint64_t kLogBytes = 1ull << 30;
constexpr std::size_t kBigCsvBytes = 256u << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The files, made once in a temporary folder and removed at exit.
struct Files {
  fs::path dir;
  fs::path gb_text;  // bank-statement records in GB18030, also read as a CSV
  fs::path docx;
  fs::path log;

  Files() {
    std::string tmpl = (fs::temp_directory_path() / "km-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    // One record: 2024-01-01,张三,北京某某科技有限公司,转账,128000.00,货款结算
    const std::string record =
        "2024-01-01,\xD5\xC5\xC8\xFD,\xB1\xB1\xBE\xA9\xC4\xB3\xC4\xB3\xBF\xC6\xBC\xBC\xD3\xD0\xCF\xDE\xB9\xAB\xCB\xBE,"
        "\xD7\xAA\xD5\xCB,128000.00,\xBB\xF5\xBF\xEE\xBD\xE1\xCB\xE3\r\n";
    std::string text;
    text.reserve(kTextBytes + record.size());
    while (text.size() + record.size() <= kTextBytes) text += record;
    gb_text = dir / "statement.csv";
    std::ofstream(gb_text, std::ios::binary) << text;

    // Random bytes, as a compressed package looks, written in pieces so the
    // fixture itself adds nothing to the peak memory reported.
    docx = dir / "contract.docx";
    std::ofstream out(docx, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string piece(1 << 20, '\0');
    for (std::size_t done = 0; done < kDocxBytes; done += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(piece.data() + i, &v, 8);
      }
      out << piece;
    }
    out.close();

    log = dir / "server.log";
    std::ofstream(log, std::ios::binary) << "";
    fs::resize_file(log, kLogBytes);
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

// Peak memory is the process's, so the benchmarks that report it run first,
// the largest file first: its peak is its own.
void BM_CsvSheetOf256MiB(benchmark::State& state) {
  // The same records, repeated to 256 MiB in a file of its own.
  const fs::path big = files().dir / "statement-256.csv";
  {
    const auto small = km::files::read_all(files().gb_text);
    std::ofstream out(big, std::ios::binary);
    for (std::size_t done = 0; done < kBigCsvBytes; done += small->size()) out << *small;
  }
  for (auto _ : state) {
    auto sheet = km::native_doc::read_native_csv(big, "csv");
    if (!sheet || !sheet->sheet.truncated) {
      state.SkipWithError("unexpected sheet");
      return;
    }
    state.counters["total_rows"] = static_cast<double>(sheet->sheet.total_rows);
    benchmark::DoNotOptimize(sheet);
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
  std::error_code ec;
  fs::remove(big, ec);
}
BENCHMARK(BM_CsvSheetOf256MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PreviewOfA1GiBLog(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) {
    auto p = km::native_doc::load_native_file(f.log, "server.log", "log");
    if (!p || p->text_content->size() != km::native_doc::kMaxNativeTextBytes) {
      state.SkipWithError("unexpected preview");
      return;
    }
    benchmark::DoNotOptimize(p);
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_PreviewOfA1GiBLog)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CsvSheetOf32MiB(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) {
    auto sheet = km::native_doc::read_native_csv(f.gb_text, "csv");
    if (!sheet || !sheet->sheet.truncated) {
      state.SkipWithError("unexpected sheet");
      return;
    }
    state.counters["total_rows"] = static_cast<double>(sheet->sheet.total_rows);
    benchmark::DoNotOptimize(sheet);
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_CsvSheetOf32MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each iteration: the program, then reading and decoding the same file.
void BM_DecodeGb18030BesideIconv(benchmark::State& state) {
  Files& f = files();
  double iconv_total = 0, decode_total = 0;
  for (auto _ : state) {
    iconv_total += km::bench::seconds_of("/usr/bin/iconv", {"-f", "GB18030", "-t", "UTF-8", f.gb_text.string()});
    const auto t0 = Clock::now();
    auto bytes = km::files::read_all(f.gb_text);
    auto decoded = km::native_doc::decode_native_text(*bytes);
    decode_total += seconds_since(t0);
    if (decoded.encoding_label != km::native_doc::kLabelGb18030) {
      state.SkipWithError("unexpected label");
      return;
    }
    benchmark::DoNotOptimize(decoded);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["iconv_s"] = iconv_total / n;
  state.counters["decode_s"] = decode_total / n;
  state.counters["ratio"] = decode_total / iconv_total;
}
BENCHMARK(BM_DecodeGb18030BesideIconv)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each iteration: the bare read and encoding, then the preview (stat, bounded
// read, encoding) and its JSON answer.
void BM_DocxPreviewBesideBase64(benchmark::State& state) {
  Files& f = files();
  double base_total = 0, preview_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto bytes = km::files::read_all(f.docx);
      auto b64 = km::crypto::base64_encode(*bytes);
      benchmark::DoNotOptimize(b64);
    }
    base_total += seconds_since(t0);
    t0 = Clock::now();
    auto p = km::native_doc::load_native_file(f.docx, "contract.docx", "docx");
    if (!p) {
      state.SkipWithError(p.error().text.c_str());
      return;
    }
    auto answer = km::native_doc::to_json(std::move(*p));  // as the command answers it
    preview_total += seconds_since(t0);
    benchmark::DoNotOptimize(answer);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["base64_s"] = base_total / n;
  state.counters["preview_s"] = preview_total / n;
  state.counters["ratio"] = preview_total / base_total;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_DocxPreviewBesideBase64)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    const auto ms = [](std::optional<double> s) { return s.transform([](double v) { return v * 1e3; }); };
    constexpr const char* kDecode = "BM_DecodeGb18030BesideIconv";
    constexpr const char* kDocx = "BM_DocxPreviewBesideBase64";
    constexpr const char* kBigCsv = "BM_CsvSheetOf256MiB";
    report_measured({.figure = "bench_native_doc: 32 MiB GB18030 text read and decoded beside iconv", .unit = "ms"},
                    ms(m.counter(kDecode, "decode_s")), ms(m.counter(kDecode, "iconv_s")));
    report_measured(
        {.figure = "bench_native_doc: 64 MiB Word preview and its answer beside reading and Base64-encoding it",
         .unit = "ms"},
        ms(m.counter(kDocx, "preview_s")), ms(m.counter(kDocx, "base64_s")));
    report_measured({.figure = "bench_native_doc: CSV sheet of 32 MiB", .unit = "ms"}, m.ms("BM_CsvSheetOf32MiB"));
    report_measured({.figure = "bench_native_doc: CSV sheet of 256 MiB", .unit = "ms"}, m.ms(kBigCsv));
    report_measured({.figure = "bench_native_doc: CSV sheet of 256 MiB, peak memory of the process", .unit = "MB"},
                    m.counter(kBigCsv, "peak_rss_mb"));
    report_measured({.figure = "bench_native_doc: preview of a 1 GiB log", .unit = "ms"}, m.ms("BM_PreviewOfA1GiBLog"));
  });
}
