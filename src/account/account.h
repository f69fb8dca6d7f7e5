// The account side as the commands, the updater and the telemetry upload see
// it: the session store, the gateway choice and the device identity of one
// per-user folder, the `AccountStatus` record the front end reads, the
// gateway setting, sign-out, and the request context of background uploads.
//
//   account::Account acc({.folder = platform::auth_home_dir(), .credentials = state->credentials});
//   OrderedJson status = account::serialize_account_status(acc.status());
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account/device_identity.h"
#include "account/gateway.h"
#include "account/session_file.h"
#include "platform/credential_store.h"
#include "util/error.h"
#include "util/json.h"

namespace km::account {

// The status labels of the gateway choice; the front end shows them as is.
inline constexpr const char* kLabelEnvironmentGateway = "环境变量指定网关";
inline constexpr const char* kLabelManualGateway = "手动指定网关";
inline constexpr const char* kLabelAutoUnknown = "自动按 IP 分配（大陆阿里云 · 海外 Cloudflare）";
inline constexpr const char* kLabelAutoMainland = "自动按 IP 分配（中国大陆 → 阿里云）";
inline constexpr const char* kLabelAutoCountry = "自动按 IP 分配（{} → Cloudflare）";
// The refusal of a gateway text that is no address and not "auto".
inline constexpr const char* kGatewayFormatText =
    "网关地址必须以 https:// 或 http:// 开头，或传入 auto 恢复智能按 IP 分配";

// What the front end sees of the account; written in this order, every key
// always (null for an absent country or account).
struct AccountStatus {
  bool logged_in = false;
  std::string device_hash;
  std::string device_name;
  std::string platform;
  std::string api_base_url;
  std::string gateway_mode;
  std::optional<std::string> detected_country;
  std::string gateway_region_label;
  std::optional<OrderedJson> account;
  // The account's e-mail address when the cached account names one; written
  // only then, after the other keys.
  std::optional<std::string> email;
};

// Returns the status as one JSON object with its keys in order.
OrderedJson serialize_account_status(const AccountStatus& status);

// What a background upload needs to reach the service.
struct ServiceRequestContext {
  std::string base_url;
  std::optional<std::string> access_token;
  std::string device_fingerprint_hash;
};

struct AccountConfig {
  // The per-user folder (platform::auth_home_dir() in the program).
  std::filesystem::path folder;
  // The application's one credential store.
  std::shared_ptr<platform::CredentialStore> credentials;
  GatewayConfig gateways;
  // Its `folder` is taken from the folder above when empty.
  DeviceConfig device;
};

class Account {
 public:
  explicit Account(AccountConfig config);

  const SessionStore& sessions() const { return sessions_; }
  const Gateways& gateways() const { return gateways_; }
  const DeviceConfig& device() const { return device_; }

  // Returns the status of `state`: never sends a request or saves anything.
  AccountStatus build_account_status(const PersistedAuthState& state) const;
  // Returns the status of the saved session.
  AccountStatus status() const;

  // Pins the gateway `url` (https://, or http:// to this machine) or, for an
  // empty text or "auto", returns to the automatic choice and probes at
  // once; returns the saved session's status. Fails with
  // kGatewayFormatText, kPlainHttpRefusedText or the save's text.
  [[nodiscard]] Result<AccountStatus> set_service_gateway(const std::string& url) const;

  // Forgets the session locally (tokens, cached account, the code and token
  // gateways; the gateway choice stays) and returns the status.
  [[nodiscard]] Result<AccountStatus> logout() const;

  // Returns the gateway, the access token (none when blank) and the device
  // hash for a background upload. Never fails; may probe.
  ServiceRequestContext service_request_context(bool force_mainland) const;

  // The updater's gateways (see Gateways::update_gateway_candidates).
  GatewayCandidates update_gateway_candidates(bool force_mainland) const;

 private:
  SessionStore sessions_;
  Gateways gateways_;
  DeviceConfig device_;
};

}  // namespace km::account
