// The chat command: starting one case chat turn as a job. It answers the
// job's id as soon as the job is registered and started; the turn reports
// through its events. Internal to the router: command_table.cpp is the only
// caller. Cancelling a chat is a job command (lib/jobs/job_commands.h).
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// `req`: StartChatRequest → the chat job's id, or the chat runner's text.
CommandAnswer start_case_chat(const Call& call);

}  // namespace km::lib::commands
