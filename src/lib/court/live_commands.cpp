// Bodies of the live session commands. The court locks are taken one at a
// time: the model server's for the endpoint, then the live session's for the
// start; the live session's for the stop, then the model server's.
#include "lib/court/live_commands.h"

#include <optional>
#include <string>

#include "court_audio/live_worker.h"
#include "court_models/engine_config.h"
#include "court_models/engine_layout.h"
#include "court_models/local_llm_server.h"
#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "lib/court/record_files.h"
#include "lib/court/record_folders.h"
#include "lib/router/command_frame.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

// Refusals shown to the user when a start is asked for too early. They are checked in this order,
// so an unconfirmed user is told to confirm before being told to download.
constexpr const char* kNotConfirmed = "尚未在「设置 → 开庭模式」中确认启用本地模型。";
constexpr const char* kAcousticMissing = "本地实时语音与声纹引擎尚未下载完成，请前往「设置 → 开庭模式」一键下载。";
// The recording's stem when the page gives none.
constexpr const char* kDefaultRecordingStem = "会谈录音";

const court_models::CourtEngineConfig& engine_config(const Call& call) {
  static const court_models::CourtEngineConfig kBuilt = court_models::default_court_engine_config();
  const auto& given = call.neighbours().court_engines;
  return given ? *given : kBuilt;
}

// The session's events go to the state's sink as it stands when each is
// sent; the worker's threads may outlive the command, never the state.
class StateEvents final : public EventSink {
 public:
  // Holds the state weakly so that a worker thread which still has this sink does not keep the
  // state alive.
  explicit StateEvents(std::weak_ptr<state::AppState> state) : state_(std::move(state)) {}
  void emit(std::string_view name, const OrderedJson& payload) override {
    // The lock keeps the state in being for the length of one event. Once the state is gone,
    // events are dropped silently.
    if (auto st = state_.lock()) st->emit(name, payload);
  }

 private:
  std::weak_ptr<state::AppState> state_;
};

// Cuts ASCII whitespace from both ends and keeps it inside: for "  a b " the first kept index is 2
// and the last is 4, so three characters, "a b", remain. Text of whitespace alone returns early,
// so the second search below always finds something.
std::string trimmed(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The meeting's recording file: a free name in the case's meeting folder.
Result<std::filesystem::path> meeting_recording_path(const state::AppState& st, const std::filesystem::path& db_path,
                                                     const std::string& case_id,
                                                     const std::optional<std::string>& stem) {
  auto cases = db::list_cases(db_path);
  if (!cases) return std::unexpected(cases.error());
  // Stays empty when no case has this id. The meeting can still be recorded, in the folder the
  // resolver picks from the id and the vault root.
  CaseRecordFolders folders;
  for (const auto& c : *cases) {
    if (c.id != case_id) continue;
    folders = {c.source_dir, c.filing_dir, c.local_mirror_dir};
    break;
  }
  const CourtArchiveTarget target = resolve_meeting_record_dir(case_id, folders, st.vault_root);
  // An absent stem and a blank one end the same way, with the default name.
  std::string name = stem ? trimmed(*stem) : std::string();
  if (name.empty()) name = kDefaultRecordingStem;
  // The recording is an mp3 file, although the page's argument speaks of a wav stem.
  return unique_record_path(target, name, "mp3");
}

}  // namespace

CommandAnswer list_court_input_devices(const Call& call) {
  return with_state(call, kNoArgs, [](state::AppState& st) {
    // The capture is asked outside the session's lock: listing may be slow.
    std::shared_ptr<platform::AudioInput> audio = st.court_live.lock()->audio;
    // The session's own capture is preferred when one is set; otherwise the system's is used. The
    // copied shared pointer keeps the capture alive after the session's lock is released.
    if (!audio) audio = platform::system_audio_input();
    OrderedJson list = OrderedJson::array();
    for (const auto& d : court_audio::list_court_input_devices_impl(*audio)) list.push_back(args::write_record(d));
    return list;
  });
}

// Checks and paths come first, then the model server, then the worker. A refusal for the settings,
// the engine or the recording path therefore leaves no server started by this command.
CommandAnswer start_court_live_session(const Call& call) {
  // The handler below gets the state only as a plain reference, but the event sink needs shared
  // ownership to watch it weakly, so the shared pointer is fetched here.
  auto shared = call.shared_state();
  if (!shared) return std::unexpected(shared.error());
  return with_state(
      call, Args<std::string, std::optional<std::string>, std::optional<std::string>>{"caseId", "sessionMode",
                                                                                      "recordWavStem"},
      [&](state::AppState& st, const std::string& case_id, const std::optional<std::string>& session_mode,
          const std::optional<std::string>& stem) -> CommandAnswer {
        const state::AppSettings settings = state::get_settings_snapshot(st);
        if (!settings.court_enabled_confirmed) return fail(kNotConfirmed);
        if (!court_models::acoustic_v2_ready(st.vault_root)) return fail(kAcousticMissing);
        const bool meeting = is_meeting_session_mode(session_mode);
        const auto db_path = state::get_db_path(st);
        (void)db::ensure_db_initialized(db_path, st.vault_root);

        // Stays empty for a court session, so only a meeting is given a file to record into.
        std::optional<std::filesystem::path> recording;
        if (meeting) {
          auto path = meeting_recording_path(st, db_path, case_id, stem);
          if (!path) return std::unexpected(path.error());
          recording = *path;
        }
        // The inner block ends the hold on the model server's lock before the session's lock is
        // taken below. Without it both would be held at once.
        std::optional<court_models::LocalLlmEndpoint> endpoint;
        {
          auto slot = st.local_llm_process.lock();
          // The endpoint may come back empty. That is not treated as a failure, and the worker is
          // started with no model endpoint.
          endpoint = court_models::ensure_local_llm_endpoint(*slot, st.vault_root, settings.court_enabled_confirmed,
                                                             settings.court_local_model_id, engine_config(call));
        }
        court_audio::LiveStartRequest req;
        req.events = std::make_shared<StateEvents>(*shared);
        req.python_path = st.python_path;
        req.vault_root = st.vault_root;
        req.acoustic_dir = court_models::acoustic_v2_dir(st.vault_root);
        req.db_path = db_path;
        req.case_id = case_id;
        // A blank device setting leaves the choice unset instead of passing on an empty device
        // name.
        if (std::string mic = trimmed(settings.court_mic_device_id); !mic.empty()) req.mic_choice = mic;
        req.llm = endpoint;
        // The mode is reduced to one of the two known values, so whatever else the page sent
        // reaches the worker as a court session.
        req.session_mode = meeting ? state::kMeetingSessionMode : state::kCourtSessionMode;
        req.recording_path = recording;
        // Held until the handler returns, so the start and the status written from it belong to
        // the same session.
        auto session = st.court_live.lock();
        auto started = court_audio::start_live_worker(*session, req);
        if (!started) return std::unexpected(started.error());
        return args::write_record(*started);
      });
}

// The worker was given the server's endpoint at the start, so it is stopped before the server. The
// status is copied out under the session's lock and still describes the stopped session when it is
// written at the end.
CommandAnswer stop_court_live_session(const Call& call) {
  return with_state(call, kNoArgs, [](state::AppState& st) {
    const state::CourtLiveSessionStatus status =
        st.court_live.with([](state::CourtLiveSession& s) { return state::stop_live_worker(s); });
    st.local_llm_process.with([](state::LocalLlmProcessSlot& slot) { court_models::stop_local_llm_server(slot); });
    return args::write_record(status);
  });
}

}  // namespace km::lib::commands
