// First starts of the real program on a vault named by the environment, on a
// machine without a keyring: the vault gets its scripts (zero cases listed),
// a new key's save says it lasts this run only, left-over temporaries go and
// the program's folders are private. The HTTP side is a small Python script.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "test_support/temp_dir.h"

namespace km {
namespace {

TEST(FirstStart, NamedEmptyVaultWithoutAKeyring) {
  const std::filesystem::path program = std::filesystem::path(KM_BINARY_ROOT) / "kestrelmound";
  const std::filesystem::path script = std::filesystem::path(KM_SOURCE_ROOT) / "tests/state/scripts/first_start.py";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  test::TempDir scratch;
  auto out = platform::run(platform::Command{.program = "/usr/bin/python3",
                                             .args = {script.string(), program.string(), scratch.path().string()}},
                           {.timeout = std::chrono::minutes(3)});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "ok\n");
}

}  // namespace
}  // namespace km
