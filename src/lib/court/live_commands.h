// The live session commands: the microphone list, the start of a hearing or
// meeting session (with its recording file and local model endpoint) and its
// stop. Internal to the router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// → array of `CourtInputDevice` (empty without microphones).
CommandAnswer list_court_input_devices(const Call& call);
// `caseId`, `sessionMode`?, `recordWavStem`? → `CourtLiveSessionStatus`.
CommandAnswer start_court_live_session(const Call& call);
// → `CourtLiveSessionStatus` of the stopped session.
CommandAnswer stop_court_live_session(const Call& call);

}  // namespace km::lib::commands
