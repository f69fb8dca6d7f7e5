// Built-in profiles from legacy values, the active-profile mirror, masking
// and the view form.
#include "state/model_profile.h"

#include <gtest/gtest.h>

#include "state/settings.h"

namespace km::state {
namespace {

// Checks how a profile list is built from one set of legacy values, how the active profile's
// fields reach the top level of the settings, how keys are masked, and how a profile is written as
// a view and read from JSON. The tests call these functions directly on values they make, with no
// vault or settings file. The two list tests reduce a list to its ids, which pins order as well as
// membership.
std::vector<std::string> ids(const std::vector<ModelProfile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

TEST(BuiltinProfiles, DefaultLegacyValues) {
  auto b = builtin_model_profiles("qwen_dashscope", "qwen3-vl-plus", "qwen-plus", kDashScopeBaseUrl, "");
  EXPECT_EQ(b.active_id, "prof_primary");
  // The primary profile already covers DashScope here, so prof_dashscope_qwen3vl is left out. The
  // cases below, whose primary lies elsewhere, do list it.
  EXPECT_EQ(ids(b.profiles), (std::vector<std::string>{"prof_primary", "prof_deepseek_byok", "prof_ollama",
                                                        "prof_lmstudio", "prof_kestrelmound_saas"}));
  const auto& p = b.profiles[0];
  EXPECT_EQ(p.name, "阿里云百炼 Qwen3-VL（推荐 BYOK）");
  EXPECT_EQ(p.mode, "byok");
  EXPECT_TRUE(p.requires_api_key);
  EXPECT_EQ(b.profiles.back().base_url, "https://api.kestrelmound.com/v1/llm");
}

TEST(BuiltinProfiles, PrimaryNameModeAndMarkers) {
  struct Case {
    const char* provider;
    const char* url;
    const char* name;
    const char* mode;
    bool requires_key;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"DeepSeek", "http://10.0.0.2/v1", "DeepSeek 官方（BYOK）", "on_premise", false,
       {"prof_primary", "prof_dashscope_qwen3vl", "prof_deepseek_byok", "prof_ollama", "prof_lmstudio",
        "prof_kestrelmound_saas"}},
      {"ollama", "http://127.0.0.1:11434/v1", "本机模型（ollama）", "local", false,
       {"prof_primary", "prof_dashscope_qwen3vl", "prof_deepseek_byok", "prof_lmstudio",
        "prof_kestrelmound_saas"}},
      {"custom", "http://example.org:12345/v1", "默认方案（custom）", "byok", true,
       {"prof_primary", "prof_dashscope_qwen3vl", "prof_deepseek_byok", "prof_ollama",
        "prof_kestrelmound_saas"}},
      {"", "https://llm.example.org", "默认方案（）", "byok", true,
       {"prof_primary", "prof_dashscope_qwen3vl", "prof_deepseek_byok", "prof_ollama", "prof_lmstudio",
        "prof_kestrelmound_saas"}},
      {"custom", "", "默认方案（custom）", "byok", false,
       {"prof_primary", "prof_dashscope_qwen3vl", "prof_deepseek_byok", "prof_ollama", "prof_lmstudio",
        "prof_kestrelmound_saas"}},
  };
  for (const auto& c : cases) {
    auto b = builtin_model_profiles(c.provider, "m", "", c.url, "k");
    EXPECT_EQ(b.profiles[0].name, c.name) << c.url;
    EXPECT_EQ(b.profiles[0].mode, c.mode) << c.url;
    EXPECT_EQ(b.profiles[0].requires_api_key, c.requires_key) << c.url;
    EXPECT_EQ(b.profiles[0].api_key, "k");
    EXPECT_EQ(ids(b.profiles), c.ids) << c.url;
  }
}

TEST(SyncActiveProfile, MirrorsNamedOrFirstProfile) {
  AppSettings s = default_settings();
  // Index 2 must be the Ollama profile in the default order, or the key expected after the sync
  // would sit in another profile.
  s.profiles[2].api_key = "sk-ollama";
  s.active_profile_id = "prof_ollama";
  sync_active_profile(s);
  EXPECT_EQ(s.provider, "ollama");
  EXPECT_EQ(s.model, "qwen2.5vl:7b");
  EXPECT_EQ(s.api_key, "sk-ollama");
  EXPECT_EQ(s.base_url, "http://127.0.0.1:11434/v1");

  // An unknown id falls back to the first profile, and the id itself is rewritten so that it
  // matches the mirrored fields.
  s.active_profile_id = "prof_nope";
  sync_active_profile(s);
  EXPECT_EQ(s.active_profile_id, "prof_primary");
  EXPECT_EQ(s.provider, "qwen_dashscope");

  // With no profile to copy from, the sync leaves even an unknown id alone. The provider seen here
  // is left over from the fallback just above.
  AppSettings empty = s;
  empty.profiles.clear();
  empty.active_profile_id = "x";
  sync_active_profile(empty);
  EXPECT_EQ(empty.active_profile_id, "x");
  EXPECT_EQ(empty.provider, "qwen_dashscope");
}

TEST(MaskApiKey, Table) {
  struct Case {
    const char* key;
    const char* masked;
  };
  // Keys are trimmed first, full-width space included. Eight characters are hidden whole; nine
  // show four at each end. The dots between stay at four, so a longer key's length is not shown.
  // Counting is by character, not byte, as the ten-character Chinese key shows.
  const Case cases[] = {
      {"", ""},
      {"  \t　", ""},
      {"12345678", "••••••••"},
      {"123456789", "1234••••6789"},
      {" sk-abcdefghij ", "sk-a••••ghij"},
      {"密钥一二三四五六七八", "密钥一二••••五六七八"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
}

TEST(ModelProfileView, KeyOrderAndNoKey) {
  // The values are positional, and most neighbours are strings, so reordering the fields of
  // ModelProfile could still compile while shifting them.
  ModelProfile p{"prof_x", "X", "local", "ollama", "http://127.0.0.1:11434/v1", "sk-secret-value-1",
                 "vl", "", false};
  // Comparing the dumped text pins the key order and shows that only the masked key gets out. The
  // scope is not set on p: it comes from the loopback base URL.
  const std::string text = dump_compact(serialize_model_profile_view(model_profile_view(p)));
  EXPECT_EQ(text,
            R"({"id":"prof_x","name":"X","mode":"local","provider":"ollama","base_url":"http://127.0.0.1:11434/v1",)"
            R"("has_api_key":true,"api_key_masked":"sk-s••••ue-1","vlm_model":"vl","llm_model":"",)"
            R"("requires_api_key":false,"network_scope":"loopback"})");
  p.api_key = "   ";
  EXPECT_FALSE(model_profile_view(p).has_api_key);
}

TEST(ReadModelProfile, RequiredAndOptionalFields) {
  // An unknown mode is read as it stands and an extra member is ignored. A missing
  // requires_api_key becomes true, a missing llm_model empty.
  auto ok = read_model_profile(Json::parse(
      R"({"id":"a","name":"n","mode":"weird","provider":"p","base_url":"u","vlm_model":"v","extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mode, "weird");
  EXPECT_TRUE(ok->requires_api_key);
  EXPECT_EQ(ok->llm_model, "");
  EXPECT_FALSE(read_model_profile(Json::parse(R"({"id":"a","name":"n","mode":"m","provider":"p","base_url":"u"})")));
  // An optional field of the wrong type is refused, not replaced by its default.
  EXPECT_FALSE(read_model_profile(
      Json::parse(R"({"id":"a","name":"n","mode":"m","provider":"p","base_url":"u","vlm_model":"v","requires_api_key":"yes"})")));
}

}  // namespace
}  // namespace km::state
