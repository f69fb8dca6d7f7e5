// The update command: starting the application update from a signed
// release manifest. Internal to the router: command_table.cpp is the only
// caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// `manifest`: SignedReleaseManifest → null once the update was started, or
// the updater's refusal; progress follows as "ota-progress" events.
CommandAnswer start_app_update(const Call& call);

}  // namespace km::lib::commands
