// The live-session port over AppState's `court_live` slot: the flag is the
// session's shared atomic, frames go to the running worker's queue (a bounded
// wait for room), the status is the session's own.
#include "lib/court/live_session_state.h"

#include <utility>

#include "court_audio/live_worker.h"
#include "state/app_state.h"

namespace km::lib {

namespace {

class SlotSession final : public LiveSessionPort::Held {
 public:
  explicit SlotSession(state::CourtLiveSession& s) : s_(s) {}
  bool exchange_mic_paused(bool paused) override { return s_.mic_paused->exchange(paused); }
  bool has_worker_input() override { return s_.worker != nullptr; }
  bool queue_frame(LiveWorkerFrame frame) override {
    return court_audio::send_live_frame(s_, frame.type, std::move(frame.payload));
  }
  CourtLiveSessionStatus status() override { return state::live_session_status(s_); }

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
