// Runs one of the Python browser-host scripts (they start the built
// `kestrelmound --serve` through test_support/serve_host.py) on a fresh
// scratch folder, so a test speaks to the program exactly as a page does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/process.h"
#include "test_support/temp_dir.h"

namespace km::test {

// Runs `script` (a path below the source root) with the built program and a
// scratch folder; the test fails unless the script exits 0 printing "ok".
inline void run_serve_script(const std::filesystem::path& script) {
  const std::filesystem::path program = std::filesystem::path(KM_BINARY_ROOT) / "kestrelmound";
  const std::filesystem::path source = std::filesystem::path(KM_SOURCE_ROOT) / script;
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  TempDir scratch;
  auto out = platform::run(platform::Command{.program = "/usr/bin/python3",
                                             .args = {source.string(), program.string(), scratch.path().string()}},
                           {.timeout = std::chrono::minutes(3)});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "ok\n");
}

}  // namespace km::test
