// Watching a child process from a test through /proc: whether it has ended,
// within a bound, so a child that outlives its owner fails the test instead
// of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>

#include "test_support/wait.h"

namespace km::test {

// Returns whether `pid` is gone (or only a zombie nobody reaps), waiting up to 5 s.
inline bool process_gone(pid_t pid) {
  return wait_until(
      [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
}

}  // namespace km::test
