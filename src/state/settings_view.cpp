// Building and writing the settings view.
#include "state/settings_view.h"

#include "state/app_state.h"
#include "util/text.h"

namespace km::state {

namespace {

std::string path_text(const std::filesystem::path& p) { return text::to_valid_utf8(p.native()); }

}  // namespace

SettingsView build_settings_view(const AppSettings& s, const std::filesystem::path& vault_root,
                                 const std::filesystem::path& db_path,
                                 const std::filesystem::path& python_path) {
  SettingsView v;
  v.ui_lang = s.ui_lang;
  v.chat_send_key = s.chat_send_key;
  v.compute_routing_mode = s.compute_routing_mode;
  v.llm_profile_id = s.llm_profile_id;
  v.vault_root = path_text(vault_root);
  v.db_path = path_text(db_path);
  v.python_path = path_text(python_path);
  v.provider = s.provider;
  v.model = s.model;
  v.llm_model = s.llm_model;
  v.base_url = s.base_url;
  v.has_api_key = !text::trim(s.api_key).empty();
  v.api_key_masked = mask_api_key(s.api_key);
  v.dpi = s.dpi;
  v.local_ocr = s.local_ocr;
  v.tile_grid = s.tile_grid;
  v.tile_overlap = s.tile_overlap;
  v.thinking = s.thinking;
  v.workers = s.workers;
  v.max_tokens = s.max_tokens;
  v.active_profile_id = s.active_profile_id;
  v.auto_route_by_security = s.auto_route_by_security;
  v.cn_compliance_lock = s.cn_compliance_lock;
  v.telemetry_enabled = s.telemetry_enabled;
  v.advanced_mode = s.advanced_mode;
  v.onboarding_completed = s.onboarding_completed;
  v.profiles.reserve(s.profiles.size());
  for (const auto& p : s.profiles) v.profiles.push_back(model_profile_view(p));
  v.asr_provider = s.asr_provider;
  v.asr_base_url = s.asr_base_url;
  v.asr_model = s.asr_model;
  v.has_asr_api_key = !text::trim(s.asr_api_key).empty();
  v.asr_api_key_masked = mask_api_key(s.asr_api_key);
  v.lawyer_profile = s.lawyer_profile;
  v.court_enabled_confirmed = s.court_enabled_confirmed;
  v.court_auto_mute = s.court_auto_mute;
  v.court_prevent_sleep = s.court_prevent_sleep;
  v.court_engine_mode = s.court_engine_mode;
  v.court_local_model_id = s.court_local_model_id;
  v.court_mic_device_id = s.court_mic_device_id;
  return v;
}

SettingsView get_settings(const AppState& state) {
  // One lock after the other, never both at once.
  const AppSettings settings = get_settings_snapshot(state);
  const std::filesystem::path db_path = get_db_path(state);
  return build_settings_view(settings, state.vault_root, db_path, state.python_path);
}

OrderedJson serialize_lawyer_profile_view(const LawyerProfile& card) { return lawyer_profile_json(card); }

OrderedJson serialize_settings_view(const SettingsView& v) {
  OrderedJson profiles = OrderedJson::array();
  for (const auto& p : v.profiles) profiles.push_back(serialize_model_profile_view(p));
  OrderedJson j = OrderedJson::object();
  j["ui_lang"] = v.ui_lang;
  j["chat_send_key"] = v.chat_send_key;
  j["compute_routing_mode"] = v.compute_routing_mode;
  j["llm_profile_id"] = v.llm_profile_id;
  j["vault_root"] = v.vault_root;
  j["db_path"] = v.db_path;
  j["python_path"] = v.python_path;
  j["provider"] = v.provider;
  j["model"] = v.model;
  j["llm_model"] = v.llm_model;
  j["base_url"] = v.base_url;
  j["has_api_key"] = v.has_api_key;
  j["api_key_masked"] = v.api_key_masked;
  j["dpi"] = v.dpi;
  j["local_ocr"] = v.local_ocr;
  j["tile_grid"] = v.tile_grid;
  j["tile_overlap"] = v.tile_overlap;
  j["thinking"] = v.thinking;
  j["workers"] = v.workers;
  j["max_tokens"] = v.max_tokens;
  j["active_profile_id"] = v.active_profile_id;
  j["auto_route_by_security"] = v.auto_route_by_security;
  j["cn_compliance_lock"] = v.cn_compliance_lock;
  j["telemetry_enabled"] = v.telemetry_enabled;
  j["advanced_mode"] = v.advanced_mode;
  j["onboarding_completed"] = v.onboarding_completed;
  j["profiles"] = std::move(profiles);
  j["asr_provider"] = v.asr_provider;
  j["asr_base_url"] = v.asr_base_url;
  j["asr_model"] = v.asr_model;
  j["has_asr_api_key"] = v.has_asr_api_key;
  j["asr_api_key_masked"] = v.asr_api_key_masked;
  j["lawyer_profile"] = serialize_lawyer_profile_view(v.lawyer_profile);
  j["court_enabled_confirmed"] = v.court_enabled_confirmed;
  j["court_auto_mute"] = v.court_auto_mute;
  j["court_prevent_sleep"] = v.court_prevent_sleep;
  j["court_engine_mode"] = v.court_engine_mode;
  j["court_local_model_id"] = v.court_local_model_id;
  j["court_mic_device_id"] = v.court_mic_device_id;
  return j;
}

}  // namespace km::state
