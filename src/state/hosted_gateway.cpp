// The process-wide slot of the hosted gateway implementation.
#include "state/hosted_gateway.h"

#include <mutex>
#include <utility>

namespace km::state {

namespace {

// Without an account module nobody can be signed in.
class SignedOutGateway final : public HostedGateway {
 public:
  Result<HostedGatewayAccess> token(bool) override { return fail(kHostedSignInRequiredText); }
};

struct Slot {
  std::mutex mu;
  std::shared_ptr<HostedGateway> gateway = std::make_shared<SignedOutGateway>();
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void install_hosted_gateway(std::shared_ptr<HostedGateway> gateway) {
  if (!gateway) gateway = std::make_shared<SignedOutGateway>();
  std::lock_guard lock(slot().mu);
  slot().gateway = std::move(gateway);
}

Result<HostedGatewayAccess> hosted_gateway_token(bool cn_lock) {
  std::shared_ptr<HostedGateway> gateway;
  {
    std::lock_guard lock(slot().mu);
    gateway = slot().gateway;
  }
  // Called outside the slot's lock: a renewal may take as long as a request.
  return gateway->token(cn_lock);
}

}  // namespace km::state
