// The settings view: its 39 keys in order, the masked keys, the locations as
// text, and that no raw key of any kind reaches the JSON the front end gets.
#include "state/settings_view.h"

#include <gtest/gtest.h>

#include "settings_state_fixture.h"

namespace km::state {
namespace {

// Builds settings views from records the tests prepare, turns them into ordered JSON and compares
// both with fixed expectations. A record and three location strings go into build_settings_view,
// whose result is either read field by field or passed through serialize_settings_view and
// dump_compact to get the text. The last test takes the other way in, where get_settings draws the
// record and the locations from a live state. This list is the contract for the top-level order,
// so a key added to, removed from or moved in the serializer must change here and in the golden
// text.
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
  // The three locations are plain strings handed in by the caller, so this test needs no vault,
  // database or interpreter on disk.
  const OrderedJson j = serialize_settings_view(build_settings_view(default_settings(), "/v", "/v/db", "/py"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing whole vectors catches a missing, extra or repeated key as well as a swapped pair,
  // which a lookup by name would not.
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kKeyOrder), std::end(kKeyOrder)));
  std::vector<std::string> card;
  for (auto it = j["lawyer_profile"].begin(); it != j["lawyer_profile"].end(); ++it) card.push_back(it.key());
  EXPECT_EQ(card, (std::vector<std::string>{"law_firm_cn", "law_firm_en", "law_firm_address", "law_firm_phone",
                                            "lawyer_name", "lawyer_title", "lawyer_license_no", "lawyer_phone"}));
  // This is an assertion that ends the test, because the next line indexes the first profile and
  // must not run on a list of the wrong size.
  ASSERT_EQ(j["profiles"].size(), default_settings().profiles.size());
  EXPECT_EQ(j["profiles"][0]["network_scope"], "public");
  EXPECT_EQ(j["vault_root"], "/v");
  EXPECT_EQ(j["db_path"], "/v/db");
  EXPECT_EQ(j["python_path"], "/py");
}

// Every key with its value, for a record with every setting changed.
TEST(SettingsView, GoldenView) {
  // The active profile here is prof_deepseek_byok, so the top-level provider, base_url and masked
  // key must repeat that profile's entry, and model repeats its vlm_model. The llm_profile_id
  // names a different profile, prof_ollama, which shows that it does not steer those top-level
  // fields.
  const SettingsView v = build_settings_view(test::every_setting_changed(), "/v", "/v/db", "/py");
  EXPECT_EQ(dump_compact(serialize_settings_view(v)),
            R"({"ui_lang":"ja","chat_send_key":"mod_enter","compute_routing_mode":"split",)"
            R"("llm_profile_id":"prof_ollama","vault_root":"/v","db_path":"/v/db","python_path":"/py",)"
            R"("provider":"deepseek","model":"deepseek-flash","llm_model":"deepseek-chat-x",)"
            R"("base_url":"https://api.deepseek.com","has_api_key":true,"api_key_masked":"sk-d••••6789","dpi":240,)"
            R"("local_ocr":"rapidocr","tile_grid":"3x4","tile_overlap":0.125,"thinking":"enabled","workers":7,)"
            R"("max_tokens":4096,"active_profile_id":"prof_deepseek_byok","auto_route_by_security":false,)"
            R"("cn_compliance_lock":true,"telemetry_enabled":false,"advanced_mode":true,)"
            R"("onboarding_completed":true,"profiles":[{"id":"prof_primary","name":"阿里云百炼 Qwen3-VL（推荐 BYOK）",)"
            R"("mode":"byok","provider":"qwen_dashscope",)"
            R"("base_url":"https://dashscope.aliyuncs.com/compatible-mode/v1","has_api_key":false,)"
            R"("api_key_masked":"","vlm_model":"qwen3-vl-plus","llm_model":"qwen-plus","requires_api_key":true,)"
            R"("network_scope":"public"},{"id":"prof_deepseek_byok","name":"DeepSeek 官方（BYOK）","mode":"byok",)"
            R"("provider":"deepseek","base_url":"https://api.deepseek.com","has_api_key":true,)"
            R"("api_key_masked":"sk-d••••6789","vlm_model":"deepseek-flash","llm_model":"deepseek-chat-x",)"
            R"("requires_api_key":true,"network_scope":"public"},{"id":"prof_ollama","name":"本机 Ollama（离线免 Key）",)"
            R"("mode":"local","provider":"ollama","base_url":"http://127.0.0.1:11434/v1","has_api_key":false,)"
            R"("api_key_masked":"","vlm_model":"qwen2.5vl:7b","llm_model":"","requires_api_key":false,)"
            R"("network_scope":"loopback"},{"id":"prof_lmstudio","name":"本机 LM Studio（离线免 Key）","mode":"local",)"
            R"("provider":"lm_studio","base_url":"http://127.0.0.1:1234/v1","has_api_key":false,)"
            R"("api_key_masked":"","vlm_model":"qwen2.5-vl-7b-instruct","llm_model":"","requires_api_key":false,)"
            R"("network_scope":"loopback"},{"id":"prof_kestrelmound_saas","name":"隼丘官方内置算力（点数计费 · 免配 Key）",)"
            R"("mode":"saas","provider":"saas","base_url":"https://api.kestrelmound.com/v1/llm",)"
            R"("has_api_key":false,"api_key_masked":"","vlm_model":"km-vision-pro","llm_model":"ve-rarez-edu",)"
            R"("requires_api_key":false,"network_scope":"public"}],"asr_provider":"siliconflow",)"
            R"("asr_base_url":"https://asr.example/v1","asr_model":"asr-model-x","has_asr_api_key":true,)"
            R"("asr_api_key_masked":"asr-••••6789","lawyer_profile":{"law_firm_cn":"甲律师事务所",)"
            R"("law_firm_en":"Jia Law Firm","law_firm_address":"北京市朝阳区","law_firm_phone":"010-1234",)"
            R"("lawyer_name":"张三","lawyer_title":"合伙人","lawyer_license_no":"11101200",)"
            R"("lawyer_phone":"13800000000"},"court_enabled_confirmed":true,"court_auto_mute":false,)"
            R"("court_prevent_sleep":false,"court_engine_mode":"local_gemma4_e2b",)"
            R"("court_local_model_id":"gemma4:e4b","court_mic_device_id":"mic-2"})");
}

TEST(SettingsView, NoRawKeyReachesTheAnswer) {
  AppSettings s = default_settings();
  // Each planted key is distinct, so a failure in the search below tells which field leaked. The
  // mask keeps four characters at each end: this key becomes sk-p, four bullets, ET-1.
  s.profiles[0].api_key = "sk-primary-SECRET-1";
  s.profiles[1].api_key = "sk-deepseek-SECRET-2";
  // Five characters are too few to show both ends, since the first four and last four together
  // would reveal the whole key. The expected mask is eight bullets, which gives away neither the
  // text nor its length.
  s.profiles[2].api_key = "short";
  // The padding must be dropped before masking. With it kept, the mask would start and end with
  // two spaces instead of giving asr- and ET-3.
  s.asr_api_key = "  asr-SECRET-3  ";
  // The lines above edit only the profile list, while the view also has a top-level key. This call
  // comes after those edits and before the view is built, and the top-level mask is then expected
  // to be that of the first profile.
  sync_active_profile(s);
  const SettingsView v = build_settings_view(s, "/v", "/v/db", "/py");
  EXPECT_TRUE(v.has_api_key);
  EXPECT_EQ(v.api_key_masked, "sk-p••••ET-1");
  EXPECT_TRUE(v.has_asr_api_key);
  EXPECT_EQ(v.asr_api_key_masked, "asr-••••ET-3");
  EXPECT_EQ(v.profiles[2].api_key_masked, "••••••••");
  const std::string text = dump_compact(serialize_settings_view(v));
  // The bare word SECRET also catches a key that leaks only in part. The masks can never trip it,
  // because they end in ET- and a digit. The speech key is listed without its padding, so a leak
  // is found whether or not the spaces were trimmed.
  for (const char* secret : {"sk-primary-SECRET-1", "sk-deepseek-SECRET-2", "short", "asr-SECRET-3", "SECRET"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(SettingsView, BlankKeysAreNotSet) {
  AppSettings s = default_settings();
  // U+3000 is the ideographic space, three bytes in UTF-8. Trimming only ASCII blanks would leave
  // it behind and report a key as set, so the blank test has to know Unicode spaces.
  s.asr_api_key = " \u3000 ";
  const SettingsView v = build_settings_view(s, "/v", "/v/db", "/py");
  // The profiles are left at their defaults here, so this also fixes that a fresh record reports
  // no key and an empty mask, not a row of bullets.
  EXPECT_FALSE(v.has_api_key);
  EXPECT_EQ(v.api_key_masked, "");
  EXPECT_FALSE(v.has_asr_api_key);
  EXPECT_EQ(v.asr_api_key_masked, "");
}

TEST(SettingsView, PathsThatAreNotUtf8ShowReplacementCharacters) {
  // The byte 0xFF never occurs in UTF-8, yet a POSIX path may contain it. JSON text has to be
  // valid Unicode, so the one bad byte becomes U+FFFD, the three bytes EF BF BD, and the rest of
  // the path stays as it was.
  const SettingsView v = build_settings_view(default_settings(), std::string("/v\xff"), "/db", "/py");
  EXPECT_EQ(v.vault_root, "/v\xEF\xBF\xBD");
}

TEST(SettingsView, GetSettingsReadsTheState) {
  test::VaultState f;
  // The database is placed outside the vault on purpose: a view that derived db_path from the
  // vault folder, instead of reading the stored path, would fail below.
  set_db_path(f.st(), "/elsewhere/k.db");
  const SettingsView v = get_settings(f.st());
  EXPECT_EQ(v.vault_root, f.vault.string());
  EXPECT_EQ(v.db_path, "/elsewhere/k.db");
  EXPECT_EQ(v.python_path, f.st().python_path.string());
  EXPECT_EQ(v.active_profile_id, kPrimaryProfileId);
}

}  // namespace
}  // namespace km::state
