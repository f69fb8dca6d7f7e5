// What the court commands (and the hotword command, which tells a running
// session) need of the live court or meeting session: the session under its
// lock, the frames for its live worker, and its status. A small interface,
// so court mode can bring its worker without touching the commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/record/args.h"

namespace km::lib {

// Frame types of the live worker's input, one number per kind of frame. The
// court mode's live worker reads these numbers from its input: they must
// match its frame reader.
inline constexpr std::uint8_t kFrameMicPaused = 2;          // no payload
inline constexpr std::uint8_t kFrameSpeakerRole = 4;        // {speaker_id, role_category, label}
inline constexpr std::uint8_t kFrameUtteranceReassign = 5;  // {utterance_id, target_speaker_id, role_category, label}
inline constexpr std::uint8_t kFrameCustomHotwords = 6;     // {custom_hotwords}

// One frame for the live worker's input: its type and payload bytes.
struct LiveWorkerFrame {
  std::uint8_t type = 0;
  std::string payload;
};

// The session's state as the front end sees it.
struct CourtLiveSessionStatus {
  bool running = false;
  bool mic_paused = false;
  std::string device_name;
  bool llm_enabled = false;
  std::optional<std::string> llm_endpoint;
  std::string session_mode;
  std::optional<std::string> recording_wav_path;
  std::uint64_t recorded_bytes = 0;
};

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
    // Queues one frame for the worker's input writer; returns false when it
    // could not be queued. Never waits for the worker.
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

template <>
struct km::args::RecordTraits<km::lib::CourtLiveSessionStatus> {
  static const RecordSpec<km::lib::CourtLiveSessionStatus>& spec() {
    using S = km::lib::CourtLiveSessionStatus;
    static const RecordSpec<S> s("CourtLiveSessionStatus", {
                                                               field("running", &S::running),
                                                               field("mic_paused", &S::mic_paused),
                                                               field("device_name", &S::device_name),
                                                               field("llm_enabled", &S::llm_enabled),
                                                               field("llm_endpoint", &S::llm_endpoint),
                                                               field("session_mode", &S::session_mode),
                                                               field("recording_wav_path", &S::recording_wav_path),
                                                               field("recorded_bytes", &S::recorded_bytes),
                                                           });
    return s;
  }
};
