// Running the model probe script, and the requests of the test and the discovery.
#include "sidecar/model_probe.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/process.h"
#include "state/model_profile.h"
#include "state/network_scope.h"
#include "util/text.h"

namespace km::sidecar {

Result<Json> run_model_probe(const ProbeRuntime& runtime, const Json& request) {
  const std::filesystem::path script = runtime.vault_root / kModelProbeScript;
  // The error_code overload reports through `ec` instead of throwing, and a path that cannot be
  // inspected is answered like an absent one, before any child is started.
  std::error_code ec;
  const auto status = std::filesystem::status(script, ec);
  if (ec || !std::filesystem::exists(status)) {
    return failf("未找到模型探测脚本: {}", text::to_valid_utf8(script.native()));
  }

  platform::Command cmd = platform::build_sidecar_command(runtime.python_path);
  cmd.args = {script.native()};
  cmd.working_dir = runtime.vault_root;
  // The request is written while both outputs are drained, so neither side
  // can block the other. A failed write is the child's business: it answers
  // (or fails) on what it got.
  // run() reports a child that could not be started or waited for alike.
  auto ran = platform::run(std::move(cmd), {.stdin_document = dump_compact(request)});
  if (!ran) return failf("启动模型探测进程失败: {}", ran.error().text);

  // Kept in a named string because `trimmed` is a view into it; the cleaned text also goes into
  // the parse failure message.
  const std::string stdout_text = text::to_valid_utf8(ran->stdout_text);
  const std::string_view trimmed = text::trim(stdout_text);
  // The output decides before the exit code does: exit 1 with `{"ok":false}` is parsed and
  // returned as a value, while exit 0 with blank output goes to the parser as empty text. Standard
  // error is read only for a non-zero exit with nothing printed.
  if (ran->status.success() || !trimmed.empty()) {
    auto value = parse_json(trimmed);
    if (!value) return failf("解析模型探测结果失败: {} ({})", value.error().text, stdout_text);
    return value;
  }
  return failf("模型探测失败: {}", text::trim(text::to_valid_utf8(ran->stderr_text)));
}

bool is_hosted_test(const TestProfileRequest& r) {
  // The id alone is enough, whatever base URL came with it.
  if (r.profile_id && *r.profile_id == state::kHostedProfileId) return true;
  // Only outer blanks are forgiven: an address ending in "/v1/llm/" does not match.
  return text::ends_with(text::trim(r.base_url), state::kHostedGatewayPath);
}

std::string stored_key_for(const ProbeSettings& settings, std::string_view profile_id,
                           std::string_view base_url) {
  state::StoredProfileKey stored = settings.stored_key(profile_id);
  if (stored.api_key.empty()) return {};
  // An address without an origin is refused first; otherwise two addresses that both lack one
  // could compare equal and release the key.
  const auto wanted = state::url_origin(base_url);
  if (!wanted || wanted != state::url_origin(stored.base_url)) return {};
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(stored.api_key);
}

Result<Json> test_probe_request(const TestProfileRequest& r, const ProbeSettings& settings) {
  std::string base_url;
  std::string key;
  // Here the request's own base URL and typed key are both ignored, so address and token come from
  // the same source.
  if (is_hosted_test(r)) {
    auto access = settings.hosted_gateway();
    if (!access) return std::unexpected(access.error());
    base_url = std::move(access->base_url);
    key = std::move(access->access_token);
  } else {
    base_url = r.base_url;
    const std::string typed = r.api_key ? text::trim_copy(*r.api_key) : std::string();
    // A masked key counts as not typed and falls through to the stored one.
    if (!typed.empty() && !text::contains(typed, state::kMaskMarker)) {
      key = typed;
    } else if (r.profile_id) {
      // The lookup gets the address being tested, so editing it to another origin leaves the key
      // empty; the probe still runs.
      key = stored_key_for(settings, *r.profile_id, base_url);
    }
  }
  Json doc = Json::object();
  doc["action"] = "test";
  doc["base_url"] = std::move(base_url);
  doc["api_key"] = std::move(key);
  doc["vlm_model"] = r.vlm_model;
  doc["llm_model"] = r.llm_model.value_or("");
  doc["test_vision"] = r.test_vision.value_or(true);
  return doc;
}

Json discover_probe_request(const std::optional<std::string>& custom_base_url,
                            const std::optional<std::string>& profile_id, const ProbeSettings& settings) {
  Json doc = Json::object();
  doc["action"] = "discover";
  // An absent address is sent as null, which stays distinct from an empty one.
  doc["custom_base_url"] = custom_base_url ? Json(*custom_base_url) : Json(nullptr);
  doc["custom_api_key"] = profile_id && custom_base_url
                             ? stored_key_for(settings, *profile_id, *custom_base_url)
                             : std::string();
  return doc;
}

Result<Json> test_model_profile(const ProbeRuntime& runtime, const ProbeSettings& settings,
                                const TestProfileRequest& request) {
  auto doc = test_probe_request(request, settings);
  // Only the hosted branch can fail here.
  if (!doc) return std::unexpected(doc.error());
  return run_model_probe(runtime, *doc);
}

Result<Json> discover_local_models(const ProbeRuntime& runtime, const ProbeSettings& settings,
                                   const std::optional<std::string>& custom_base_url,
                                   const std::optional<std::string>& profile_id) {
  return run_model_probe(runtime, discover_probe_request(custom_base_url, profile_id, settings));
}

}  // namespace km::sidecar
