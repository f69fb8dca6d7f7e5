// Keys when no keyring answers: every command that stores a new key keeps it
// for this run and answers the save with the text that says so; saves without
// a new key succeed; no key ever lands in a file, and keys an older settings
// file still holds stay there rather than move into memory only.
#include <gtest/gtest.h>

#include "state/profile_ops.h"
#include "state/settings_patch.h"
#include "settings_state_fixture.h"
#include "util/files.h"

namespace km::state {
namespace {

namespace fs = std::filesystem;

// A vault whose state has the stand-in store of a machine without a keyring.
struct NoKeyringVault {
  km::test::TempDir tmp;
  fs::path vault = tmp.path() / "vault";
  std::shared_ptr<platform::CredentialStore> store =
      platform::make_memory_credential_store(std::string("没有可用的会话总线"));
  std::shared_ptr<AppState> state;

  void start() {
    AppEnvironment env;
    env.variables[kVaultRootVar] = vault.string();
    env.variables["HOME"] = (tmp.path() / "home").string();
    env.current_dir = tmp.path();
    env.credentials = store;
    state = build_app_state(env);
  }
  NoKeyringVault() {
    fs::create_directories(vault);
    start();
  }
  std::string file_text() const { return files::read_all(vault / kSettingsFileName).value_or(""); }
};

UpsertProfilePayload lan_profile(std::optional<std::string> key) {
  UpsertProfilePayload p;
  p.id = "prof_lan";
  p.name = "内网";
  p.base_url = "http://192.168.1.20:8000/v1";
  p.vlm_model = "vl";
  p.api_key = std::move(key);
  return p;
}

TEST(KeysWithoutAKeyring, EveryNewKeyIsKeptForThisRunAndTheSaveSaysSo) {
  NoKeyringVault v;
  ASSERT_TRUE(v.store->fallback_cause());
  struct Case {
    const char* label;
    std::function<Result<SettingsView>()> save;
    std::function<std::string()> key_in_memory;
  };
  const std::vector<Case> cases = {
      {"settings patch with the active profile's key",
       [&] {
         UpdateSettingsPayload p;
         p.api_key = "sk-patch-000111";
         return apply_settings_patch(*v.state, p);
       },
       [&] { return profile_api_key(*v.state, get_settings_snapshot(*v.state).active_profile_id); }},
      {"speech recognition key",
       [&] {
         UpdateSettingsPayload p;
         p.asr_api_key = "asr-key-222333";
         return apply_settings_patch(*v.state, p);
       },
       [&] { return get_settings_snapshot(*v.state).asr_api_key; }},
      {"profile upsert with a key", [&] { return upsert_model_profile(*v.state, lan_profile("sk-lan-444555")); },
       [&] { return profile_api_key(*v.state, "prof_lan"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.save();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "保存配置失败: 系统密钥环不可用，密钥仅在本次运行中有效");
    EXPECT_FALSE(c.key_in_memory().empty()) << "the key works for this run";
  }
  // Everything but the keys was saved; the file holds no key.
  const std::string text = v.file_text();
  EXPECT_NE(text.find("192.168.1.20"), std::string::npos);
  for (const char* key : {"sk-patch-000111", "asr-key-222333", "sk-lan-444555"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }

  // Saves that bring no new key succeed: another setting, the same profile
  // with its masked key, the same key again.
  UpdateSettingsPayload lang;
  lang.ui_lang = "en";
  EXPECT_TRUE(apply_settings_patch(*v.state, lang));
  EXPECT_TRUE(upsert_model_profile(*v.state, lan_profile("sk-l••••4555")));
  EXPECT_TRUE(upsert_model_profile(*v.state, lan_profile("sk-lan-444555")));
  EXPECT_EQ(profile_api_key(*v.state, "prof_lan"), "sk-lan-444555");
  EXPECT_TRUE(select_model_profile(*v.state, "prof_lan"));
  // A changed key is new again.
  auto changed = upsert_model_profile(*v.state, lan_profile("sk-lan-999999"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text, "保存配置失败: 系统密钥环不可用，密钥仅在本次运行中有效");
  EXPECT_EQ(get_settings_snapshot(*v.state).ui_lang, "en");
}

TEST(KeysWithoutAKeyring, KeysInAnOlderFileStayThere) {
  NoKeyringVault v;
  const std::string original = R"({"vlm":{"api_key":"sk-only-copy-777"}})";
  ASSERT_TRUE(files::write_atomic(v.vault / kSettingsFileName, original, 0600));
  v.start();
  EXPECT_EQ(get_settings_snapshot(*v.state).api_key, "sk-only-copy-777");
  EXPECT_EQ(v.file_text(), original) << "moving it into memory would lose it at exit";
}

TEST(KeysWithoutAKeyring, AStoreThatIsNoStandInSavesKeysQuietly) {
  test::VaultState v;  // a plain memory store, as tests and tools use
  EXPECT_FALSE(v.store->fallback_cause());
  UpdateSettingsPayload p;
  p.asr_api_key = "asr-key";
  EXPECT_TRUE(apply_settings_patch(v.st(), p));
}

}  // namespace
}  // namespace km::state
