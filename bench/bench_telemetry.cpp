// Telemetry on the paths users wait on:
//
// - a client log report's append into a full spool (200 lines of about 650
//   bytes, as the front end's reports make them), with its masking: this
//   runs on the window's thread. Target: at most 1 ms. Beside it, its floor:
//   one atomic replace of the same spool without a disk flush, and for
//   comparison the same replace with a flush (what each append cost before);
// - the upload of 200 spooled events to a loopback fake of the service, 25
//   per request as the service takes them, until the spool is gone. Target:
//   at most 20 ms per batch of 25.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "figures.h"
#include "telemetry/redaction.h"
#include "telemetry/telemetry.h"
#include "telemetry/upload.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;

struct TempHome {
  fs::path root = fs::temp_directory_path() / ("km-bench-telemetry-" + std::to_string(::getpid()));
  fs::path home = root / ".kestrelmound";
  fs::path spool = km::telemetry::telemetry_spool_path(home);
  TempHome() { fs::create_directories(home); }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

km::telemetry::TelemetryEvent report_event(int i) {
  // A window error as the front end reports it: a message and a short stack.
  return km::telemetry::new_telemetry_event(
      "error", "frontend", "ui_uncaught_error", "UI_ERROR",
      "TypeError: Cannot read properties of undefined (reading 'pages') #" + std::to_string(i),
      km::Json{{"lineno", 120 + i},
               {"colno", 17},
               {"stack", "TypeError: Cannot read properties of undefined (reading 'pages')\n"
                         "    at ReaderPane (app://localhost/assets/index-3f2a1b.js:120:17)\n"
                         "    at renderWithHooks (app://localhost/assets/index-3f2a1b.js:4410:22)\n"
                         "    at updateFunctionComponent (app://localhost/assets/index-3f2a1b.js:6120:20)"}});
}

std::string full_spool() {
  std::string content;
  for (int i = 0; i < 200; ++i) {
    auto e = report_event(i);
    e.message = km::telemetry::redact_telemetry_text(e.message, 1000);
    content += km::telemetry::telemetry_spool_line(e) + "\n";
  }
  return content;
}

void BM_ReportIntoFullSpool(benchmark::State& state) {
  TempHome t;
  const std::string content = full_spool();
  (void)km::files::write_atomic(t.spool, content, 0600);
  int i = 0;
  for (auto _ : state) {
    km::telemetry::record_telemetry_event(t.home, true, std::nullopt, report_event(i++));
  }
  state.counters["spool_bytes"] = static_cast<double>(fs::file_size(t.spool));
}
BENCHMARK(BM_ReportIntoFullSpool)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_FloorReplaceSpool(benchmark::State& state) {
  TempHome t;
  const std::string content = full_spool();
  const auto flush = state.range(0) ? km::files::Flush::yes : km::files::Flush::no;
  for (auto _ : state) {
    benchmark::DoNotOptimize(km::files::write_atomic(t.spool, content, 0600, flush));
  }
  state.SetLabel(state.range(0) ? "flushed to disk (the former append)" : "not flushed (floor)");
}
BENCHMARK(BM_FloorReplaceSpool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Upload200Events(benchmark::State& state) {
  TempHome t;
  httplib::Server server;
  std::atomic<int> batches{0};
  server.Post(km::telemetry::kTelemetryBatchPath, [&](const httplib::Request&, httplib::Response& res) {
    ++batches;
    res.set_content(R"({"ok":true})", "application/json");
  });
  // Headers and body in one go, as a real service answers; otherwise the
  // delayed acknowledgement of the second write is what gets measured.
  server.set_tcp_nodelay(true);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  km::telemetry::UploadConfig config;
  config.home_dir = t.home;
  config.request_context = [port](bool) {
    return km::account::ServiceRequestContext{"http://127.0.0.1:" + std::to_string(port), "token", "hash"};
  };
  config.network.proxy_environment = std::map<std::string, std::string>{};
  auto uploader = km::telemetry::TelemetryUploader::create(std::move(config));
  const std::string content = full_spool();

  for (auto _ : state) {
    state.PauseTiming();
    (void)km::files::write_atomic(t.spool, content, 0600);
    state.ResumeTiming();
    // 8 batches; a service that stops accepting ends the run instead of looping.
    for (int round = 0; round < 16 && fs::exists(t.spool); ++round) uploader->flush(true, false);
  }
  state.counters["batches_per_upload"] =
      benchmark::Counter(static_cast<double>(batches.load()) / static_cast<double>(state.iterations()));
  server.stop();
  serving.join();
}
BENCHMARK(BM_Upload200Events)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    report_measured({.figure = "bench_telemetry: client report into a full spool beside one unflushed replace of it",
                     .unit = "ms",
                     .target_value = 1.0},
                    m.ms("BM_ReportIntoFullSpool"), m.ms("BM_FloorReplaceSpool/0"));
    report_measured(
        {.figure = "bench_telemetry: one flushed replace of the spool (what an append cost before)", .unit = "ms"},
        m.ms("BM_FloorReplaceSpool/1"));
    constexpr const char* kUpload = "BM_Upload200Events";
    const auto batches = m.counter(kUpload, "batches_per_upload");
    report_measured(
        {.figure = "bench_telemetry: upload of 200 events, per batch of 25", .unit = "ms", .target_value = 20.0},
        batches && *batches > 0 ? m.ms(kUpload).transform([&](double v) { return v / *batches; }) : std::nullopt);
  });
}
