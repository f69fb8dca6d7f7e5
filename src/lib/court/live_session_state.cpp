// The live-session port over AppState's `court_live` slot: the flag is
// exchanged under the session's lock, and a status is built from what the
// slot knows (a session without a worker is idle).
#include "lib/court/live_session_state.h"

#include <utility>

#include "state/app_state.h"

namespace km::lib {

namespace {

class SlotSession final : public LiveSessionPort::Held {
 public:
  explicit SlotSession(state::CourtLiveSession& s) : s_(s) {}
  bool exchange_mic_paused(bool paused) override { return std::exchange(s_.mic_paused, paused); }
  // The state's worker has no input channel yet: court mode adds it.
  bool has_worker_input() override { return false; }
  bool queue_frame(LiveWorkerFrame) override { return false; }
  CourtLiveSessionStatus status() override {
    CourtLiveSessionStatus st;
    st.running = s_.running();
    st.mic_paused = s_.mic_paused;
    st.session_mode = s_.mode;
    return st;
  }

 private:
  state::CourtLiveSession& s_;
};

class StateLiveSession final : public LiveSessionPort {
 public:
  explicit StateLiveSession(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}
  bool with_session(const std::function<void(Held&)>& fn) override {
    auto session = state_->court_live.lock();
    SlotSession held(*session);
    fn(held);
    return true;
  }

 private:
  std::shared_ptr<state::AppState> state_;
};

}  // namespace

std::shared_ptr<LiveSessionPort> make_state_live_session(std::shared_ptr<state::AppState> state) {
  return std::make_shared<StateLiveSession>(std::move(state));
}

}  // namespace km::lib
