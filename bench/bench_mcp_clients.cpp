// The AI client writers on a home where every client is present, each
// beside its bare floor:
//
// - the catalogue (target 20 ms) beside stat-ing every path it names and
//   reading the files it parses;
// - one install into a 5 MB Cursor file (target 200 ms) beside copying the
//   file (read it, write it to a new file, fsync, rename), which every safe
//   rewrite must do at least, and beside parsing and writing the JSON alone;
// - installing into every detected client (target 500 ms), and the start-up
//   repair when Kimi's entries are current (target 50 ms), which reads only.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "figures.h"
#include "mcp/clients/client_catalogue.h"
#include "mcp/clients/config_files.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const km::mcp::McpServerLaunch kLaunch{.command = "/opt/km/.venv/bin/python",
                                       .args = {"/srv/vault/core/mcp_server.py", "--db", "/srv/vault/kestrelmound.db"},
                                       .cwd = "/srv/vault",
                                       .db_path = "/srv/vault/kestrelmound.db"};

// A home folder under the system's temporary folder holding every client's
// folder and, with `installed`, its entries.
struct BenchHome {
  fs::path root;
  km::mcp::ClientEnvironment env;
  explicit BenchHome(bool installed) {
    root = fs::temp_directory_path() / ("km-bench-mcp-clients-" + std::to_string(::getpid()));
    fs::remove_all(root);
    env = {.home = root / "home", .app_data = root / "appdata"};
    for (const char* f : {".workbuddy", ".codebuddy", ".claude", ".cursor", ".codex", ".gemini/config",
                          ".codeium/windsurf", ".kimi-code", ".kimi/daimon"}) {
      fs::create_directories(env.home / f);
    }
    for (const char* f : {"WorkBuddy", "CodeBuddy", "Claude", "kimi-desktop"}) fs::create_directories(*env.app_data / f);
    if (installed) {
      for (const char* id : {"workbuddy", "claude_desktop", "claude_code", "cursor", "codex", "gemini_cli", "windsurf",
                             "kimi_work"}) {
        (void)km::mcp::install_mcp_client_config(kLaunch, env, id);
      }
    }
  }
  ~BenchHome() { fs::remove_all(root); }
};

// Every path the catalogue looks at, and the files it parses.
std::vector<fs::path> catalogue_paths(const km::mcp::ClientEnvironment& env) {
  namespace m = km::mcp;
  std::vector<fs::path> out{m::codex_config_path(env),          m::cursor_config_path(env),
                            m::windsurf_config_path(env),       m::claude_code_config_path(env),
                            m::claude_desktop_config_path(env), m::gemini_mcp_config_path(env),
                            m::gemini_settings_path(env)};
  for (const auto& p : m::kimi_install_targets(env)) out.push_back(p);
  for (const auto& p : m::workbuddy_candidate_paths(env)) out.push_back(p);
  return out;
}

void BM_CatalogueBesideItsStats(benchmark::State& state) {
  BenchHome home(true);
  const auto paths = catalogue_paths(home.env);
  double total = 0, floor_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(km::mcp::write_client_configs(km::mcp::build_client_configs(kLaunch, home.env)));
    const auto t1 = Clock::now();
    for (const auto& p : paths) {
      std::error_code ec;
      benchmark::DoNotOptimize(fs::exists(p, ec));
      benchmark::DoNotOptimize(fs::exists(p.parent_path(), ec));
      if (auto text = km::files::read_all(p)) benchmark::DoNotOptimize(text->size());
    }
    const auto t2 = Clock::now();
    total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    floor_total += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["catalogue_ms"] = total / n;
  state.counters["floor_ms"] = floor_total / n;
}
BENCHMARK(BM_CatalogueBesideItsStats)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_InstallIntoFiveMegabyteFileBesideCopy(benchmark::State& state) {
  BenchHome home(false);
  // Many other servers with long argument lists: about 5 MB of JSON.
  std::string big = "{\"mcpServers\":{";
  for (int i = 0; big.size() < 5'000'000; ++i) {
    if (i > 0) big += ",";
    big += "\"server" + std::to_string(i) + "\":{\"command\":\"/usr/bin/node\",\"args\":[\"" + std::string(200, 'a') +
           "\"],\"env\":{\"K\":\"" + std::to_string(i) + "\"}}";
  }
  big += "}}";
  const fs::path file = km::mcp::cursor_config_path(home.env);
  const fs::path copy = home.root / "copy.json";
  const km::Json entry = km::mcp::stdio_server_entry(kLaunch);
  double total = 0, floor_total = 0, json_total = 0;
  for (auto _ : state) {
    const auto j0 = Clock::now();
    benchmark::DoNotOptimize(km::dump_pretty(km::parse_json(big).value()));
    json_total += std::chrono::duration<double, std::milli>(Clock::now() - j0).count();
    (void)km::files::write_atomic(file, big);
    const auto t0 = Clock::now();
    if (!km::mcp::merge_json_entry(file, entry)) state.SkipWithError("install failed");
    const auto t1 = Clock::now();
    auto text = km::files::read_all(file);
    if (text) (void)km::files::write_atomic(copy, *text);
    const auto t2 = Clock::now();
    total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    floor_total += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["install_ms"] = total / n;
  state.counters["copy_floor_ms"] = floor_total / n;
  state.counters["ratio"] = total / floor_total;
  // Parsing and writing the document alone, without any file work.
  state.counters["json_only_ms"] = json_total / n;
}
BENCHMARK(BM_InstallIntoFiveMegabyteFileBesideCopy)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_InstallAllDetected(benchmark::State& state) {
  BenchHome home(false);
  for (auto _ : state) {
    const auto result = km::mcp::install_all_detected_clients(kLaunch, home.env);
    if (result.installed.size() != 8) state.SkipWithError("not every client installed");
  }
}
BENCHMARK(BM_InstallAllDetected)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StartupRefreshWithCurrentEntries(benchmark::State& state) {
  BenchHome home(true);
  for (auto _ : state) {
    km::mcp::refresh_kimi_client_configs(home.env, [] { return kLaunch; });
  }
}
BENCHMARK(BM_StartupRefreshWithCurrentEntries)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    constexpr const char* kCatalogue = "BM_CatalogueBesideItsStats";
    constexpr const char* kInstall = "BM_InstallIntoFiveMegabyteFileBesideCopy";
    report_measured({.figure = "bench_mcp_clients: client catalogue beside stat-ing its paths and reading its files",
                     .unit = "ms",
                     .target_value = 20.0},
                    m.counter(kCatalogue, "catalogue_ms"), m.counter(kCatalogue, "floor_ms"));
    report_measured({.figure = "bench_mcp_clients: install into a 5 MB Cursor file beside a safe copy of it",
                     .unit = "ms",
                     .target_value = 200.0},
                    m.counter(kInstall, "install_ms"), m.counter(kInstall, "copy_floor_ms"));
    report_measured({.figure = "bench_mcp_clients: install into a 5 MB Cursor file beside parsing and writing its JSON",
                     .unit = "ms"},
                    m.counter(kInstall, "install_ms"), m.counter(kInstall, "json_only_ms"));
    report_measured(
        {.figure = "bench_mcp_clients: install into every detected client", .unit = "ms", .target_value = 500.0},
        m.ms("BM_InstallAllDetected"));
    report_measured(
        {.figure = "bench_mcp_clients: start-up repair with current entries", .unit = "ms", .target_value = 50.0},
        m.ms("BM_StartupRefreshWithCurrentEntries"));
  });
}
