// Waiting in tests for something another thread or process does: every wait
// is bounded, so a fault shows as a failed assertion instead of a test that
// hangs until the runner's own time limit.
#pragma once

#include <chrono>
#include <thread>

namespace km::test {

// Returns true as soon as `done()` holds, false when `limit` passed first.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace km::test
