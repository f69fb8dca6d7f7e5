// The door to the maker's hosted model gateway: its address and the signed-in
// session's access token for one job. Compute routing and the profile test
// ask here; the account module installs the real implementation at start-up,
// and tests install a fake. Its own file so that neither caller depends on
// the account module.
//
//   auto access = km::state::hosted_gateway_token(settings.cn_compliance_lock);
//   if (!access) return km::fail(access.error().text);
//   route.base_url = access->base_url;
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace km::state {

// What a job needs to reach the hosted gateway.
struct HostedGatewayAccess {
  // The gateway base URL, ending in "/v1/llm".
  std::string base_url;
  // The session's access token, never empty.
  std::string access_token;
};

// The path every hosted gateway base URL ends with; the profile test takes a
// base URL ending in it for the hosted gateway.
inline constexpr const char* kHostedGatewayPath = "/v1/llm";

// The account side of the hosted gateway.
class HostedGateway {
 public:
  virtual ~HostedGateway() = default;
  // Returns the gateway and token (the mainland gateway when `cn_lock` is
  // set), or the failure text the user is shown (for example: not signed in).
  // May block on a session renewal over the network.
  [[nodiscard]] virtual Result<HostedGatewayAccess> token(bool cn_lock) = 0;
};

// Shown when no session exists; also the answer while no account
// implementation has been installed. The front end shows it word for word.
inline constexpr const char* kHostedSignInRequiredText =
    "使用「隼丘官方内置算力」请先点击左下角账号图标登录账号";

// Makes `gateway` the process's hosted gateway; null restores the built-in
// one that always answers kHostedSignInRequiredText.
void install_hosted_gateway(std::shared_ptr<HostedGateway> gateway);

// Returns the installed gateway's answer for `cn_lock`; fails with its text.
[[nodiscard]] Result<HostedGatewayAccess> hosted_gateway_token(bool cn_lock);

}  // namespace km::state
