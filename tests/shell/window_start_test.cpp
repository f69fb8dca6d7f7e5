// The window's start: the back end builds on a thread of its own while the
// main thread opens the display, under the locale GTK would have set, and
// start-up goes on only once both are done. Runs without a display: opening
// it fails, which build() reports later; the work still runs to its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/window_host.h"

namespace km::shell {
namespace {

TEST(OpenDisplayWhile, TheWorkRunsElsewhereUnderTheEnvironmentsLocaleAndIsDoneOnReturn) {
  ASSERT_EQ(::setenv("LC_ALL", "C.UTF-8", 1), 0);
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  std::string locale_seen;
  std::atomic<bool> finished{false};
  open_display_while([&] {
    worker = std::this_thread::get_id();
    locale_seen = std::setlocale(LC_ALL, nullptr);
    // Still at work when the display has failed to open: the call waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  EXPECT_TRUE(finished);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(locale_seen, "C.UTF-8");
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LC_ALL");
}

}  // namespace
}  // namespace km::shell
