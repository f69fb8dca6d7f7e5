// The model probe: the one side process that talks to a model endpoint for
// the settings page. `run_model_probe` runs core/model_probe.py once with one
// JSON request on standard input and returns the one JSON value it prints;
// the profile test and the local model discovery build that request, picking
// the endpoint and the key (never a masked one) the probe gets.
// Kept free of AppState: the command layer hands in the vault, the
// interpreter and the key lookups, so the rules are tested on fakes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.h"
#include "state/hosted_gateway.h"
#include "util/error.h"
#include "util/json.h"

namespace km::sidecar {

// ---------------------------------------------------------------------------
// Running the probe

// The probe script under the vault root; the runtime copy puts it there.
inline constexpr const char* kModelProbeScript = "core/model_probe.py";

// Where the probe runs.
struct ProbeRuntime {
  // Holds the script; also the child's working folder.
  std::filesystem::path vault_root;
  // The application's Python interpreter.
  std::filesystem::path python_path;
};

// Returns the JSON value the probe printed for `request` (written compactly,
// keys sorted), also when it exited non-zero after printing one. Fails with
// "未找到模型探测脚本: {path}", "启动模型探测进程失败: {e}" (the child could
// not be started or waited for), "解析模型探测结果失败: {e} ({stdout})" or
// "模型探测失败: {stderr}" (non-zero exit with blank output). No time limit:
// the script bounds its own requests.
[[nodiscard]] Result<Json> run_model_probe(const ProbeRuntime& runtime, const Json& request);

// ---------------------------------------------------------------------------
// The profile test and the discovery

// The editor's values to test. Declared order is the record's order.
struct TestProfileRequest {
  std::optional<std::string> profile_id;
  std::string base_url;
  // As typed, or the masked form of the stored key.
  std::optional<std::string> api_key;
  std::string vlm_model;
  std::optional<std::string> llm_model;
  // Absent means true.
  std::optional<bool> test_vision;
};

// What the test and the discovery need of the stored settings.
class ProbeSettings {
 public:
  virtual ~ProbeSettings() = default;
  // Returns the stored key and base URL of profile `profile_id`, both ""
  // when no profile has it.
  virtual state::StoredProfileKey stored_key(std::string_view profile_id) const = 0;
  // Returns the hosted gateway's address and token under the settings'
  // compliance lock, or the text to show (for example: not signed in).
  [[nodiscard]] virtual Result<state::HostedGatewayAccess> hosted_gateway() const = 0;
};

// Returns whether the request tests the hosted gateway: the hosted profile's
// id, or a base URL that, trimmed, ends with "/v1/llm" (case counts).
bool is_hosted_test(const TestProfileRequest& request);

// Returns the stored key of `profile_id` when `base_url` has the origin of
// that profile's own base URL (state::url_origin of both), else "": a
// stored key never goes to an address it was not stored for.
std::string stored_key_for(const ProbeSettings& settings, std::string_view profile_id,
                           std::string_view base_url);

// Returns the probe request of a test: the hosted gateway and its token for a
// hosted test, else the base URL as sent with the typed key (trimmed, when
// neither blank nor masked), else the stored key of `profile_id` when the
// base URL has its profile's origin, else "".
// Fails with the hosted gateway's text; no probe runs then.
[[nodiscard]] Result<Json> test_probe_request(const TestProfileRequest& request, const ProbeSettings& settings);

// Returns the probe request of a discovery: the custom base URL (null when
// absent) and the stored key of `profile_id` when the custom base URL has
// its profile's origin ("" otherwise, and when either is absent or unknown).
Json discover_probe_request(const std::optional<std::string>& custom_base_url,
                            const std::optional<std::string>& profile_id, const ProbeSettings& settings);

// Runs the test: returns the probe's JSON value, or a failure text above.
[[nodiscard]] Result<Json> test_model_profile(const ProbeRuntime& runtime, const ProbeSettings& settings,
                                              const TestProfileRequest& request);

// Runs the discovery: returns the probe's JSON value, or a failure text above.
[[nodiscard]] Result<Json> discover_local_models(const ProbeRuntime& runtime, const ProbeSettings& settings,
                                                 const std::optional<std::string>& custom_base_url,
                                                 const std::optional<std::string>& profile_id);

}  // namespace km::sidecar
