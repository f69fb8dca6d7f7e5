// Releasing the service slots of AppState.
#include "state/service_slots.h"

namespace km::state {

namespace {

// Ends a slot's child process: kill, wait, then release the handle; a null child is a no-op, so
// stopping twice is harmless.
void kill_and_reap(std::unique_ptr<platform::Child>& child) {
  if (!child) return;
  child->kill();
  (void)child->wait();
  child.reset();
}

}  // namespace

void McpHttpServerSlot::stop() {
  kill_and_reap(process);
  // Dropped after the reap, because it drains the process's standard error.
  stderr_reader.reset();
  port = 0;
  lan_exposed = false;
}

LocalLlmProcessSlot::~LocalLlmProcessSlot() { stop_local_llm_process(*this); }

void stop_local_llm_process(LocalLlmProcessSlot& slot) {
  std::unique_ptr<platform::Child> child = std::move(slot.child);
  kill_and_reap(child);
  slot.port = 0;
}

}  // namespace km::state
