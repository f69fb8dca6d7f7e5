// The settings patch rules, key by key in the order they are applied.
//
// "Lower-cased" below uses ASCII folding: every accepted value is ASCII, and
// no non-ASCII character lower-cases to a letter of any of them, so full
// Unicode folding would accept exactly the same inputs.
#include "state/settings_patch.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "state/app_state.h"
#include "state/model_profile.h"
#include "util/text.h"

namespace km::state {

namespace {

std::string trimmed(const std::string& s) { return text::trim_copy(s); }

std::string trimmed_lower(const std::string& s) { return text::ascii_lower(text::trim(s)); }

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Stores the trimmed, lower-cased value when it is in `set`.
void store_enum(std::string& slot, const std::optional<std::string>& given,
                std::initializer_list<std::string_view> set) {
  if (!given) return;
  std::string v = trimmed_lower(*given);
  if (one_of(v, set)) slot = std::move(v);
}

void store_trimmed(std::string& slot, const std::optional<std::string>& given) {
  if (given) slot = trimmed(*given);
}

void store_flag(bool& slot, const std::optional<bool>& given) {
  if (given) slot = *given;
}

// A key that is blank or carries the masked-key marker keeps the stored key.
void store_key(std::string& slot, const std::optional<std::string>& given) {
  if (!given) return;
  std::string v = trimmed(*given);
  if (v.empty() || text::contains(v, kMaskMarker)) return;
  slot = std::move(v);
}

bool has_profile(const AppSettings& s, std::string_view id) {
  return std::any_of(s.profiles.begin(), s.profiles.end(), [&](const ModelProfile& p) { return p.id == id; });
}

}  // namespace

void apply_patch_to_settings(AppSettings& s, const UpdateSettingsPayload& p) {
  store_enum(s.ui_lang, p.ui_lang, {"zh", "en", "ja"});
  store_enum(s.chat_send_key, p.chat_send_key, {"enter", "mod_enter"});
  store_enum(s.compute_routing_mode, p.compute_routing_mode, {"split", "unified"});
  if (p.active_profile_id) {
    std::string id = trimmed(*p.active_profile_id);
    if (!id.empty() && has_profile(s, id)) s.active_profile_id = std::move(id);
  }
  if (p.llm_profile_id) {
    std::string id = trimmed(*p.llm_profile_id);
    if (id.empty() || has_profile(s, id)) s.llm_profile_id = std::move(id);
  }
  store_flag(s.auto_route_by_security, p.auto_route_by_security);
  store_flag(s.cn_compliance_lock, p.cn_compliance_lock);
  store_flag(s.telemetry_enabled, p.telemetry_enabled);
  store_flag(s.advanced_mode, p.advanced_mode);
  store_flag(s.onboarding_completed, p.onboarding_completed);
  store_trimmed(s.asr_provider, p.asr_provider);
  store_trimmed(s.asr_base_url, p.asr_base_url);
  store_trimmed(s.asr_model, p.asr_model);
  store_key(s.asr_api_key, p.asr_api_key);
  if (p.dpi) s.dpi = std::clamp(*p.dpi, kDpiMin, kDpiMax);
  store_enum(s.local_ocr, p.local_ocr, {"off", "auto", "rapidocr", "apple_vision"});
  store_trimmed(s.tile_grid, p.tile_grid);
  // A NaN overlap cannot come from JSON; std::clamp keeps it out anyway.
  if (p.tile_overlap && !std::isnan(*p.tile_overlap)) {
    s.tile_overlap = std::clamp(*p.tile_overlap, 0.0, kTileOverlapMax);
  }
  store_trimmed(s.thinking, p.thinking);
  if (p.workers) s.workers = std::clamp(*p.workers, kWorkersMin, kWorkersMax);
  if (p.max_tokens) s.max_tokens = std::clamp(*p.max_tokens, kMaxTokensMin, kMaxTokensMax);
  if (p.lawyer_profile) {
    const LawyerProfile& in = *p.lawyer_profile;
    LawyerProfile card{trimmed(in.law_firm_cn),   trimmed(in.law_firm_en),       trimmed(in.law_firm_address),
                       trimmed(in.law_firm_phone), trimmed(in.lawyer_name),       trimmed(in.lawyer_title),
                       trimmed(in.lawyer_license_no), trimmed(in.lawyer_phone)};
    if (card.lawyer_title.empty()) card.lawyer_title = kDefaultLawyerTitle;
    s.lawyer_profile = std::move(card);
  }
  store_flag(s.court_enabled_confirmed, p.court_enabled_confirmed);
  store_flag(s.court_auto_mute, p.court_auto_mute);
  store_flag(s.court_prevent_sleep, p.court_prevent_sleep);
  if (p.court_engine_mode) {
    std::string v = trimmed_lower(*p.court_engine_mode);
    if (one_of(v, {"local_gemma4_e2b", "cloud_hybrid"})) s.court_engine_mode = std::move(v);
  }
  if (p.court_local_model_id) {
    std::string v = trimmed(*p.court_local_model_id);
    if (!v.empty()) s.court_local_model_id = std::move(v);
  }
  store_trimmed(s.court_mic_device_id, p.court_mic_device_id);

  // The legacy single-endpoint keys edit the profile that is active now
  // (after `active_profile_id` above); without one they change nothing.
  auto active = std::find_if(s.profiles.begin(), s.profiles.end(),
                             [&](const ModelProfile& m) { return m.id == s.active_profile_id; });
  if (active != s.profiles.end()) {
    store_trimmed(active->provider, p.provider);
    store_trimmed(active->vlm_model, p.model);
    store_trimmed(active->llm_model, p.llm_model);
    store_trimmed(active->base_url, p.base_url);
    store_key(active->api_key, p.api_key);
  }
  sync_active_profile(s);
}

Result<SettingsView> apply_settings_patch(AppState& state, const UpdateSettingsPayload& patch) {
  if (patch.db_path) {
    std::string path = trimmed(*patch.db_path);
    if (!path.empty()) set_db_path(state, std::filesystem::path(path));
  }
  auto saved = change_and_save_settings(state, [&](AppSettings& s) -> Result<void> {
    apply_patch_to_settings(s, patch);
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return get_settings(state);
}

}  // namespace km::state
