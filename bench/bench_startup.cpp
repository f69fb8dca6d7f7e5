// Start-up of the desktop window beside a bare WebKitGTK 4.1 window under one
// private Xvfb screen: from process start to the window having loaded its
// page, with a fresh vault (and fresh web storage) each start and with one
// vault reused across starts, and the private memory of each process tree
// (the program and every process it started: WebKit's web and network
// processes among them) once both have sat idle after showing. Product and
// floor start in turn, round after round, so a loaded machine slows both,
// each start after a pause that lets the desktop settle from the last.
// The product is the program as it is installed: the program file beside
// resources/runtime holding the scripts and the stamp naming their version,
// laid out in a temporary folder the way an installer lays it out. The
// program started from its build folder finds the source's runtime, which
// has no stamp, and so copies and compiles the scripts into the vault at
// every start: it is measured beside the others as a comparison, without a
// target.
// The floor is this program itself started with --bare-window: a 1440 × 900
// window whose one view loads a one-line page, with its storage in the same
// folders the product is given. Also the browser host's start to printing
// its address.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBareWindowFlag = "--bare-window";
constexpr const char* kProductShown = "window main shown";
constexpr const char* kBareShown = "bare window shown";
// Rounds of the interleaved window measurement, and how long a shown window
// sits before its memory is read: the page's start-up reads (the update check
// among them) and the web process's first collections are over by then; at
// 4 s the page was still growing by 10-20 MB, from 8 s on it holds steady.
constexpr int kRounds = 7;
constexpr auto kIdle = std::chrono::milliseconds(8000);
// After a window ends, the next start waits this long. Without the pause the
// start that followed a window stopped the moment it showed was the slow one
// of its pair, product or floor alike (the cause not traced): in one run the
// product's reused start came out at 1.84x the floor's and the floor's fresh
// start 264 ms slower than its reused one; with it, 1.03x the next run.
constexpr auto kSettle = std::chrono::milliseconds(2000);

fs::path self_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

fs::path program_path() { return self_path().parent_path().parent_path() / "kestrelmound"; }

// The scripts the built program uses: the source tree's, found beside the build folder.
fs::path source_runtime() { return program_path().parent_path().parent_path() / "resources" / "runtime"; }

// ---- the installed program

// The program laid out as an installer lays it out, in a temporary folder:
// <folder>/kestrelmound (a hard link to the built program, a copy where no
// link can be made: the program must see its own folder as /proc/self/exe)
// and <folder>/resources/runtime with copies of the scripts' trees, the
// stamp an installer writes and, linked, the interpreter and the OCR worker
// the build uses. Removed with the object.
struct InstalledProgram {
  fs::path folder;
  fs::path program;
  bool ok = false;

  InstalledProgram() {
    folder = fs::temp_directory_path() / ("km-bench-installed-" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(folder, ec);
    const fs::path runtime = folder / "resources" / "runtime";
    fs::create_directories(runtime, ec);
    if (ec) return;
    program = folder / "kestrelmound";
    fs::create_hard_link(program_path(), program, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(program_path(), program, ec);
      if (ec) return;
    }
    const fs::path source = source_runtime();
    for (const char* tree : {"core", "engines"}) {
      fs::copy(source / tree, runtime / tree, fs::copy_options::recursive, ec);
      if (ec) return;
    }
    for (const char* linked : {".venv", "local-ocr"}) {
      if (fs::exists(source / linked, ec)) fs::create_directory_symlink(source / linked, runtime / linked, ec);
      if (ec) return;
    }
    std::ofstream(runtime / "runtime_stamp.txt") << "bench-installed\n";
    ok = fs::exists(runtime / "runtime_stamp.txt", ec) && fs::exists(runtime / "core" / "schema.sql", ec);
  }
  ~InstalledProgram() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// ---- the floor: a bare window, run in a child of this program

int run_bare_window() {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), "bare", "webview", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "bare", "webview", nullptr);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::fprintf(stderr, "%s\n", kBareShown);
                     std::fflush(stderr);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  webkit_web_view_load_html(view, "<!doctype html><html><body><p>bare</p></body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- child processes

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

// ---- process trees

// The parent of `pid` from /proc/<pid>/stat, or -1.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(text.substr(close_paren + 2));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// `root` and every process descending from it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // (pid, parent)
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = std::stoi(name);
    all.emplace_back(pid, parent_of(pid));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : all)
      if (ppid == tree[i]) tree.push_back(pid);
  }
  return tree;
}

// Private (clean + dirty) kilobytes of one process, from smaps_rollup.
long private_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long total = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
      total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return total;
}

double tree_private_mb(pid_t root) {
  long kb = 0;
  for (pid_t pid : process_tree(root)) kb += private_kb(pid);
  return static_cast<double>(kb) / 1024.0;
}

// Whether `pid` still runs (a zombie does not).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] != 'Z';
}

// Ends the child with SIGTERM and waits for it and for every process it had
// started (WebKit's helpers outlive their window for a moment, and the next
// start would meet them still holding its storage), at most 10 s.
void stop(Child& c) {
  if (c.pid > 0) {
    const std::vector<pid_t> tree = process_tree(c.pid);
    kill(c.pid, SIGTERM);
    int status = 0;
    waitpid(c.pid, &status, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && std::any_of(tree.begin() + 1, tree.end(), running))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (c.out >= 0) close(c.out);
  c = Child{};
}

// ---- the desktop both windows open on

// A private X screen and session bus shared by every start. The screen
// never resets when its last client leaves (-noreset): at each reset it makes
// its socket file again, and on a machine where other X servers of the same
// number come and go in namespaces of their own (this Xvfb makes no lock file
// here, so -displayfd picks the same number as theirs) that file is theirs to
// remove; a start that connected as the screen reset waited for its
// connection's setup forever (three runs in four stuck so, product and floor
// alike, in XOpenDisplay with the screen idle). Every start after a reset
// also paid for the screen's new generation, product and floor alike: the
// floor's median start was 539-562 ms with resets and 390-400 ms without.
struct Desktop {
  Child xvfb, bus;
  std::vector<std::string> env;
  bool ok = false;

  Desktop() {
    if (!std::getenv("DISPLAY")) {
      auto x = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}, {}, 3);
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

fs::path fresh_dir(const std::string& tag) {
  const fs::path dir = fs::temp_directory_path() / ("km-bench-" + tag + "-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "vault", ec);
  return dir;
}

struct Start {
  double seconds = -1;  // negative: it never showed
  double private_mb = 0;
};

// Starts `argv` with its vault and storage in `dir`, times it to `marker` on
// `stream`; with `idle_memory`, reads its tree's private memory after the idle wait.
Start one_start(const std::vector<std::string>& argv, std::vector<std::string> env, int stream,
                const std::string& marker, const fs::path& dir, bool idle_memory) {
  env.push_back("KESTRELMOUND_VAULT_ROOT=" + (dir / "vault").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  Start s;
  const auto t0 = Clock::now();
  auto child = spawn(argv, env, stream);
  if (!child) return s;
  const bool shown = read_until(child->out, marker).has_value();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (shown && idle_memory) {
    // The log goes on being written while the window idles: keep reading it
    // so the child never blocks on a full pipe.
    const int fd = child->out;
    std::thread drain([fd] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
    std::this_thread::sleep_for(kIdle);
    s.private_mb = tree_private_mb(child->pid);
    stop(*child);
    drain.join();
  } else {
    stop(*child);
  }
  if (shown) s.seconds = seconds;
  return s;
}

// One start of a window, then the pause before the next.
Start window_start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& marker,
                   const fs::path& dir, bool idle_memory) {
  const Start s = one_start(argv, env, 2, marker, dir, idle_memory);
  std::this_thread::sleep_for(kSettle);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Prints one series in the order it was measured, so a reader sees how far a
// loaded machine spread it.
void print_series(const char* name, const std::vector<double>& v) {
  std::printf("  %-22s", name);
  for (double x : v) std::printf(" %5.0f", x);
  std::printf("\n");
}

// One round: the installed product, the product from its build folder and
// the floor on fresh folders, then on the folders each reuses; memory from
// the installed product's and the floor's reused starts.
void BM_WindowBesideBareWebKit(benchmark::State& state) {
  static Desktop desktop;
  if (!desktop.ok) return state.SkipWithError("no X screen (Xvfb) available");
  const InstalledProgram installed;
  if (!installed.ok) return state.SkipWithError("the installed layout could not be made");
  const std::vector<std::string> product = {installed.program.string()};
  const std::vector<std::string> built = {program_path().string()};
  const std::vector<std::string> bare = {self_path().string(), kBareWindowFlag};
  std::vector<double> product_fresh, built_fresh, bare_fresh, product_reused, built_reused, bare_reused, product_mb,
      bare_mb;
  const fs::path product_kept = fresh_dir("window-kept");
  const fs::path built_kept = fresh_dir("built-kept");
  const fs::path bare_kept = fresh_dir("bare-kept");
  // One start of each before the rounds fills the reused folders.
  window_start(product, desktop.env, kProductShown, product_kept, false);
  window_start(built, desktop.env, kProductShown, built_kept, false);
  window_start(bare, desktop.env, kBareShown, bare_kept, false);
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const fs::path pf = fresh_dir("window-fresh"), uf = fresh_dir("built-fresh"), bf = fresh_dir("bare-fresh");
      const Start a = window_start(product, desktop.env, kProductShown, pf, false);
      const Start e = window_start(built, desktop.env, kProductShown, uf, false);
      const Start b = window_start(bare, desktop.env, kBareShown, bf, false);
      const Start c = window_start(product, desktop.env, kProductShown, product_kept, true);
      const Start f = window_start(built, desktop.env, kProductShown, built_kept, false);
      const Start d = window_start(bare, desktop.env, kBareShown, bare_kept, true);
      std::error_code ec;
      fs::remove_all(pf, ec);
      fs::remove_all(uf, ec);
      fs::remove_all(bf, ec);
      if (a.seconds < 0 || c.seconds < 0) return state.SkipWithError("the installed window did not show its page");
      if (e.seconds < 0 || f.seconds < 0) return state.SkipWithError("the built window did not show its page");
      if (b.seconds < 0 || d.seconds < 0) return state.SkipWithError("the bare window did not show its page");
      product_fresh.push_back(a.seconds * 1000);
      built_fresh.push_back(e.seconds * 1000);
      bare_fresh.push_back(b.seconds * 1000);
      product_reused.push_back(c.seconds * 1000);
      built_reused.push_back(f.seconds * 1000);
      bare_reused.push_back(d.seconds * 1000);
      product_mb.push_back(c.private_mb);
      bare_mb.push_back(d.private_mb);
    }
  }
  std::error_code ec;
  fs::remove_all(product_kept, ec);
  fs::remove_all(built_kept, ec);
  fs::remove_all(bare_kept, ec);
  const double pf = median(product_fresh), uf = median(built_fresh), bf = median(bare_fresh);
  const double pr = median(product_reused), ur = median(built_reused), br = median(bare_reused);
  const double pm = median(product_mb), bm = median(bare_mb);
  state.counters["fresh_ms"] = pf;
  state.counters["fresh_built_ms"] = uf;
  state.counters["fresh_bare_ms"] = bf;
  state.counters["reused_ms"] = pr;
  state.counters["reused_built_ms"] = ur;
  state.counters["reused_bare_ms"] = br;
  state.counters["idle_private_MB"] = pm;
  state.counters["idle_private_bare_MB"] = bm;
  using km::bench::report_figure;
  report_figure({.figure = "bench_startup: window start to shown, fresh vault, beside a bare WebKitGTK window",
                 .unit = "ms", .product = pf, .floor = bf, .target_ratio = 1.1});
  report_figure({.figure = "bench_startup: window start to shown, reused vault, beside a bare WebKitGTK window",
                 .unit = "ms", .product = pr, .floor = br, .target_ratio = 1.1});
  report_figure({.figure = "bench_startup: window start to shown from the build folder (scripts copied at every "
                           "start), fresh vault, beside a bare WebKitGTK window (comparison)",
                 .unit = "ms", .product = uf, .floor = bf});
  report_figure({.figure = "bench_startup: window start to shown from the build folder (scripts copied at every "
                           "start), reused vault, beside a bare WebKitGTK window (comparison)",
                 .unit = "ms", .product = ur, .floor = br});
  report_figure({.figure = "bench_startup: idle private memory of the window's process tree beside the bare window's",
                 .unit = "MB", .product = pm, .floor = bm, .target_ratio = 1.3});
  std::printf("window start (median of %d, ms): installed fresh %.0f vs bare %.0f (%.2fx), reused %.0f vs bare %.0f "
              "(%.2fx); from the build folder fresh %.0f (%.2fx), reused %.0f (%.2fx); "
              "idle private memory %.0f MB vs bare %.0f MB (%.2fx)\n",
              kRounds, pf, bf, pf / bf, pr, br, pr / br, uf, uf / bf, ur, ur / br, pm, bm, pm / bm);
  print_series("installed fresh ms", product_fresh);
  print_series("built fresh ms", built_fresh);
  print_series("bare fresh ms", bare_fresh);
  print_series("installed reused ms", product_reused);
  print_series("built reused ms", built_reused);
  print_series("bare reused ms", bare_reused);
}
BENCHMARK(BM_WindowBesideBareWebKit)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_StartupToServingBrowserHost(benchmark::State& state) {
  const fs::path dir = fresh_dir("serve");
  for (auto _ : state) {
    const Start s = one_start({program_path().string(), "--serve"}, {}, 1, "serving http://", dir, false);
    if (s.seconds < 0) return state.SkipWithError("the browser host did not start");
    state.SetIterationTime(s.seconds);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_StartupToServingBrowserHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kBareWindowFlag) == 0) return run_bare_window();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
