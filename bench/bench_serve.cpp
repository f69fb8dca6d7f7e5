// One command's round trip through the real browser host, beside the same
// command through the router in process: what HTTP, the page host and the
// kept-alive loopback connection add. Each run reports the median and the
// 95th percentile of single calls (counters median_us, p95_us).
//
//   build/bench/bench_serve   # needs build/kestrelmound beside build/bench
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <vector>

#include "figures.h"
#include "lib/router/command_router.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "state/app_state.h"

namespace {

using namespace km;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The cheap synchronous command both variants call.
constexpr const char* kCommand = "get_settings";

fs::path scratch_folder() {
  // mkdtemp replaces the six X's in place, so the template has to be a writable string rather than
  // a literal.
  std::string tmpl = (fs::temp_directory_path() / "km-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Runs `call` once per iteration and reports the median and p95 of the calls.
template <typename Call>
void measure(benchmark::State& s, Call call) {
  std::vector<double> micros;
  // The clock is read before push_back runs, so growing the vector would not enter a sample, but
  // it would count in the library's own loop time; reserving up front avoids that for the first
  // 100000 calls.
  micros.reserve(100000);
  for (auto _ : s) {
    const auto t0 = Clock::now();
    call();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // With no samples, size() - 1 below would wrap around and both lookups would read past the end.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // An even count takes the upper of the two middle values: 10 samples read index 5, the sixth
  // smallest.
  s.counters["median_us"] = micros[micros.size() / 2];
  // The integer division rounds down: 200 samples read index 190, and a single sample reads index
  // 0.
  s.counters["p95_us"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
}

void BM_RouterInProcess(benchmark::State& s) {
  const fs::path root = scratch_folder();
  fs::create_directories(root / "vault");
  state::AppEnvironment env;
  env.variables["HOME"] = root.string();
  env.variables[state::kVaultRootVar] = (root / "vault").string();
  env.current_dir = root;
  env.credentials = platform::make_memory_credential_store();
  lib::RouterConfig config;
  config.state = state::build_app_state(env);
  auto router = std::make_unique<lib::CommandRouter>(config);
  const Json args = Json::object();
  measure(s, [&] {
    auto a = lib::invoke_and_wait(*router, kCommand, args);
    if (!a) s.SkipWithError(a.error().text.c_str());
    benchmark::DoNotOptimize(a);
  });
  // The router is destroyed while its folder still exists; the error_code overload then keeps a
  // failed removal from throwing.
  router.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_RouterInProcess)->UseRealTime();

void BM_ServeKeptAlive(benchmark::State& s) {
  const fs::path root = scratch_folder();
  // Found from the running binary, not the working directory: build/bench/bench_serve goes up two
  // levels to build, then down to build/kestrelmound.
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrelmound";
  platform::Command cmd{.program = program, .args = {"--serve"}};
  cmd.set_env("HOME", root.string());
  cmd.set_env("XDG_DATA_HOME", (root / "data").string());
  cmd.set_env("KESTRELMOUND_VAULT_ROOT", (root / "vault").string());
  cmd.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
  cmd.stderr_mode = platform::Stdio::kNull;
  fs::create_directories(root / "vault");
  auto child = platform::spawn(cmd);
  if (!child) return s.SkipWithError(child.error().text.c_str());
  platform::LineReader out((*child)->take_stdout());
  auto line = out.next_line();
  std::smatch m;
  // A read error and a missing line both become an empty string, which fails the match below. The
  // string needs a name because m keeps iterators into it: m[1] is the port and m[2] the token.
  const std::string first = line && *line ? **line : std::string();
  if (!std::regex_search(first, m, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/\?token=(\w+))"))) {
    (*child)->kill();
    return s.SkipWithError(("no serving line: " + first).c_str());
  }
  httplib::Client client("127.0.0.1", std::stoi(m[1].str()));
  // The calls share one connection, so connection setup does not recur in each sample.
  client.set_keep_alive(true);
  // As a browser does: no client-side Nagle delay between headers and body.
  client.set_tcp_nodelay(true);
  client.set_read_timeout(10, 0);
  const httplib::Headers headers = {{"Authorization", "Bearer " + m[2].str()}};
  const std::string path = std::string("/__km/invoke/") + kCommand;
  measure(s, [&] {
    auto res = client.Post(path.c_str(), headers, "{}", "application/json");
    if (!res || res->status != 200) s.SkipWithError("the command failed");
    benchmark::DoNotOptimize(res);
  });
  (*child)->signal_group(SIGTERM);
  (void)(*child)->wait_for(std::chrono::seconds(10));
  (*child)->kill();
  // The folder goes last, after the child has had SIGTERM, up to ten seconds to exit, and then
  // kill().
  std::error_code ec;
  fs::remove_all(root, ec);
}
// Wall time drives the iteration count, since the work happens in another process and this
// thread's CPU time would miss it.
BENCHMARK(BM_ServeKeptAlive)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    for (const char* at : {"median", "p95"}) {
      // Must spell the keys that measure() sets, median_us and p95_us; the benchmark names below
      // must likewise match the registered functions.
      const std::string counter = std::string(at) + "_us";
      report_measured({.figure = std::string("bench_serve: get_settings through the browser host, kept alive, ") + at +
                                 ", beside the router in process",
                       .unit = "us"},
                      m.counter("BM_ServeKeptAlive", counter), m.counter("BM_RouterInProcess", counter));
    }
  });
}
