// The program folders' swap stopped between every two of its steps (a child
// process that ends there, as a machine that stops would): at no point is
// the program folder missing except inside the two-rename path's one window,
// and the start-up step then leaves one whole version in place, the other
// beside it as `.old`, and no journal.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "updates/hand_over.h"

namespace {

using namespace km::updates;
using km::test::read_file;
using km::test::write_file;
namespace fs = std::filesystem;

constexpr int kStepCount = 5;

// The version a folder holds, "-" when it is missing.
std::string version_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return "-";
  return read_file(dir / "VERSION");
}

// Runs `op` in a child that ends right after its `stop`-th step (0: runs
// to the end); returns whether the child ended where it was told.
template <class Op>
bool run_until(int stop, Op op) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int n = 0;
    auto done = op([&](SwapStep) {
      if (++n == stop) ::_exit(0);
    });
    ::_exit(done ? (stop == 0 ? 0 : 3) : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Folders {
  km::test::TempDir root;
  fs::path app = root.path() / "app";
  fs::path staged = root.path() / "app.new";
  fs::path old = root.path() / "app.old";
  fs::path journal = swap_journal_path(app);
  Folders() {
    write_file(app / "VERSION", "old");
    write_file(app / "kestrelmound", "old program");
    write_file(staged / "VERSION", "new");
    write_file(staged / "kestrelmound", "new program");
    write_file(old / "VERSION", "older, left by an earlier update");
  }
  std::string state() const { return version_in(app) + " " + version_in(staged) + " " + version_in(old); }
};

TEST(SwapKill, ASwapStoppedAfterAnyStepIsFinishedAtStartUp) {
  struct Row {
    bool exchange;
    int stop;
    std::string after_stop;  // app, app.new, app.old
    std::string after_start;
  };
  const Row rows[] = {
      // One exchange: the folder is never missing.
      {true, 1, "old new -", "old new -"},
      {true, 2, "old new -", "old new -"},
      {true, 3, "new old -", "new - old"},
      {true, 4, "new - old", "new - old"},
      {true, 5, "new - old", "new - old"},
      {true, 0, "new - old", "new - old"},
      // Two renames: only between them is the folder missing.
      {false, 1, "old new -", "old new -"},
      {false, 2, "old new -", "old new -"},
      {false, 3, "- new old", "new - old"},
      {false, 4, "new - old", "new - old"},
      {false, 5, "new - old", "new - old"},
      {false, 0, "new - old", "new - old"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE((r.exchange ? "exchange, stop " : "renames, stop ") + std::to_string(r.stop));
    Folders f;
    ASSERT_TRUE(run_until(r.stop, [&](auto hook) { return swap_program_folders(f.app, hook, r.exchange); }));
    EXPECT_EQ(f.state(), r.after_stop);
    EXPECT_EQ(finish_interrupted_swap(f.app), fs::exists(f.journal));
    EXPECT_EQ(f.state(), r.after_start);
    EXPECT_FALSE(fs::exists(f.journal));
    if (version_in(f.app) == "new") EXPECT_EQ(read_file(f.app / "kestrelmound"), "new program");
    // A swap that had not begun is made whole by the next hand-over.
    if (fs::exists(f.staged)) {
      ASSERT_TRUE(swap_program_folders(f.app, {}, r.exchange));
      EXPECT_EQ(f.state(), "new - old");
    }
  }
}

TEST(SwapKill, ARestoreStoppedAfterAnyStepIsFinishedAtStartUp) {
  struct Row {
    bool exchange;
    int stop;
    std::string after_stop;
    std::string after_start;
  };
  const Row rows[] = {
      {true, 1, "new - old", "new - old"},
      {true, 2, "new - old", "new - old"},
      {true, 3, "old - new", "old - -"},
      {true, 4, "old new -", "old - -"},
      {true, 5, "old - -", "old - -"},
      {true, 0, "old - -", "old - -"},
      {false, 1, "new - old", "new - old"},
      {false, 2, "new - old", "new - old"},
      {false, 3, "- new old", "old - -"},
      {false, 4, "old new -", "old - -"},
      {false, 5, "old - -", "old - -"},
      {false, 0, "old - -", "old - -"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE((r.exchange ? "exchange, stop " : "renames, stop ") + std::to_string(r.stop));
    Folders f;
    ASSERT_TRUE(swap_program_folders(f.app, {}, r.exchange));
    ASSERT_EQ(f.state(), "new - old");
    ASSERT_TRUE(run_until(r.stop, [&](auto hook) { return restore_previous_program(f.app, hook, r.exchange); }));
    EXPECT_EQ(f.state(), r.after_stop);
    (void)finish_interrupted_swap(f.app);
    EXPECT_EQ(f.state(), r.after_start);
    EXPECT_FALSE(fs::exists(f.journal));
  }
}

TEST(SwapKill, RefusalsAndTheToolsCommandLine) {
  Folders f;
  fs::remove_all(f.staged);
  auto none = swap_program_folders(f.app);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "没有待安装的新版本: " + f.staged.string());
  EXPECT_EQ(f.state(), "old - older, left by an earlier update");
  fs::remove_all(f.old);
  auto no_old = restore_previous_program(f.app);
  ASSERT_FALSE(no_old);
  EXPECT_EQ(no_old.error().text, "没有可恢复的旧版本: " + f.old.string());
  EXPECT_FALSE(finish_interrupted_swap(f.app)) << "no journal: nothing to finish";

  // A first install: the staged folder is moved in.
  fs::remove_all(f.app);
  write_file(f.staged / "VERSION", "new");
  EXPECT_EQ(run_swap_tool({std::string(kSwapToolOption), "swap", f.app.string()}), 0);
  EXPECT_EQ(f.state(), "new - -");
  EXPECT_EQ(run_swap_tool({std::string(kSwapToolOption), "swap", f.app.string()}), 1);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {std::string(kSwapToolOption), "swap"}, {std::string(kSwapToolOption), "move", f.app.string()},
           {std::string(kSwapToolOption), "swap", "relative/app"}}) {
    EXPECT_EQ(run_swap_tool(args), 2);
  }
  // A journal that does not read, the program folder gone: the old version
  // comes back.
  write_file(f.old / "VERSION", "old");
  fs::remove_all(f.app);
  write_file(f.journal, "garbage");
  EXPECT_TRUE(finish_interrupted_swap(f.app));
  EXPECT_EQ(f.state(), "old - -");
}

}  // namespace
