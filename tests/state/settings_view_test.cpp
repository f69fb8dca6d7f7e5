// The settings view: its 39 keys in order, the masked keys, the locations as
// text, and that no raw key of any kind reaches the JSON the front end gets.
#include "state/settings_view.h"

#include <gtest/gtest.h>

#include "settings_state_fixture.h"

namespace km::state {
namespace {

constexpr const char* kKeyOrder[] = {
    "ui_lang", "chat_send_key", "compute_routing_mode", "llm_profile_id", "vault_root", "db_path",
    "python_path", "provider", "model", "llm_model", "base_url", "has_api_key", "api_key_masked", "dpi",
    "local_ocr", "tile_grid", "tile_overlap", "thinking", "workers", "max_tokens", "active_profile_id",
    "auto_route_by_security", "cn_compliance_lock", "telemetry_enabled", "advanced_mode",
    "onboarding_completed", "profiles", "asr_provider", "asr_base_url", "asr_model", "has_asr_api_key",
    "asr_api_key_masked", "lawyer_profile", "court_enabled_confirmed", "court_auto_mute",
    "court_prevent_sleep", "court_engine_mode", "court_local_model_id", "court_mic_device_id",
};

TEST(SettingsView, KeysInDeclaredOrder) {
  const OrderedJson j = serialize_settings_view(build_settings_view(default_settings(), "/v", "/v/db", "/py"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kKeyOrder), std::end(kKeyOrder)));
  std::vector<std::string> card;
  for (auto it = j["lawyer_profile"].begin(); it != j["lawyer_profile"].end(); ++it) card.push_back(it.key());
  EXPECT_EQ(card, (std::vector<std::string>{"law_firm_cn", "law_firm_en", "law_firm_address", "law_firm_phone",
                                            "lawyer_name", "lawyer_title", "lawyer_license_no", "lawyer_phone"}));
  ASSERT_EQ(j["profiles"].size(), default_settings().profiles.size());
  EXPECT_EQ(j["profiles"][0]["network_scope"], "public");
  EXPECT_EQ(j["vault_root"], "/v");
  EXPECT_EQ(j["db_path"], "/v/db");
  EXPECT_EQ(j["python_path"], "/py");
}

TEST(SettingsView, NoRawKeyReachesTheAnswer) {
  AppSettings s = default_settings();
  s.profiles[0].api_key = "sk-primary-SECRET-1";
  s.profiles[1].api_key = "sk-deepseek-SECRET-2";
  s.profiles[2].api_key = "short";
  s.asr_api_key = "  asr-SECRET-3  ";
  sync_active_profile(s);
  const SettingsView v = build_settings_view(s, "/v", "/v/db", "/py");
  EXPECT_TRUE(v.has_api_key);
  EXPECT_EQ(v.api_key_masked, "sk-p••••ET-1");
  EXPECT_TRUE(v.has_asr_api_key);
  EXPECT_EQ(v.asr_api_key_masked, "asr-••••ET-3");
  EXPECT_EQ(v.profiles[2].api_key_masked, "••••••••");
  const std::string text = dump_compact(serialize_settings_view(v));
  for (const char* secret : {"sk-primary-SECRET-1", "sk-deepseek-SECRET-2", "short", "asr-SECRET-3", "SECRET"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(SettingsView, BlankKeysAreNotSet) {
  AppSettings s = default_settings();
  s.asr_api_key = " \u3000 ";
  const SettingsView v = build_settings_view(s, "/v", "/v/db", "/py");
  EXPECT_FALSE(v.has_api_key);
  EXPECT_EQ(v.api_key_masked, "");
  EXPECT_FALSE(v.has_asr_api_key);
  EXPECT_EQ(v.asr_api_key_masked, "");
}

TEST(SettingsView, PathsThatAreNotUtf8ShowReplacementCharacters) {
  const SettingsView v = build_settings_view(default_settings(), std::string("/v\xff"), "/db", "/py");
  EXPECT_EQ(v.vault_root, "/v\xEF\xBF\xBD");
}

TEST(SettingsView, GetSettingsReadsTheState) {
  test::VaultState f;
  set_db_path(f.st(), "/elsewhere/k.db");
  const SettingsView v = get_settings(f.st());
  EXPECT_EQ(v.vault_root, f.vault.string());
  EXPECT_EQ(v.db_path, "/elsewhere/k.db");
  EXPECT_EQ(v.python_path, f.st().python_path.string());
  EXPECT_EQ(v.active_profile_id, kPrimaryProfileId);
}

}  // namespace
}  // namespace km::state
