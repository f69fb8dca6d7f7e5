// What the court commands (and the hotword command, which tells a running
// session) need of the live court or meeting session: the session under its
// lock, the frames for its live worker, and its status. A small interface,
// so court mode can bring its worker without touching the commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "court_audio/live_frames.h"
#include "state/court_live_session.h"
#include "util/record/args.h"

namespace km::lib {

// Frame types of the live worker's input (court_audio/live_frames.h holds
// the format; our worker reads these numbers).
inline constexpr std::uint8_t kFrameMicPaused = court_audio::kFrameMicPaused;                  // empty
inline constexpr std::uint8_t kFrameSpeakerRole = court_audio::kFrameSpeakerRole;              // {label, role_category, speaker_id}
inline constexpr std::uint8_t kFrameUtteranceReassign = court_audio::kFrameUtteranceReassign;  // {label, role_category, target_speaker_id, utterance_id}
inline constexpr std::uint8_t kFrameCustomHotwords = court_audio::kFrameCustomHotwords;        // {custom_hotwords}

// One frame for the live worker's input: its type and payload bytes.
struct LiveWorkerFrame {
  std::uint8_t type = 0;
  std::string payload;
};

// The session's state as the front end sees it.
using CourtLiveSessionStatus = state::CourtLiveSessionStatus;

class LiveSessionPort {
 public:
  // The session while its lock is held.
  class Held {
   public:
    virtual ~Held() = default;
    // Stores `paused` into the shared microphone-paused flag (one atomic
    // exchange) and returns the previous value.
    [[nodiscard]] virtual bool exchange_mic_paused(bool paused) = 0;
    // Returns whether a live worker's input channel exists (a session runs).
    [[nodiscard]] virtual bool has_worker_input() = 0;
    // Queues one frame for the worker's input writer, waiting a bounded time
    // for room; returns false when it could not be queued.
    [[nodiscard]] virtual bool queue_frame(LiveWorkerFrame frame) = 0;
    // Returns the session's status.
    [[nodiscard]] virtual CourtLiveSessionStatus status() = 0;
  };
  virtual ~LiveSessionPort() = default;
  // Runs `fn` with the session under the live-session lock; returns false
  // without running it when the lock is broken (an earlier holder failed).
  [[nodiscard]] virtual bool with_session(const std::function<void(Held&)>& fn) = 0;
};

}  // namespace km::lib
