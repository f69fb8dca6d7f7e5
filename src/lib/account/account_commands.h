// The account commands: the saved session's status, the code sign-in,
// signing out, choosing the service gateway and synchronising the account. Each forwards to the
// account neighbour and answers its `AccountStatus` or failure text
// unchanged. Internal to the router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// → the `AccountStatus` (answered by the router itself).
CommandAnswer auth_logout(const Call& call);
// → the `AccountStatus`.
CommandAnswer get_auth_status(const Call& call);
// `url` → the `AccountStatus`, or the gateway-format text.
CommandAnswer auth_set_api_base_url(const Call& call);
// → the `AccountStatus` (asynchronous: the sync may take as long as the
// service needs).
CommandAnswer auth_sync_account(const Call& call);

// `email`, `apiBaseUrl`? → the service's reply (asynchronous).
CommandAnswer auth_send_otp(const Call& call);
// `email`, `token`, `apiBaseUrl`? → the `AccountStatus` (asynchronous).
CommandAnswer auth_verify_otp(const Call& call);

}  // namespace km::lib::commands
