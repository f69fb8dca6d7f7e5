// The account neighbour of the router: the account commands over one
// `account::Account` of the per-user folder and the application's one
// credential store.
//
//   n.account = lib::make_account_service(state->credentials, platform::auth_home_dir());
#pragma once

#include <filesystem>
#include <memory>

#include "account/account.h"
#include "account/signin.h"
#include "lib/account/account_ports.h"
#include "platform/credential_store.h"

namespace km::lib {

// Returns the neighbour over `signin` and its account (tests give one with
// their fakes and clock).
std::shared_ptr<AccountService> make_account_service(std::shared_ptr<const account::SignIn> signin);
// As above, over `account` and the process's shared service client.
std::shared_ptr<AccountService> make_account_service(std::shared_ptr<const account::Account> account);

// Returns the program's sign-in over the per-user folder `folder`, the store
// `credentials`, the build's gateways and the process's environment.
std::shared_ptr<const account::SignIn> make_program_signin(std::shared_ptr<platform::CredentialStore> credentials,
                                                          std::filesystem::path folder);

// Returns the program's neighbour: the per-user folder `folder`, the store
// `credentials`, the build's gateways and the process's environment.
std::shared_ptr<AccountService> make_account_service(std::shared_ptr<platform::CredentialStore> credentials,
                                                     std::filesystem::path folder);

// Makes the program's sign-in the process's hosted gateway, so hosted
// compute profiles route with the session's fresh token; once at start-up.
void install_program_hosted_gateway(std::shared_ptr<platform::CredentialStore> credentials,
                                    std::filesystem::path folder);

}  // namespace km::lib
