// The update commands: the update check and starting the application update
// from a signed release manifest. Internal to the router: command_table.cpp
// is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// No arguments → `UpdateInfo`, or the check's failure text. Asynchronous:
// the requests run on the worker pool.
CommandAnswer check_app_update(const Call& call);

// `manifest`: SignedReleaseManifest → null once the update was started, or
// the updater's refusal; progress follows as "ota-progress" events.
CommandAnswer start_app_update(const Call& call);

}  // namespace km::lib::commands
