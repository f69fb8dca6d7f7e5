// What the account commands need of the account subsystem: the saved
// session's status, the code sign-in, signing out, the service gateway and
// the account sync.
// A small interface, so the commands are built and tested before (and
// independently of) the account's body.
#pragma once

#include <optional>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace km::lib {

class AccountService {
 public:
  virtual ~AccountService() = default;
  // Returns the `AccountStatus` of the saved session (signed out when there
  // is none). No failure.
  [[nodiscard]] virtual OrderedJson status() = 0;
  // Clears the session's tokens and cached account and saves it; returns the
  // new `AccountStatus` or the save's failure text.
  [[nodiscard]] virtual Result<OrderedJson> logout() = 0;
  // Selects the service gateway ("" or "auto" for the automatic choice);
  // returns the `AccountStatus` or the gateway-format text.
  [[nodiscard]] virtual Result<OrderedJson> set_service_gateway(const std::string& url) = 0;
  // Synchronises the account with the service (blocking); returns the
  // `AccountStatus` or the failure text.
  [[nodiscard]] virtual Result<OrderedJson> sync_account() = 0;
  // Asks the service to mail a sign-in code (blocking); `api_base_url` pins
  // a gateway or, as "auto", returns to the automatic choice. Returns the
  // service's reply as it came, or the failure text.
  [[nodiscard]] virtual Result<OrderedJson> send_login_code(const std::string& email,
                                                            const std::optional<std::string>& api_base_url) = 0;
  // Exchanges the address and the mailed code for a session (blocking);
  // returns the `AccountStatus` or the failure text.
  [[nodiscard]] virtual Result<OrderedJson> verify_login_code(const std::string& email, const std::string& code,
                                                              const std::optional<std::string>& api_base_url) = 0;
};

}  // namespace km::lib
