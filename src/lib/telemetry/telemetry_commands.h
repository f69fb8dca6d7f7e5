// The telemetry command: the front end's log reports, which become events
// of the telemetry spool. Internal to the router: command_table.cpp is the
// only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// `payload`: FrontendLogPayload → null once the event was handed to the
// spool (which may keep it out by the setting or the case's level).
CommandAnswer report_client_log(const Call& call);

}  // namespace km::lib::commands
