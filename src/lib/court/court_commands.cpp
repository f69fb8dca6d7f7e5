// Bodies of the quick court and meeting commands: the microphone, the live
// status, speaker labels and the download cancel. Each takes the live-session
// lock at most and holds it only while it reads or queues.
#include "lib/court/court_commands.h"

#include <functional>
#include <string>

#include "court_audio/live_frames.h"
#include "lib/court/court_ports.h"
#include "lib/router/command_frame.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

// Texts the court overlay shows when a court lock was left broken.
constexpr const char* kLiveSessionLockFailed = "实时语音会话锁获取失败";

// Queues a JSON frame for the live worker when one runs; a frame that cannot
// be queued is dropped (the worker then simply keeps its old labels).
void send_json_frame(LiveSessionPort::Held& session, std::uint8_t type, std::string payload) {
  if (!session.has_worker_input()) return;
  (void)session.queue_frame(LiveWorkerFrame{type, std::move(payload)});
}

// Reads the live session's status under its lock, after `change` ran on it.
CommandAnswer with_live_status(LiveSessionPort& port, const std::function<void(LiveSessionPort::Held&)>& change) {
  CourtLiveSessionStatus status;
  const bool held = port.with_session([&](LiveSessionPort::Held& session) {
    change(session);
    status = session.status();
  });
  if (!held) return fail(kLiveSessionLockFailed);
  return args::write_record(status);
}

// Sends one speaker frame; answers true in every case once the arguments
// were read (no session, a broken lock or a full channel send nothing).
CommandAnswer send_speaker_frame(LiveSessionPort& port, std::uint8_t type, const std::string& payload) {
  (void)port.with_session([&](LiveSessionPort::Held& session) { send_json_frame(session, type, payload); });
  return OrderedJson(true);
}

}  // namespace

// Only asks: the downloader reads the flag and stops; the flag is cleared by
// the next download, not here.
CommandAnswer cancel_court_models_download(const Call& call) {
  return with_state(call, kNoArgs, [](state::AppState& st) {
    st.court_download_flags->cancel_requested.store(true);
    return OrderedJson(true);
  });
}

CommandAnswer set_court_mic_paused(const Call& call) {
  return with_state_and_neighbour(
      call, &Neighbours::live_session, Args<bool>{"paused"}, [](state::AppState&, LiveSessionPort& port, bool paused) {
        return with_live_status(port, [paused](LiveSessionPort::Held& session) {
          const bool was_paused = session.exchange_mic_paused(paused);
          // Only the change from running to paused tells the worker; resuming
          // and pausing a paused microphone send nothing.
          if (paused && !was_paused && session.has_worker_input()) {
            (void)session.queue_frame(LiveWorkerFrame{kFrameMicPaused, {}});
          }
        });
      });
}

CommandAnswer get_court_live_session_status(const Call& call) {
  return with_state_and_neighbour(
      call, &Neighbours::live_session, kNoArgs,
      [](state::AppState&, LiveSessionPort& port) { return with_live_status(port, [](LiveSessionPort::Held&) {}); });
}

CommandAnswer set_court_live_speaker_role(const Call& call) {
  return with_state_and_neighbour(
      call, &Neighbours::live_session,
      Args<std::string, std::string, std::string>{"speakerId", "roleCategory", "label"},
      [](state::AppState&, LiveSessionPort& port, const auto& speaker_id, const auto& role_category,
         const auto& label) {
        return send_speaker_frame(port, kFrameSpeakerRole,
                                  court_audio::speaker_role_payload(speaker_id, role_category, label));
      });
}

CommandAnswer reassign_court_utterance_speaker(const Call& call) {
  return with_state_and_neighbour(
      call, &Neighbours::live_session,
      Args<std::string, std::string, std::string, std::string>{"utteranceId", "targetSpeakerId", "roleCategory",
                                                               "label"},
      [](state::AppState&, LiveSessionPort& port, const auto& utterance_id, const auto& target_speaker_id,
         const auto& role_category, const auto& label) {
        return send_speaker_frame(
            port, kFrameUtteranceReassign,
            court_audio::utterance_reassign_payload(utterance_id, target_speaker_id, role_category, label));
      });
}

}  // namespace km::lib::commands
