// Rounds through the browser host of the real program: a new user creates a
// case, sees it listed with zero counts, renames, groups and deletes it; a
// file that never ends is ignored promptly. The HTTP side is a small Python
// script, so the test speaks to the program exactly as a browser page does.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

void run_browser_script(const char* name) {
  test::run_serve_script(std::filesystem::path("tests/cases/scripts") / name);
}

TEST(BrowserHost, ANewUserCreatesListsRenamesGroupsAndDeletesACase) { run_browser_script("browser_round.py"); }

// A file that reports size 0 and never ends (/proc/self/pagemap) is ignored
// promptly instead of holding a worker for ever.
TEST(BrowserHost, IgnoringAFileThatNeverEndsAnswers) { run_browser_script("ignore_endless_file.py"); }

}  // namespace
}  // namespace km
