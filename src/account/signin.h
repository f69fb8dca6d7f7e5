// The signed-in session's life over the network: the e-mail code sign-in
// (code request and verification with their gateway fallback), the account
// sync with its token refresh, and the hosted model gateway's address and
// fresh token for a job. Sign-out is local and lives with the status
// (account.h). Each operation loads the session afresh; a network result is
// saved only while the session it started from is still the current one, so
// a sign-out is never undone by a reply that arrives after it.
//
//   account::SignIn signin(account, account::ServiceClient::shared());
//   auto sent = signin.send_login_code("a@example.com", std::nullopt);
//   auto status = signin.verify_login_code("a@example.com", "123456", std::nullopt);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "account/service_client.h"
#include "state/hosted_gateway.h"
#include "util/error.h"
#include "util/json.h"

namespace km::account {

// The service's paths.
inline constexpr const char* kSendOtpPath = "/v1/auth/send-otp";
inline constexpr const char* kVerifyOtpPath = "/v1/auth/verify-otp";
inline constexpr const char* kAccountSyncPath = "/v1/account/sync";
inline constexpr const char* kRefreshPath = "/v1/auth/refresh";

// Failure texts the front end shows as they are.
inline constexpr const char* kNoGatewayText = "无法连接授权服务器，请检查本机网络或代理设置";
inline constexpr const char* kSendCodeFailedText = "发送验证码失败";
inline constexpr const char* kVerifyFailedText = "验证码校验失败";
inline constexpr const char* kSessionInvalidText = "登录会话已失效，请重新使用邮箱验证码登录";
inline constexpr const char* kSyncFailedText = "同步账号状态失败";
inline constexpr const char* kSessionExpiredText = "账号登录会话已过期，请点击左下角账号图标重新登录。";

// A hosted renewal starts when the access token expires within this many
// seconds.
inline constexpr std::int64_t kRenewBeforeExpirySeconds = 120;

// Returns whole seconds since 1970-01-01 UTC (0 for a clock before it).
using WallClock = std::function<std::int64_t()>;
WallClock system_wall_clock();

// Copies a reply's session tokens (each only when it is a text) and its
// `account` (null: none) into `state`. Never fails; the caller saves.
void apply_auth_response(PersistedAuthState& state, const OrderedJson& reply);

// Returns the expiry `exp` of a token shaped like a JSON Web Token (the
// second dot-separated segment, Base64url without then with padding, a JSON
// object), or none when it carries no integer that fits 64 signed bits.
std::optional<std::int64_t> read_token_expiry(std::string_view token);

// Returns `gateways` trimmed of white space and trailing "/", empty ones
// and repeats left out, in order.
std::vector<std::string> candidate_list(const std::vector<std::string>& gateways);

class SignIn {
 public:
  SignIn(std::shared_ptr<const Account> account, ServiceClient& client, WallClock clock = {});

  // Asks the service to mail a code to `email`; `api_base_url` pins a
  // gateway ("auto": the automatic choice). Returns the accepting reply as
  // it came, or the refusal's, the transport's or the gateway text's
  // failure (kGatewayFormatText, kPlainHttpRefusedText: nothing saved).
  [[nodiscard]] Result<OrderedJson> send_login_code(const std::string& email,
                                                    const std::optional<std::string>& api_base_url) const;

  // Exchanges the address and code for a session; returns the new status,
  // or the refusal's, the transport's, the gateway text's or the save's
  // failure. Only a success saves anything.
  [[nodiscard]] Result<AccountStatus> verify_login_code(const std::string& email, const std::string& code,
                                                        const std::optional<std::string>& api_base_url) const;

  // Brings the session up to date (sync, then a refresh on 401, then a
  // refresh at the issuing gateway); returns the status, or the failure
  // text. A failure saves nothing; a result for a session that ended
  // meanwhile is dropped and the current status answered.
  [[nodiscard]] Result<AccountStatus> sync_account() const;

  // Returns the hosted gateway base ("{gateway}/v1/llm") and a fresh access
  // token, renewing a token that expires within 120 s first; with `cn_lock`
  // the mainland gateway. Fails with kHostedSignInRequiredText or
  // kSessionExpiredText. Blocking.
  [[nodiscard]] Result<state::HostedGatewayAccess> hosted_gateway_token(bool cn_lock) const;

  const Account& account() const { return *account_; }

 private:
  Json device_body() const;
  // One choice of gateway and token; none when the saved session changed
  // (a sign-out or a new sign-in) while it was being made.
  std::optional<Result<state::HostedGatewayAccess>> hosted_gateway_token_once(bool cn_lock) const;

  std::shared_ptr<const Account> account_;
  ServiceClient* client_;
  WallClock clock_;
};

// Returns the hosted gateway implementation over `signin`, for
// state::install_hosted_gateway.
std::shared_ptr<state::HostedGateway> make_hosted_gateway(std::shared_ptr<const SignIn> signin);

}  // namespace km::account
