// Start-up time of the whole program: from process start to the window "main"
// having loaded its page (under a private Xvfb screen when no display is
// set), and to the browser host printing its address. Each iteration starts
// a fresh process on an empty vault and ends it with SIGTERM.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "kestrelmound";
}

// A child process with one of its output streams on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

std::optional<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int fd_to_pipe) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], fd_to_pipe);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  std::vector<char*> env, args;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return std::nullopt;
  }
  return Child{pid, pipefd[0]};
}

// Reads `fd` until `marker` appears; returns what was read, or nullopt at end of stream.
std::optional<std::string> read_until(int fd, const std::string& marker) {
  std::string seen;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(marker) != std::string::npos) return seen;
  }
}

void stop(Child& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGTERM);
    int status = 0;
    waitpid(c.pid, &status, 0);
  }
  if (c.out >= 0) close(c.out);
  c = Child{};
}

// A private X screen and session bus shared by every iteration.
struct Desktop {
  Child xvfb, bus;
  std::vector<std::string> env;
  bool ok = false;

  Desktop() {
    if (!std::getenv("DISPLAY")) {
      auto x = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, 3);
      if (!x) return;
      xvfb = *x;
      auto number = read_until(xvfb.out, "\n");
      if (!number) return;
      env.push_back("DISPLAY=:" + number->substr(0, number->find('\n')));
    }
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      auto b = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, 1);
      if (b) {
        bus = *b;
        if (auto address = read_until(bus.out, "\n"))
          env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address->substr(0, address->find('\n')));
      }
    }
    ok = true;
  }
  ~Desktop() {
    stop(bus);
    stop(xvfb);
  }
};

fs::path fresh_vault(const std::string& tag) {
  const fs::path dir = fs::temp_directory_path() / ("km-bench-" + tag + "-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "vault", ec);
  return dir;
}

// Runs one start-up and returns its seconds, or a negative value on failure.
double one_start(const std::vector<std::string>& argv, std::vector<std::string> env, int stream,
                 const std::string& marker, const fs::path& dir) {
  env.push_back("KESTRELMOUND_VAULT_ROOT=" + (dir / "vault").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  const auto t0 = Clock::now();
  auto child = spawn(argv, env, stream);
  if (!child) return -1;
  const bool shown = read_until(child->out, marker).has_value();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop(*child);
  return shown ? seconds : -1;
}

void BM_StartupToShownWindow(benchmark::State& state) {
  static Desktop desktop;
  if (!desktop.ok) return state.SkipWithError("no X screen (Xvfb) available");
  const fs::path dir = fresh_vault("window");
  for (auto _ : state) {
    const double s = one_start({program_path().string()}, desktop.env, 2, "window main shown", dir);
    if (s < 0) return state.SkipWithError("the window did not show its page");
    state.SetIterationTime(s);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_StartupToShownWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StartupToServingBrowserHost(benchmark::State& state) {
  const fs::path dir = fresh_vault("serve");
  for (auto _ : state) {
    const double s = one_start({program_path().string(), "--serve"}, {}, 1, "serving http://", dir);
    if (s < 0) return state.SkipWithError("the browser host did not start");
    state.SetIterationTime(s);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_StartupToServingBrowserHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
