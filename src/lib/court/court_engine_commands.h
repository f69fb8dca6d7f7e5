// The court engine commands: the engines' status, their download and
// removal, and the Ollama probe. Internal to the router: command_table.cpp
// is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// → `CourtModelsStatus`.
CommandAnswer get_court_models_status(const Call& call);
// → `CourtModelsStatus` once the download ended (or at once while another
// runs); "court-model-download-progress" events meanwhile.
CommandAnswer start_court_models_download(const Call& call);
// → `CourtModelsStatus` after the engines folder was deleted.
CommandAnswer remove_court_local_models(const Call& call);
// → `CourtLocalEngineProbe`.
CommandAnswer probe_court_local_engine(const Call& call);

}  // namespace km::lib::commands
