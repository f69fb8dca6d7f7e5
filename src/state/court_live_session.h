// The one live court or meeting session of AppState: what the status shows,
// the shared microphone flag and byte counter, and the handle of the running
// machinery (worker process, its threads and queues), which court mode
// provides. Its own file so the session's record and its stop are one
// contract for every caller that must stop it first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_input.h"
#include "util/record/args.h"

namespace km::state {

// Session modes.
inline constexpr const char* kCourtSessionMode = "court";
inline constexpr const char* kMeetingSessionMode = "meeting";

// The session as the front end sees it (start, stop, pause and status answer it).
struct CourtLiveSessionStatus {
  bool running = false;
  bool mic_paused = false;
  std::string device_name;
  bool llm_enabled = false;
  std::optional<std::string> llm_endpoint;
  std::string session_mode = kCourtSessionMode;
  std::optional<std::string> recording_wav_path;
  std::uint64_t recorded_bytes = 0;
};

// The running machinery of a session. Court mode implements it; the session
// owns it from a successful start until the stop.
class LiveWorker {
 public:
  virtual ~LiveWorker() = default;
  // Queues one frame for the worker's input, waiting at most `wait` for room;
  // returns false when it was not queued (full, or the writer has ended).
  [[nodiscard]] virtual bool queue_frame(std::uint8_t type, std::string payload, std::chrono::milliseconds wait) = 0;
  // Stops the microphone, finishes the recording, sends the end of session
  // and ends the worker (killing it when it does not exit in time). Bounded,
  // never fails; a second call does nothing.
  virtual void stop() = 0;
  // Returns false once the worker's output has ended without a stop (it
  // crashed or quit): such a session is not reported as running.
  virtual bool alive() const { return true; }
};

struct CourtLiveSession {
  // The running machinery; none while idle.
  std::unique_ptr<LiveWorker> worker;
  bool running = false;
  // Of the last started session (kept after its stop).
  std::string device_name;
  std::string session_mode = kCourtSessionMode;
  std::optional<std::string> recording_wav_path;
  // The local model endpoint handed to the running worker.
  std::optional<std::string> llm_endpoint;
  // Shared with the capture callbacks and the recording thread of the
  // session that made them; a start replaces both.
  std::shared_ptr<std::atomic<bool>> mic_paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> recorded_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Where microphones come from: the system's capture; tests put their own.
  std::shared_ptr<platform::AudioInput> audio = platform::system_audio_input();

  CourtLiveSession() = default;
  CourtLiveSession(CourtLiveSession&&) = default;
  CourtLiveSession& operator=(CourtLiveSession&&) = default;
  // A session still running is stopped first.
  ~CourtLiveSession();
};

// Returns the idle session. Cannot fail.
CourtLiveSession new_court_live_session();

// Returns the session's status, reading the two shared values now; a session
// whose worker has died is not running. The caller holds the session's lock.
CourtLiveSessionStatus live_session_status(const CourtLiveSession& session);

// Stops whatever the session runs (nothing when idle) and returns its status:
// not running, not paused, no model endpoint; the device, mode, recording
// path and byte count of the stopped session stay. Never fails. The caller
// holds the session's lock.
CourtLiveSessionStatus stop_live_worker(CourtLiveSession& session);

}  // namespace km::state

template <>
struct km::args::RecordTraits<km::state::CourtLiveSessionStatus> {
  static const RecordSpec<km::state::CourtLiveSessionStatus>& spec() {
    using S = km::state::CourtLiveSessionStatus;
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
