// A live court session the test drives, behind the port the commands use:
// running or not, a broken lock, and the frames the commands queued. Shared
// by the router, court and case command tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "lib/router/neighbours.h"

namespace km::lib::test {

// A live session the test drives: running or not, a broken lock, and the
// frames the commands queued.
struct FakeLiveSession final : LiveSessionPort {
  struct Session final : Held {
    std::atomic<bool> mic_paused{false};
    bool running = false;
    bool queue_accepts = true;
    std::vector<LiveWorkerFrame> frames;
    bool exchange_mic_paused(bool p) override { return mic_paused.exchange(p); }
    bool has_worker_input() override { return running; }
    bool queue_frame(LiveWorkerFrame f) override {
      if (!queue_accepts) return false;
      frames.push_back(std::move(f));
      return true;
    }
    CourtLiveSessionStatus status() override {
      CourtLiveSessionStatus s;
      s.running = running;
      s.mic_paused = mic_paused.load();
      s.device_name = running ? "默认麦克风" : "";
      s.session_mode = "court";
      return s;
    }
  };
  std::mutex mu;
  Session session;
  bool broken = false;
  bool with_session(const std::function<void(Held&)>& fn) override {
    std::lock_guard l(mu);
    if (broken) return false;
    fn(session);
    return true;
  }
};

}  // namespace km::lib::test
