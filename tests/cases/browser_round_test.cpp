// A new user's round through the browser host of the real program: create a
// case, see it listed with zero counts, rename it, group it, delete it. The
// HTTP side is a small Python script, so the test speaks to the program
// exactly as a browser page does.
#include <gtest/gtest.h>

#include <filesystem>

#include "sidecar/process.h"
#include "test_support/temp_dir.h"

namespace km {
namespace {

TEST(BrowserHost, ANewUserCreatesListsRenamesGroupsAndDeletesACase) {
  const std::filesystem::path program = std::filesystem::path(KM_BINARY_ROOT) / "kestrelmound";
  const std::filesystem::path script = std::filesystem::path(KM_SOURCE_ROOT) / "tests/cases/scripts/browser_round.py";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  test::TempDir scratch;
  auto out = sidecar::run(sidecar::Command{.program = "/usr/bin/python3",
                                           .args = {script.string(), program.string(), scratch.path().string()}},
                          {.timeout = std::chrono::minutes(3)});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "ok\n");
}

}  // namespace
}  // namespace km
