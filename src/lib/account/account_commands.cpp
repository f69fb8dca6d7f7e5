// Bodies of the account commands. None reads the state: the account
// neighbour keeps the session itself.
#include "lib/account/account_commands.h"

#include <optional>
#include <string>

#include "lib/account/account_ports.h"
#include "lib/router/command_frame.h"

namespace km::lib::commands {

// Each function hands its call to `with_neighbour` with the account member, the argument names to
// read and a lambda making one service call. The lambda's parameters follow the `Args` list in
// order and type, so the two must change together.
CommandAnswer auth_logout(const Call& call) {
  return with_neighbour(call, &Neighbours::account, kNoArgs, [](AccountService& account) { return account.logout(); });
}

// `status` returns a plain record where the other methods return a `Result`, as it has no failure
// to report.
CommandAnswer get_auth_status(const Call& call) {
  return with_neighbour(call, &Neighbours::account, kNoArgs, [](AccountService& account) { return account.status(); });
}

CommandAnswer auth_set_api_base_url(const Call& call) {
  return with_neighbour(call, &Neighbours::account, Args<std::string>{"url"},
                        [](AccountService& account, const std::string& url) {
                          return account.set_service_gateway(url);
                        });
}

CommandAnswer auth_sync_account(const Call& call) {
  return with_neighbour(call, &Neighbours::account, kNoArgs,
                        [](AccountService& account) { return account.sync_account(); });
}

// The optional type lets a caller leave `apiBaseUrl` out.
CommandAnswer auth_send_otp(const Call& call) {
  return with_neighbour(call, &Neighbours::account, Args<std::string, std::optional<std::string>>{"email", "apiBaseUrl"},
                        [](AccountService& account, const std::string& email, const std::optional<std::string>& url) {
                          return account.send_login_code(email, url);
                        });
}

// `token` reaches the lambda as `code`. Address and code are both plain strings matched by
// position, so swapping them would still compile.
CommandAnswer auth_verify_otp(const Call& call) {
  return with_neighbour(call, &Neighbours::account,
                        Args<std::string, std::string, std::optional<std::string>>{"email", "token", "apiBaseUrl"},
                        [](AccountService& account, const std::string& email, const std::string& code,
                           const std::optional<std::string>& url) { return account.verify_login_code(email, code, url); });
}

}  // namespace km::lib::commands
