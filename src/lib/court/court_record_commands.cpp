// Bodies of the courtroom environment and session record commands. The three
// court locks (live session, local model server, courtroom guard) are taken
// one at a time, in that order, and never two at once.
#include "lib/court/court_record_commands.h"

#include <optional>
#include <string>
#include <system_error>

#include "court_models/local_llm_server.h"
#include "db/cases/cases.h"
#include "db/documents/persons.h"
#include "lib/court/meeting_minutes.h"
#include "lib/court/record_files.h"
#include "lib/court/record_folders.h"
#include "lib/documents/document_ports.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "platform/desktop_open.h"
#include "state/app_state.h"
#include "state/courtroom_guard.h"
#include "util/text.h"

namespace km::lib::commands {

namespace {

namespace fs = std::filesystem;
using OptText = std::optional<std::string>;

// The case with this exact id, none when there is no such case, or the
// listing's failure.
Result<std::optional<db::CaseSummary>> find_case(const state::AppState& st, const std::string& case_id) {
  // Reads the full case list and scans it. There are three outcomes to keep apart: a failed
  // listing is an error, a match is a filled optional, and an unknown id is a success holding
  // nothing.
  auto cases = db::list_cases(state::get_db_path(st));
  if (!cases) return std::unexpected(cases.error());
  for (auto& c : *cases) {
    // The summary can be moved out because the list is dropped on return.
    if (c.id == case_id) return std::optional<db::CaseSummary>(std::move(c));
  }
  return std::optional<db::CaseSummary>{};
}

// Without a case the three folders stay empty, and the folder resolver is left to decide from the
// id and the vault root.
CaseRecordFolders folders_of(const std::optional<db::CaseSummary>& c) {
  if (!c) return {};
  return CaseRecordFolders{.source_dir = c->source_dir, .filing_dir = c->filing_dir,
                           .local_mirror_dir = c->local_mirror_dir};
}

// The record folder of the case and session kind, or the listing's failure.
Result<CourtArchiveTarget> session_target(const state::AppState& st, const std::string& case_id, const OptText& mode) {
  // Only a failed listing stops here. An unknown case id goes on with empty folders. Preview, save
  // and delete all come through this function, so the same case and mode lead them to the same
  // folder.
  auto found = find_case(st, case_id);
  if (!found) return std::unexpected(found.error());
  return resolve_session_record_dir(mode, case_id, folders_of(*found), st.vault_root);
}

// Stops the live session under its lock and returns its last status.
state::CourtLiveSessionStatus stop_live_session(state::AppState& st) {
  // The lock is a temporary that lives until the end of this statement: the worker is stopped
  // under it, and it is free again when the caller goes on to the next lock.
  return state::stop_live_worker(*st.court_live.lock());
}

// As above, the lock lasts for this one statement, so it is never held together with the session's
// or the guard's.
void stop_local_model_server(state::AppState& st) { court_models::stop_local_llm_server(*st.local_llm_process.lock()); }

// Applies the change and writes the status under one hold of the guard's lock, so the answer shows
// the result of this change and not that of a command that came in between. The change must not
// take another court lock.
template <typename Fn>
CommandAnswer with_guard(state::AppState& st, Fn&& change) {
  return st.courtroom_guard.with([&](state::CourtroomEnvGuard& g) {
    change(g);
    return args::write_record(state::courtroom_env_status(g));
  });
}

// Absent, empty and whitespace-only text all count as blank, so a page may send "" or "  " for a
// path it does not have.
bool blank(const OptText& t) { return !t || text::trim(*t).empty(); }

}  // namespace

// The guard's fields as they stand, also before the courtroom environment
// was ever entered. The state's locks cannot be left broken (a failing holder
// releases them), so this has no failure.
CommandAnswer get_courtroom_env_status(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  return (*st)->courtroom_guard.with(
      [](const state::CourtroomEnvGuard& g) { return args::write_record(state::courtroom_env_status(g)); });
}

// The session mode goes into the wishes together with the two settings, so the guard gets a
// finished decision and reads no settings itself.
CommandAnswer enter_courtroom_env(const Call& call) {
  return with_state(call, Args<OptText>{"sessionMode"}, [](state::AppState& st, const OptText& mode) {
    // The settings are read before the guard's lock is taken.
    const auto settings = state::get_settings_snapshot(st);
    const auto wishes = state::courtroom_wishes(settings.court_auto_mute, settings.court_prevent_sleep, mode);
    return with_guard(st, [&](state::CourtroomEnvGuard& g) { state::enter_courtroom_env(g, wishes); });
  });
}

// Stops the session first, then the model server, then releases the guard, each lock being freed
// before the next is taken. The session's last status is dropped because this command answers with
// the guard's.
CommandAnswer leave_courtroom_env(const Call& call) {
  return with_state(call, kNoArgs, [](state::AppState& st) {
    (void)stop_live_session(st);
    stop_local_model_server(st);
    return with_guard(st, [](state::CourtroomEnvGuard& g) { state::leave_courtroom_env(g); });
  });
}

// An absent value is passed on as absent, not turned into false, since it asks for a toggle. The
// guard's code works out the new state under the lock.
CommandAnswer set_courtroom_speaker_muted(const Call& call) {
  return with_state(call, Args<std::optional<bool>>{"muted"}, [](state::AppState& st, const std::optional<bool>& m) {
    return with_guard(st, [&](state::CourtroomEnvGuard& g) { state::set_courtroom_speaker_muted(g, m); });
  });
}

// Answers with the target alone. It uses the same lookup as the save, so the page can show the
// folder before anything is written.
CommandAnswer preview_court_archive_target(const Call& call) {
  return with_state(call, Args<std::string, OptText>{"caseId", "sessionMode"},
                    [](state::AppState& st, const std::string& case_id, const OptText& mode) {
                      return record_answer(session_target(st, case_id, mode));
                    });
}

CommandAnswer save_court_session_transcript(const Call& call) {
  return with_state(
      call,
      Args<std::string, std::string, std::string, OptText, OptText>{"caseId", "fileStem", "markdownContent",
                                                                    "existingPath", "sessionMode"},
      [](state::AppState& st, const std::string& case_id, const std::string& stem, const std::string& markdown,
         const OptText& existing, const OptText& mode) -> CommandAnswer {
        // The folder is settled first, so a failed case listing ends the command before any file
        // is touched.
        auto target = session_target(st, case_id, mode);
        if (!target) return std::unexpected(target.error());
        return record_answer(write_session_transcript(*target, stem, markdown, existing));
      });
}

// Discards a session's transcript and, if one is named, its recording. A court session without a
// recording path is left running; a meeting is stopped in any case, even when no recording is
// named.
CommandAnswer delete_court_session_transcript(const Call& call) {
  return with_state(
      call, Args<std::string, std::string, OptText, OptText>{"caseId", "savedPath", "recordingWavPath", "sessionMode"},
      [](state::AppState& st, const std::string& case_id, const std::string& saved, const OptText& recording,
         const OptText& mode) -> CommandAnswer {
        // A recording is still being written while its session runs.
        if (is_meeting_session_mode(mode) || !blank(recording)) (void)stop_live_session(st);
        auto target = session_target(st, case_id, mode);
        if (!target) return std::unexpected(target.error());
        // Becomes true when at least one of the two was deleted: false for the transcript and true
        // for the recording gives true.
        bool deleted = false;
        // The transcript first: when it is refused, the recording stays.
        for (const OptText& path : {OptText(saved), recording}) {
          if (blank(path)) continue;
          auto gone = delete_session_draft(target->target_dir, *path);
          // An error from the second round does not mean that nothing was deleted, as the
          // transcript may already be gone by then.
          if (!gone) return std::unexpected(gone.error());
          deleted = deleted || *gone;
        }
        return OrderedJson(deleted);
      });
}

// Works in a fixed order: stop the session and the model server, save the Markdown transcript,
// collect the details, write the Word document, then open it. A failure ends the command where it
// occurs, and files written before it stay.
CommandAnswer finalize_meeting_minutes_docx(const Call& call) {
  using MinutesArgs = Args<std::string, std::string, std::string, std::string, OptText, OptText, std::string,
                           std::string, std::string, Json, std::optional<bool>>;
  // The names pair with the types by position, and the lambda below takes its values in the same
  // order. An argument added or moved must change in all three places.
  static const MinutesArgs kArgs{"caseId",      "mdFileStem", "docxFileStem",    "markdownContent",
                                 "existingMdPath", "recordingWavPath", "startedAt", "endedAt",
                                 "durationDisplay", "utterances", "autoOpenWord"};
  return with_state(
      call, kArgs,
      [&call](state::AppState& st, const std::string& case_id, const std::string& md_stem,
              const std::string& docx_stem, const std::string& markdown, const OptText& existing_md,
              const OptText& recording_arg, const std::string& started_at, const std::string& ended_at,
              const std::string& duration, const Json& utterances,
              const std::optional<bool>& auto_open) -> CommandAnswer {
        // Both stay stopped whatever fails later.
        const state::CourtLiveSessionStatus stopped = stop_live_session(st);
        stop_local_model_server(st);

        auto found = find_case(st, case_id);
        if (!found) return std::unexpected(found.error());
        // The meeting folder, whatever mode the session had.
        const CourtArchiveTarget target = resolve_meeting_record_dir(case_id, folders_of(*found), st.vault_root);
        // The transcript is saved before the Word document is attempted, so the text of the
        // meeting is on disk even when the document fails.
        auto md = write_session_transcript(target, md_stem, markdown, existing_md);
        if (!md) return std::unexpected(md.error());

        MeetingMinutesResult result{.md_path = md->saved_path,
                                    .target_dir = target.target_dir,
                                    .display_label = target.display_label};
        MeetingMinutesDocument doc;
        // A path sent by the page wins. If it is blank, the path from the status of the session
        // just stopped is used, which is why that status was kept above.
        const OptText recording = !blank(recording_arg) ? recording_arg : stopped.recording_wav_path;
        std::error_code ec;
        // The error code overload keeps an unreadable path from throwing. A recording that is not
        // a regular file is no failure: the minutes are made without an audio name, and the result
        // names no recording.
        if (recording && fs::is_regular_file(fs::path(*recording), ec)) {
          result.wav_path = text::to_valid_utf8(*recording);
          doc.audio_filename = text::to_valid_utf8(fs::path(*recording).filename().string());
        }
        // Picks a free name for the document, so the path in the answer can differ from the stem
        // the page sent.
        auto docx = unique_record_path(target, docx_stem, "docx");
        if (!docx) return std::unexpected(docx.error());
        result.docx_path = text::to_valid_utf8(docx->string());

        const auto settings = state::get_settings_snapshot(st);
        doc.case_name = *found ? (*found)->name : kMinutesNoCaseName;
        doc.case_number = *found ? (*found)->case_number.value_or("") : "";
        doc.client_names = db::list_client_person_names(state::get_db_path(st), case_id);
        doc.started_at = started_at;
        doc.ended_at = ended_at;
        doc.duration_display = duration;
        doc.lawyer_name = minutes_lawyer_name(settings.lawyer_profile);
        doc.location = minutes_location(settings.lawyer_profile);
        doc.law_firm = text::trim_copy(settings.lawyer_profile.law_firm_cn);
        doc.utterances = utterances;
        // The document is written to the path as the file system has it, while the result carries
        // the UTF-8 text of that path.
        if (auto made = write_minutes_docx({.python_path = st.python_path, .vault_root = st.vault_root}, doc, *docx);
            !made) {
          return std::unexpected(made.error());
        }

        // An absent flag means open. From here on the document exists, so a failed opening is
        // reported in the result with its reason and does not fail the command.
        if (auto_open.value_or(true)) {
          auto opened = open_with_default_app(platform::desktop_open_program(), result.docx_path);
          result.opened_in_word = opened.has_value();
          if (!opened) {
            result.open_fallback_reason = opened.error().text;
            // Shown in its folder instead; that failing too changes nothing.
            if (const auto& files = call.neighbours().files) (void)files->reveal_in_finder(result.docx_path);
          }
        }
        return args::write_record(result);
      });
}

}  // namespace km::lib::commands
