// A running AppState over a vault in a temporary folder, for the tests of the
// settings patch, the profile commands and compute routing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "state/app_state.h"
#include "state/settings_file.h"
#include "test_support/state_harness.h"

namespace km::state::test {

struct VaultState : km::test::StateHarness {
  VaultState() { build_state(); }

  AppState& st() { return *state; }
  AppSettings settings() const { return get_settings_snapshot(*state); }

  // Replaces the settings in memory (no save).
  void set(const AppSettings& s) {
    state->settings.with([&](VersionedSettings& v) { v.value = s; });
  }

  std::filesystem::path settings_file() const { return vault / kSettingsFileName; }
  std::string settings_file_text() const { return km::test::read_file(settings_file()); }
  // Makes every later save fail: the vault folder goes away.
  void break_saves() {
    std::error_code ec;
    std::filesystem::remove_all(vault, ec);
  }
};

// Every setting away from its default, each value its own and one the file
// loader keeps, so that a golden text shows any member written under another
// member's key. The court engine stays at its default: the file keeps no other.
inline AppSettings every_setting_changed() {
  AppSettings s = default_settings();
  s.ui_lang = "ja";
  s.chat_send_key = "mod_enter";
  s.compute_routing_mode = "split";
  s.llm_profile_id = kOllamaProfileId;
  s.dpi = 240;
  s.local_ocr = "rapidocr";
  s.tile_grid = "3x4";
  s.tile_overlap = 0.125;
  s.thinking = "enabled";
  s.workers = 7;
  s.max_tokens = 4096;
  s.active_profile_id = kDeepSeekProfileId;
  s.auto_route_by_security = false;
  s.cn_compliance_lock = true;
  s.telemetry_enabled = false;
  s.advanced_mode = true;
  s.onboarding_completed = true;
  for (auto& p : s.profiles) {  // the active one, so the mirror differs too
    if (p.id != kDeepSeekProfileId) continue;
    p.api_key = "sk-deepseek-0123456789";
    p.llm_model = "deepseek-chat-x";
  }
  s.asr_provider = "siliconflow";
  s.asr_base_url = "https://asr.example/v1";
  s.asr_model = "asr-model-x";
  s.asr_api_key = "asr-key-0123456789";
  s.lawyer_profile = {"甲律师事务所", "Jia Law Firm", "北京市朝阳区", "010-1234",
                      "张三",         "合伙人",       "11101200",     "13800000000"};
  s.court_enabled_confirmed = true;
  s.court_auto_mute = false;
  s.court_prevent_sleep = false;
  s.court_local_model_id = "gemma4:e4b";
  s.court_mic_device_id = "mic-2";
  sync_active_profile(s);
  return s;
}

}  // namespace km::state::test
