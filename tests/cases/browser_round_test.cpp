// Rounds through the browser host of the real program: a new user creates a
// case, sees it listed with zero counts, renames, groups and deletes it; a
// file that never ends is ignored promptly. The HTTP side is a small Python
// script, so the test speaks to the program exactly as a browser page does.
#include <gtest/gtest.h>

#include <filesystem>

#include "sidecar/process.h"
#include "test_support/temp_dir.h"

namespace km {
namespace {

// Runs one of the browser scripts against the built program on a fresh
// scratch folder; the script prints "ok" when every step answered as expected.
void run_browser_script(const char* name) {
  const std::filesystem::path program = std::filesystem::path(KM_BINARY_ROOT) / "kestrelmound";
  const std::filesystem::path script = std::filesystem::path(KM_SOURCE_ROOT) / "tests/cases/scripts" / name;
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  test::TempDir scratch;
  auto out = sidecar::run(sidecar::Command{.program = "/usr/bin/python3",
                                           .args = {script.string(), program.string(), scratch.path().string()}},
                          {.timeout = std::chrono::minutes(3)});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "ok\n");
}

TEST(BrowserHost, ANewUserCreatesListsRenamesGroupsAndDeletesACase) { run_browser_script("browser_round.py"); }

// A file that reports size 0 and never ends (/proc/self/pagemap) is ignored
// promptly instead of holding a worker for ever.
TEST(BrowserHost, IgnoringAFileThatNeverEndsAnswers) { run_browser_script("ignore_endless_file.py"); }

// Mirror status of a real mirror (pipes, sockets, links and stubs in it) and
// opening a document's original from the mirror once its project folder is
// gone, with a recording opener in place of the desktop's.
TEST(BrowserHost, MirrorStatusAndOpeningAnOriginal) { run_browser_script("case_folders_round.py"); }

}  // namespace
}  // namespace km
