// The quick court and meeting commands: the live session's microphone,
// status and speaker labels, and the cancel flag of the court model download. Internal to the router:
// command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// --- The live session (each takes the live-session lock only) --------------
// `paused` → the `CourtLiveSessionStatus` after the change.
CommandAnswer set_court_mic_paused(const Call& call);
// → the `CourtLiveSessionStatus`.
CommandAnswer get_court_live_session_status(const Call& call);
// `speakerId`, `roleCategory`, `label` → true (a frame for a running worker).
CommandAnswer set_court_live_speaker_role(const Call& call);
// `utteranceId`, `targetSpeakerId`, `roleCategory`, `label` → true.
CommandAnswer reassign_court_utterance_speaker(const Call& call);

// --- Court model download ---------------------------------------------------
// → true once the download was asked to stop.
CommandAnswer cancel_court_models_download(const Call& call);

}  // namespace km::lib::commands
