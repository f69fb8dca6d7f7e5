// The routing decision, step by step; every refusal text is the one the
// front end shows (and its own compute-readiness check mirrors).
#include "state/compute_routing.h"

#include <fmt/format.h>

#include "state/app_state.h"
#include "state/hosted_gateway.h"
#include "state/model_profile.h"
#include "state/network_scope.h"
#include "util/text.h"

namespace km::state {

namespace {

// Picks a starting profile from the settings, lets the case's security level keep, replace or
// refuse it, then settles the model, and lastly the endpoint and key. Hosted profiles take both
// from the gateway session; others use their stored values after the compliance and key checks.
// The helpers return pointers into the caller's settings, which must stay unchanged until the
// route has copied its strings.
constexpr const char* kNoProfilesText = "尚未配置任何算力方案，请先在「设置 → 算力配置」添加方案";

bool blank(std::string_view s) { return text::trim(s).empty(); }

const ModelProfile* find_profile(const AppSettings& s, std::string_view id) {
  for (const auto& p : s.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The profile the job would use before the security level has its say.
const ModelProfile* starting_profile(const AppSettings& s, std::string_view purpose) {
  // Split mode only redirects text calls; a blank or stale llm_profile_id falls through to the
  // active profile.
  if (s.compute_routing_mode == "split" && purpose == kPurposeLlm && !blank(s.llm_profile_id)) {
    if (const ModelProfile* p = find_profile(s, s.llm_profile_id)) return p;
  }
  if (const ModelProfile* p = find_profile(s, s.active_profile_id)) return p;
  // Needs a non-empty list, which route_compute_profile_in checks before calling.
  return &s.profiles.front();
}

// A replacement candidate: allowed at the level, and holding a key if it needs one.
bool usable_at(const ModelProfile& p, std::string_view level) {
  if (!profile_allowed_for_security_level(p.base_url, level)) return false;
  return !p.requires_api_key || !blank(p.api_key);
}

// The mode a level prefers in the first replacement pass; empty for none.
std::string_view preferred_mode(std::string_view level) {
  if (level == kLevelLocalOnly) return "local";
  if (level == kLevelOnPremise) return "on_premise";
  // With no preferred mode, the caller goes straight to the pass over all usable profiles.
  return {};
}

}  // namespace

bool is_hosted_profile(const ModelProfile& p) { return p.mode == "saas" || p.provider == "saas"; }

Result<ComputeRoute> route_compute_profile_in(const AppSettings& s, std::string_view level,
                                              std::string_view purpose) {
  if (s.profiles.empty()) return fail(kNoProfilesText);
  const ModelProfile* chosen = starting_profile(s, purpose);
  bool auto_routed = false;

  if (level == kLevelSaas) {
    // A "saas" case skips the endpoint check by level; if no profile matches, the starting one
    // stays and auto_routed remains false.
    if (!is_hosted_profile(*chosen)) {
      for (const auto& p : s.profiles) {
        if (is_hosted_profile(p) || p.id == kHostedProfileId) {
          chosen = &p;
          auto_routed = true;
          break;
        }
      }
    }
  } else if (!profile_allowed_for_security_level(chosen->base_url, level)) {
    if (!s.auto_route_by_security) {
      return failf(
          "当前案件保密级别为「{}」，禁止连接当前激活方案「{}」（{}）。请手动切换为本地/内网算力方案，或开启「按案件保密级别自动路由」。",
          level, chosen->name, chosen->base_url);
    }
    const ModelProfile* replacement = nullptr;
    const std::string_view mode = preferred_mode(level);
    // List order decides within each pass. For "local_only", a usable "local" profile listed third
    // beats a usable one of another mode listed first; the second pass takes that other one only
    // if no "local" profile qualifies.
    if (!mode.empty()) {
      for (const auto& p : s.profiles) {
        if (p.mode == mode && usable_at(p, level)) {
          replacement = &p;
          break;
        }
      }
    }
    if (replacement == nullptr) {
      for (const auto& p : s.profiles) {
        if (usable_at(p, level)) {
          replacement = &p;
          break;
        }
      }
    }
    if (replacement == nullptr) {
      return failf(
          "当前案件保密级别为「{}」，禁止连接公网端点「{}」；且未找到可用的本地/内网算力方案。请在「设置 → 算力配置」添加本机 Ollama / LM Studio 或律所内网端点。",
          level, chosen->name);
    }
    chosen = replacement;
    auto_routed = true;
  }

  std::string model;
  if (purpose == kPurposeLlm) model = text::trim_copy(chosen->llm_model);
  // Text calls fall back to the vision model: llm_model "  " with vlm_model "m1 " gives "m1".
  // Vision calls never fall back to llm_model.
  if (model.empty()) model = text::trim_copy(chosen->vlm_model);
  if (model.empty()) return failf("算力方案「{}」尚未填写模型名称。", chosen->name);

  ComputeRoute route;
  route.profile_id = chosen->id;
  route.profile_name = chosen->name;
  route.provider = chosen->provider;
  route.model = std::move(model);
  route.auto_routed = auto_routed;

  // Returns before the checks below, so a hosted profile's own base_url and api_key are not used
  // here.
  if (is_hosted_profile(*chosen)) {
    auto access = hosted_gateway_token(s.cn_compliance_lock);
    if (!access) return std::unexpected(access.error());
    // The lock is tested against the address the gateway actually returned, before its token
    // enters the route.
    if (s.cn_compliance_lock && !is_mainland_endpoint(access->base_url)) {
      return failf(
          "已开启「中国境内数据合规锁」，已拦截境外托管网关（{}）。请前往左下角「账号与点数中心 → 高级」确认杭州境内节点可用，或改用国内直连 BYOK / 本机离线模型。",
          access->base_url);
    }
    route.base_url = std::move(access->base_url);
    route.api_key = std::move(access->access_token);
    return route;
  }

  if (s.cn_compliance_lock && !is_mainland_endpoint(chosen->base_url)) {
    return failf(
        "已开启「中国境内数据合规锁」，已拦截可能出境的模型端点「{}」（{}）。请切换为国内厂商（如 DeepSeek、阿里云百炼、硅基流动）、杭州境内节点或本机/局域网离线模型。",
        chosen->name, chosen->base_url);
  }
  if (chosen->requires_api_key && blank(chosen->api_key)) {
    return failf("算力方案「{}」尚未填写 API Key，请先在「设置 → 算力配置」补充 Key 或切换为免 Key 本地模型。",
                 chosen->name);
  }
  route.base_url = chosen->base_url;
  route.api_key = chosen->api_key;
  return route;
}

Result<ComputeRoute> route_compute_profile(const AppState& state, std::string_view level, std::string_view purpose) {
  // This local copy keeps the profile pointers valid throughout the call.
  const AppSettings settings = get_settings_snapshot(state);
  return route_compute_profile_in(settings, level, purpose);
}

}  // namespace km::state
