// Releasing the service slots of AppState.
#include "state/service_slots.h"

namespace km::state {

namespace {

void kill_and_reap(std::unique_ptr<platform::Child>& child) {
  if (!child) return;
  child->kill();
  (void)child->wait();
  child.reset();
}

class InertCourtroomControls final : public CourtroomControls {
 public:
  void release_keep_awake() override {}
  bool set_system_output_mute(bool) override { return false; }
};

}  // namespace

void McpHttpServerSlot::stop() {
  kill_and_reap(process);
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

std::shared_ptr<CourtroomControls> make_inert_courtroom_controls() {
  return std::make_shared<InertCourtroomControls>();
}

CourtroomEnvGuard::~CourtroomEnvGuard() { release_courtroom_env_guard(*this); }

void release_courtroom_env_guard(CourtroomEnvGuard& g) {
  if (!g.active && !g.keep_awake_set && !g.muted_output) return;
  if (g.keep_awake_set) {
    if (g.controls) g.controls->release_keep_awake();
    g.keep_awake_set = false;
  }
  if (g.muted_output) {
    bool earlier = g.previous_mute.value_or(false);
    if (g.controls) (void)g.controls->set_system_output_mute(earlier);
    g.current_mute = earlier;
    g.muted_output = false;
  }
  g.previous_mute.reset();
  g.active = false;
}

}  // namespace km::state
