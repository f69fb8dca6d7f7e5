// The choice of the service gateway every account, update and telemetry
// request goes to: the environment override, the user's pinned address, or
// the automatic choice from the country the global gateway's edge reports
// and a health probe of the mainland gateway, kept for 30 minutes. Plain
// http:// is accepted only for this machine's own addresses.
//
//   account::Gateways gateways(account::GatewayConfig{});
//   auto session = sessions.load();
//   const std::string base = gateways.detect_gateway_region(session, cn_lock);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/service_client.h"
#include "account/session_file.h"

namespace km::account {

// The environment variables the gateway choice reads.
inline constexpr const char* kApiBaseUrlVar = "KM_API_BASE_URL";
inline constexpr const char* kCnApiBaseUrlVar = "KM_CN_API_BASE_URL";

// The region labels of a detection; the account status shows them as is.
inline constexpr const char* kLabelDefaultGateway = "默认网关";
inline constexpr const char* kLabelMainland = "中国大陆 IP (CN) → 阿里云节点";
inline constexpr const char* kLabelMainlandDown = "中国大陆 IP (CN) → 阿里云维护中，智能备用 Cloudflare";
inline constexpr const char* kLabelOtherCountry = "海外/港澳台 IP ({}) → Cloudflare 边缘节点";
inline constexpr const char* kLabelNoCountry = "全球边缘节点 (Cloudflare)";

// Refused gateway address: plain http:// to another machine would carry the
// session's tokens (and case documents, for the hosted models) in clear.
inline constexpr const char* kPlainHttpRefusedText =
    "明文 http:// 网关只允许本机地址（localhost、127.x.x.x、::1），其他网关请使用 https://";

// --- Addresses ---------------------------------------------------------------

// Returns `url` trimmed of white space, then of every trailing "/".
std::string normalise_gateway(std::string_view url);

// Returns whether `url` (normalised) reads as a gateway address at all: an
// http:// or https:// scheme (letters of any case), a host part that is not
// empty and holds no backslash, and no white space or control character
// anywhere (such an address is saved and then fails every request).
bool gateway_url_well_formed(std::string_view url);

// Returns whether `url` (normalised) may carry tokens: well formed, and
// https:// to any host or http:// to localhost, 127.0.0.0/8 or ::1.
bool gateway_url_allowed(std::string_view url);

// Returns "manual" when `gateway_mode`, trimmed, is "manual" in any letter
// case and `api_base_url`, trimmed, is not empty (and allowed); else "auto".
std::string effective_gateway_mode(const PersistedAuthState& state);

// Returns the country code of a "/cdn-cgi/trace" body: the first "loc="
// value, trimmed and upper-cased, that is longer than two characters or two
// characters other than "XX" and "T1"; none without one.
std::optional<std::string> parse_trace_country(std::string_view body);

// --- Detection ---------------------------------------------------------------

struct GatewayDetection {
  std::string gateway;
  std::string region_label;
  std::optional<std::string> country;
  std::chrono::steady_clock::time_point detected_at;
};

// The process's one detection slot; held only to read or replace it.
class GatewayCache {
 public:
  std::optional<GatewayDetection> get() const;
  void put(GatewayDetection detection);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<GatewayDetection> entry_;
};

// Returns the process-wide cache.
std::shared_ptr<GatewayCache> process_gateway_cache();

// Reads an environment variable: none when unset or not UTF-8.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
EnvironmentLookup process_environment();

// What the gateway choice is built from. The defaults are the build's
// addresses and the process's environment, cache and clock.
struct GatewayConfig {
  std::string global_gateway;    // empty: the build's
  std::string mainland_gateway;  // empty: the build's (KM_CN_API_BASE_URL still wins)
  EnvironmentLookup environment;  // empty: the process's
  ServiceNetwork network;         // the probes' proxies and certificates
  std::shared_ptr<GatewayCache> cache;  // null: the process's
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock
  // The probes' time-outs.
  std::chrono::milliseconds probe_connect_timeout{2200};
  std::chrono::milliseconds probe_total_timeout{3200};
};

// The answer of update_gateway_candidates.
struct GatewayCandidates {
  std::vector<std::string> gateways;
  bool prefer_mainland = false;
};

class Gateways {
 public:
  explicit Gateways(GatewayConfig config = {});

  // The global gateway (built in); the mainland one (the variable when set,
  // allowed and not empty, else built in); the override (the variable when
  // set, allowed and not empty after normalising), each normalised.
  const std::string& global_gateway() const { return config_.global_gateway; }
  std::string mainland_gateway() const;
  std::optional<std::string> environment_override() const;

  // Returns whether the gateway is fixed: the override variable is set and
  // not blank, or the effective mode is "manual".
  bool gateway_is_pinned(const PersistedAuthState& state) const;

  // Returns the effective gateway: the override, the mainland gateway with
  // `force_mainland`, the manual address, a cached detection younger than
  // 1,800 s, else a new detection. A cached or new detection's country and
  // gateway are copied into `state` (in memory only). Never fails; may send
  // up to four requests, and holds no lock while one is in flight.
  std::string detect_gateway_region(PersistedAuthState& state, bool force_mainland) const;

  // Runs one detection now (the probes of the trace and the health check),
  // without the cache.
  GatewayDetection detect() const;

  // The cached detection of any age, or none; and its removal.
  std::optional<GatewayDetection> current_gateway_detection() const;
  void clear_gateway_detection() const;

  // The updater's gateways: the effective one, then the mainland and the
  // global ones, without repeats; only the mainland one with
  // `force_mainland`. The record is not saved.
  GatewayCandidates update_gateway_candidates(const SessionStore& sessions, bool force_mainland) const;

  const GatewayConfig& config() const { return config_; }

 private:
  GatewayConfig config_;
};

}  // namespace km::account
