// The slot of the exit request.
#include "lib/router/app_exit.h"

#include <mutex>
#include <utility>

namespace km::lib {

namespace {

struct Slot {
  std::mutex mu;
  std::function<void(int)> handler;
};

// Constructed on first use, so it's ready even for a caller that runs during static
// initialisation.
Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void install_app_exit(std::function<void(int code)> handler) {
  std::lock_guard lock(slot().mu);
  slot().handler = std::move(handler);
}

bool request_app_exit(int code) {
  std::function<void(int)> handler;
  {
    std::lock_guard lock(slot().mu);
    // Copied so the handler runs unlocked; one that calls install_app_exit would otherwise lock
    // this mutex twice.
    handler = slot().handler;
  }
  if (!handler) return false;
  handler(code);
  return true;
}

}  // namespace km::lib
