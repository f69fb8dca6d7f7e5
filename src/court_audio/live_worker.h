// The live session's machinery: starting the worker `core/court_live_worker.py`
// with its microphone, its queues and its threads ("km-court-stdout",
// "km-court-stdin", "km-court-mic", "km-meeting-mp3"), and stopping all of it
// within a bounded time, also when the worker no longer reads its input.
//
// Bounds: a capture callback waits at most kAudioSendWait for queue room (the
// block is then wiped and dropped); a control frame at most kControlSendWait;
// the stop's end-of-session message at most kStopSendWait, after which the
// worker gets kWorkerExitWait to exit before it is killed (the kill also
// frees a writer stuck on a full pipe). Worker lines are at most
// kMaxWorkerLineBytes; longer ones are skipped.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "court_models/local_llm_server.h"
#include "platform/audio_input.h"
#include "state/court_live_session.h"
#include "util/error.h"
#include "util/events.h"
#include "util/record/args.h"

namespace km::court_audio {

inline constexpr std::chrono::milliseconds kControlSendWait{1000};
inline constexpr std::chrono::milliseconds kStopSendWait{500};
inline constexpr std::chrono::milliseconds kWorkerExitWait{400};
inline constexpr std::chrono::milliseconds kWorkerExitPoll{40};
inline constexpr std::chrono::milliseconds kMicReadyWait{5000};
// How long a stop, or a failed start, waits for the microphone thread to end
// before it leaves it to end on its own.
inline constexpr std::chrono::milliseconds kMicAbandonWait{2000};
inline constexpr std::size_t kMaxWorkerLineBytes = 1024 * 1024;

// The error event the page gets when the worker's output ends without a stop
// (it crashed or exited by itself).
inline constexpr const char* kWorkerExitedText = "本地语音工作进程已退出";
// The default device's name when the system gives none.
inline constexpr const char* kDefaultMicName = "默认麦克风";

// Everything a start needs.
struct LiveStartRequest {
  std::shared_ptr<EventSink> events;
  std::filesystem::path python_path;
  std::filesystem::path vault_root;
  std::filesystem::path acoustic_dir;
  std::filesystem::path db_path;
  std::string case_id;
  // The stored microphone name; none, empty or "default": the default device.
  std::optional<std::string> mic_choice;
  std::optional<court_models::LocalLlmEndpoint> llm;
  std::string session_mode;
  std::optional<std::filesystem::path> recording_path;
  // How long the start waits for the microphone.
  std::chrono::milliseconds mic_ready_wait = kMicReadyWait;
};

// Stops what `session` runs, then starts a new worker with the microphone of
// the request; answers the running status or the failing step's text (the
// session is then idle and a recording file made for it is deleted). The
// caller holds the session's lock.
[[nodiscard]] Result<state::CourtLiveSessionStatus> start_live_worker(state::CourtLiveSession& session,
                                                                      const LiveStartRequest& request);

// Queues a control frame for the running worker (nothing when idle), waiting
// at most kControlSendWait for room; returns whether it was queued.
bool send_live_frame(state::CourtLiveSession& session, std::uint8_t type, std::string payload);

// One microphone for the settings list.
struct CourtInputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
};

// The input devices whose names can be read, the default one(s) first, then
// by name in byte order; empty when they cannot be listed. Never fails.
std::vector<CourtInputDevice> list_court_input_devices_impl(platform::AudioInput& audio);

}  // namespace km::court_audio

template <>
struct km::args::RecordTraits<km::court_audio::CourtInputDevice> {
  static const RecordSpec<km::court_audio::CourtInputDevice>& spec() {
    using D = km::court_audio::CourtInputDevice;
    static const RecordSpec<D> s("CourtInputDevice", {
                                                         field("id", &D::id),
                                                         field("name", &D::name),
                                                         field("is_default", &D::is_default),
                                                     });
    return s;
  }
};
