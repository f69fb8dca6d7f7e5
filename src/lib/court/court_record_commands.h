// The courtroom environment and session record commands: entering and
// leaving the court view, the speaker mute, where a session's records go,
// saving and discarding transcripts, and the meeting minutes in Word.
// Internal to the router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// --- The courtroom environment (each answers `CourtroomEnvStatus`) ----------
// → the guard as it stands, without probing the output (synchronous).
CommandAnswer get_courtroom_env_status(const Call& call);
// `sessionMode` (optional) → after entering.
CommandAnswer enter_courtroom_env(const Call& call);
// → after the live session, the local model server and the guard were
// released, one lock after the other.
CommandAnswer leave_courtroom_env(const Call& call);
// `muted` (optional: toggle) → after the change.
CommandAnswer set_courtroom_speaker_muted(const Call& call);

// --- Session records ----------------------------------------------------------
// `caseId`, `sessionMode` → `CourtArchiveTarget`; nothing is created.
CommandAnswer preview_court_archive_target(const Call& call);
// `caseId`, `fileStem`, `markdownContent`, `existingPath`, `sessionMode` →
// `CourtTranscriptSaved`.
CommandAnswer save_court_session_transcript(const Call& call);
// `caseId`, `savedPath`, `recordingWavPath`, `sessionMode` → true when a
// file was deleted.
CommandAnswer delete_court_session_transcript(const Call& call);
// The eleven minutes arguments → `MeetingMinutesResult`.
CommandAnswer finalize_meeting_minutes_docx(const Call& call);

}  // namespace km::lib::commands
