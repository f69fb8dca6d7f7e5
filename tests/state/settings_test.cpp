// Settings defaults, the lawyer's card and the settings file: loading with
// its migrations, saving in the file's layout, and keys kept out of the file.
#include "state/settings_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "settings_state_fixture.h"
#include "test_support/temp_dir.h"
#include "util/files.h"

namespace km::state {
namespace {

// Pins the values a new user starts with. Other tests build on them: a setting missing from the
// file or holding an unusable value is expected to load as its default.
TEST(DefaultSettings, Values) {
  const AppSettings s = default_settings();
  EXPECT_EQ(s.ui_lang, "zh");
  EXPECT_EQ(s.chat_send_key, "enter");
  EXPECT_EQ(s.compute_routing_mode, "unified");
  EXPECT_EQ(s.dpi, 300u);
  EXPECT_EQ(s.local_ocr, "auto");
  EXPECT_EQ(s.tile_grid, "2x3");
  EXPECT_DOUBLE_EQ(s.tile_overlap, 0.06);
  EXPECT_EQ(s.thinking, "disabled");
  EXPECT_EQ(s.workers, 5u);
  EXPECT_EQ(s.max_tokens, 8192u);
  EXPECT_EQ(s.asr_provider, "auto");
  EXPECT_EQ(s.asr_model, "FunAudioLLM/SenseVoiceSmall");
  EXPECT_EQ(s.court_engine_mode, "local_gemma4_e2b");
  EXPECT_EQ(s.court_local_model_id, "gemma4:e2b");
  EXPECT_TRUE(s.auto_route_by_security && s.telemetry_enabled && s.court_auto_mute && s.court_prevent_sleep);
  EXPECT_FALSE(s.cn_compliance_lock || s.advanced_mode || s.onboarding_completed || s.court_enabled_confirmed);
  // The default card is blank apart from its title, so it differs from a plain LawyerProfile{}.
  LawyerProfile card;
  card.lawyer_title = "律师";
  EXPECT_EQ(s.lawyer_profile, card);
  // The active id names a profile and the mirror equals it.
  ASSERT_EQ(s.active_profile_id, "prof_primary");
  const auto& p = s.profiles.front();
  EXPECT_EQ(p.id, s.active_profile_id);
  // Compares the five mirrored fields pair by pair. The names differ in one place: the top-level
  // model mirrors the profile's vlm_model.
  EXPECT_EQ(std::tie(s.provider, s.model, s.llm_model, s.base_url, s.api_key),
            std::tie(p.provider, p.vlm_model, p.llm_model, p.base_url, p.api_key));
}

// Reading is lenient about which keys are there and strict about their types: a missing key reads
// as empty and an unknown one is ignored, but a number or null in a text field, or a document that
// is not an object, refuses the whole card.
TEST(LawyerCard, ReadRules) {
  auto only_name = read_lawyer_profile(Json::parse(R"({"lawyer_name":"张三","other":1})"));
  ASSERT_TRUE(only_name);
  EXPECT_EQ(only_name->lawyer_name, "张三");
  // A missing title stays empty here. The default title comes from default_settings() or from
  // applying a patch, not from this reader.
  EXPECT_EQ(only_name->lawyer_title, "");
  EXPECT_FALSE(read_lawyer_profile(Json::parse(R"({"lawyer_phone":13800000000})")));
  EXPECT_FALSE(read_lawyer_profile(Json::parse(R"({"lawyer_phone":null})")));
  EXPECT_FALSE(read_lawyer_profile(Json::parse(R"([])")));
  // This text keeps the card's own field order, starting with law_firm_cn, whereas the settings
  // file sorts the same keys and starts with law_firm_address.
  EXPECT_EQ(dump_compact(lawyer_profile_json(default_settings().lawyer_profile)),
            R"({"law_firm_cn":"","law_firm_en":"","law_firm_address":"","law_firm_phone":"","lawyer_name":"",)"
            R"("lawyer_title":"律师","lawyer_license_no":"","lawyer_phone":""})");
}

// A copy must share neither the profile list nor the card with its source, so that code holding a
// snapshot can change it without altering the settings it came from.
TEST(SettingsSnapshot, IsADeepCopy) {
  AppSettings shared = default_settings();
  AppSettings snap = shared;
  snap.profiles[0].name = "changed";
  snap.lawyer_profile.lawyer_name = "x";
  EXPECT_NE(shared.profiles[0].name, "changed");
  EXPECT_EQ(shared.lawyer_profile.lawyer_name, "");
}

// The file a first save writes.
constexpr const char* kDefaultFileText = R"({
  "active_profile_id": "prof_primary",
  "advanced_mode": false,
  "asr": {
    "api_key": "",
    "base_url": "",
    "model": "FunAudioLLM/SenseVoiceSmall",
    "provider": "auto"
  },
  "auto_route_by_security": true,
  "chat_send_key": "enter",
  "cn_compliance_lock": false,
  "compute_routing_mode": "unified",
  "courtroom": {
    "auto_mute": true,
    "enabled_confirmed": false,
    "engine_mode": "local_gemma4_e2b",
    "local_model_id": "gemma4:e2b",
    "mic_device_id": "",
    "prevent_sleep": true
  },
  "lawyer_profile": {
    "law_firm_address": "",
    "law_firm_cn": "",
    "law_firm_en": "",
    "law_firm_phone": "",
    "lawyer_license_no": "",
    "lawyer_name": "",
    "lawyer_phone": "",
    "lawyer_title": "律师"
  },
  "llm_profile_id": "",
  "onboarding_completed": false,
  "options": {
    "dpi": 300,
    "dpi_upgraded_v031": true,
    "local_ocr": "auto",
    "max_tokens": 8192,
    "thinking": "disabled",
    "tile_grid": "2x3",
    "tile_overlap": 0.06,
    "workers": 5
  },
  "profiles": [
    {
      "api_key": "",
      "base_url": "https://dashscope.aliyuncs.com/compatible-mode/v1",
      "id": "prof_primary",
      "llm_model": "qwen-plus",
      "mode": "byok",
      "name": "阿里云百炼 Qwen3-VL（推荐 BYOK）",
      "provider": "qwen_dashscope",
      "requires_api_key": true,
      "vlm_model": "qwen3-vl-plus"
    },
    {
      "api_key": "",
      "base_url": "https://api.deepseek.com",
      "id": "prof_deepseek_byok",
      "llm_model": "deepseek-flash",
      "mode": "byok",
      "name": "DeepSeek 官方（BYOK）",
      "provider": "deepseek",
      "requires_api_key": true,
      "vlm_model": "deepseek-flash"
    },
    {
      "api_key": "",
      "base_url": "http://127.0.0.1:11434/v1",
      "id": "prof_ollama",
      "llm_model": "",
      "mode": "local",
      "name": "本机 Ollama（离线免 Key）",
      "provider": "ollama",
      "requires_api_key": false,
      "vlm_model": "qwen2.5vl:7b"
    },
    {
      "api_key": "",
      "base_url": "http://127.0.0.1:1234/v1",
      "id": "prof_lmstudio",
      "llm_model": "",
      "mode": "local",
      "name": "本机 LM Studio（离线免 Key）",
      "provider": "lm_studio",
      "requires_api_key": false,
      "vlm_model": "qwen2.5-vl-7b-instruct"
    },
    {
      "api_key": "",
      "base_url": "https://api.kestrelmound.com/v1/llm",
      "id": "prof_kestrelmound_saas",
      "llm_model": "ve-rarez-edu",
      "mode": "saas",
      "name": "隼丘官方内置算力（点数计费 · 免配 Key）",
      "provider": "saas",
      "requires_api_key": false,
      "vlm_model": "km-vision-pro"
    }
  ],
  "security_level": "byok",
  "telemetry_enabled": true,
  "ui_lang": "zh",
  "vlm": {
    "api_key": "",
    "base_url": "https://dashscope.aliyuncs.com/compatible-mode/v1",
    "llm_model": "qwen-plus",
    "model": "qwen3-vl-plus",
    "provider": "qwen_dashscope"
  }
}
)";

// The file of test::every_setting_changed(), as compact JSON.
constexpr const char* kChangedFileDocument =
    R"({"active_profile_id":"prof_deepseek_byok","advanced_mode":true,"asr":{"api_key":"",)"
    R"("base_url":"https://asr.example/v1","model":"asr-model-x","provider":"siliconflow"},)"
    R"("auto_route_by_security":false,"chat_send_key":"mod_enter","cn_compliance_lock":true,)"
    R"("compute_routing_mode":"split","courtroom":{"auto_mute":false,"enabled_confirmed":true,)"
    R"("engine_mode":"local_gemma4_e2b","local_model_id":"gemma4:e4b","mic_device_id":"mic-2",)"
    R"("prevent_sleep":false},"lawyer_profile":{"law_firm_address":"北京市朝阳区","law_firm_cn":"甲律师事务所",)"
    R"("law_firm_en":"Jia Law Firm","law_firm_phone":"010-1234","lawyer_license_no":"11101200",)"
    R"("lawyer_name":"张三","lawyer_phone":"13800000000","lawyer_title":"合伙人"},)"
    R"("llm_profile_id":"prof_ollama","onboarding_completed":true,"options":{"dpi":240,)"
    R"("dpi_upgraded_v031":true,"local_ocr":"rapidocr","max_tokens":4096,"thinking":"enabled",)"
    R"("tile_grid":"3x4","tile_overlap":0.125,"workers":7},"profiles":[{"api_key":"",)"
    R"("base_url":"https://dashscope.aliyuncs.com/compatible-mode/v1","id":"prof_primary",)"
    R"("llm_model":"qwen-plus","mode":"byok","name":"阿里云百炼 Qwen3-VL（推荐 BYOK）","provider":"qwen_dashscope",)"
    R"("requires_api_key":true,"vlm_model":"qwen3-vl-plus"},{"api_key":"",)"
    R"("base_url":"https://api.deepseek.com","id":"prof_deepseek_byok","llm_model":"deepseek-chat-x",)"
    R"("mode":"byok","name":"DeepSeek 官方（BYOK）","provider":"deepseek","requires_api_key":true,)"
    R"("vlm_model":"deepseek-flash"},{"api_key":"","base_url":"http://127.0.0.1:11434/v1",)"
    R"("id":"prof_ollama","llm_model":"","mode":"local","name":"本机 Ollama（离线免 Key）","provider":"ollama",)"
    R"("requires_api_key":false,"vlm_model":"qwen2.5vl:7b"},{"api_key":"",)"
    R"("base_url":"http://127.0.0.1:1234/v1","id":"prof_lmstudio","llm_model":"","mode":"local",)"
    R"("name":"本机 LM Studio（离线免 Key）","provider":"lm_studio","requires_api_key":false,)"
    R"("vlm_model":"qwen2.5-vl-7b-instruct"},{"api_key":"",)"
    R"("base_url":"https://api.kestrelmound.com/v1/llm","id":"prof_kestrelmound_saas",)"
    R"("llm_model":"ve-rarez-edu","mode":"saas","name":"隼丘官方内置算力（点数计费 · 免配 Key）","provider":"saas",)"
    R"("requires_api_key":false,"vlm_model":"km-vision-pro"}],"security_level":"byok",)"
    R"("telemetry_enabled":false,"ui_lang":"ja","vlm":{"api_key":"","base_url":"https://api.deepseek.com",)"
    R"("llm_model":"deepseek-chat-x","model":"deepseek-flash","provider":"deepseek"}})";

// GoogleTest builds a new fixture object for each test, so every test starts with an empty folder
// and an empty credential store. Within one test both persist, which lets a second load see what a
// first load or save left behind.
class SettingsFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / kSettingsFileName; }
  // Binary mode writes the bytes as given, which matters for the tests that compare the file text
  // or feed it broken encodings.
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::optional<AppSettings> load() { return load_settings(file(), *store_); }
  // Reads the file without going through the loader, so a test can look at the stored layout
  // itself. The file must exist, since the read result is dereferenced unchecked.
  Json on_disk() const { return Json::parse(*files::read_all(file())); }

  km::test::TempDir dir_;
  // Held in memory, so the tests neither read nor change the keyring of the machine they run on.
  std::shared_ptr<platform::CredentialStore> store_ = platform::make_memory_credential_store();
};

TEST_F(SettingsFileTest, MissingOrBrokenFilesGiveNothing) {
  EXPECT_FALSE(load());
  // Loading a missing file must not create one.
  EXPECT_FALSE(std::filesystem::exists(file()));
  write("\xEF\xBB\xBF{}");  // a byte-order mark is not JSON
  EXPECT_FALSE(load());
  // The text ends where a value should follow, as in a file that was cut short.
  write("{\"ui_lang\": ");
  EXPECT_FALSE(load());
  write("\xff\xfe{}");
  EXPECT_FALSE(load());
}

// Text that parses is accepted even if it holds no settings, and yields the defaults. This sets it
// apart from text that does not parse, which yields no settings at all.
TEST_F(SettingsFileTest, NonObjectsLoadAsDefaults) {
  for (const char* text : {"[]", "42", "{}"}) {
    write(text);
    auto s = load();
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, default_settings()) << text;
  }
}

TEST_F(SettingsFileTest, OptionValuesAndTheDpiUpgrade) {
  struct Case {
    const char* options;
    std::uint32_t dpi;
  };
  // A dpi of 200 is raised to 300 unless the upgrade flag is the boolean true; the string "true"
  // does not count. Other whole numbers are kept, even 1000, which a patch would clamp to 400. A
  // negative, fractional or too large number for 32 bits (99999999999 is above 4294967295) gives
  // the default 300.
  const Case cases[] = {
      {R"({"dpi":200})", 300},
      {R"({"dpi":200,"dpi_upgraded_v031":true})", 200},
      {R"({"dpi":200,"dpi_upgraded_v031":"true"})", 300},
      {R"({"dpi":1000})", 1000},
      {R"({"dpi":-5})", 300},
      {R"({"dpi":250.5})", 300},
      {R"({"dpi":99999999999})", 300},
  };
  for (const auto& c : cases) {
    write(std::string(R"({"options":)") + c.options + "}");
    auto s = load();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dpi, c.dpi) << c.options;
  }
  // Loading does not apply the patch's ranges: an overlap of -1, 40 workers and 100 tokens come
  // back as written, where a patch would turn them into 0, 12 and 512. A value of the wrong type,
  // such as the number for thinking, gives the default.
  write(R"({"options":{"local_ocr":" RapidOCR ","tile_overlap":-1,"workers":40,"max_tokens":100,"thinking":7}})");
  auto s = load();
  EXPECT_EQ(s->local_ocr, "rapidocr");
  EXPECT_DOUBLE_EQ(s->tile_overlap, -1.0);
  EXPECT_EQ(s->workers, 40u);
  EXPECT_EQ(s->max_tokens, 100u);
  EXPECT_EQ(s->thinking, "disabled");
}

TEST_F(SettingsFileTest, EnumerationsAndCourtValues) {
  write(R"({"ui_lang":" EN ","chat_send_key":"MOD_ENTER","compute_routing_mode":"bogus","llm_profile_id":"  p  ",
            "courtroom":{"engine_mode":"cloud_hybrid","local_model_id":"   ","mic_device_id":"  "}})");
  auto s = load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ui_lang, "en");
  EXPECT_EQ(s->chat_send_key, "mod_enter");
  EXPECT_EQ(s->compute_routing_mode, "unified");
  EXPECT_EQ(s->llm_profile_id, "p");
  // A patch accepts cloud_hybrid, but loading always returns this file's mode to the local engine,
  // so that choice does not survive a restart.
  EXPECT_EQ(s->court_engine_mode, "local_gemma4_e2b");
  // A blank model id falls back to the default model, while a blank microphone id is kept as
  // empty, meaning none is chosen.
  EXPECT_EQ(s->court_local_model_id, "gemma4:e2b");
  EXPECT_EQ(s->court_mic_device_id, "");
  write(R"({"ui_lang":"fr"})");
  EXPECT_EQ(load()->ui_lang, "zh");
}

// The sample text that asks the user to fill in a key must not be taken for one, neither in the
// mirror nor in the first profile it would otherwise be copied to.
TEST_F(SettingsFileTest, PlaceholderKeyIsIgnored) {
  write(R"({"vlm":{"api_key":"请替换为你的密钥"}})");
  auto s = load();
  EXPECT_EQ(s->api_key, "");
  EXPECT_EQ(s->profiles[0].api_key, "");
}

TEST_F(SettingsFileTest, BadProfileListRebuildsFromMirror) {
  // The stored entry has no vlm_model, unlike the entries of the next test, which do load. The
  // list is set aside and the first profile is built from the "vlm" block instead.
  write(R"({"active_profile_id":"custom_1","vlm":{"provider":"ollama","base_url":"http://127.0.0.1:11434/v1","model":"qwen2.5vl:7b"},
            "profiles":[{"id":"custom_1","name":"n","mode":"byok","provider":"p","base_url":"https://x.example"}]})");
  auto s = load();
  ASSERT_TRUE(s);
  // The stored active id named an entry of the discarded list, so the active profile becomes the
  // primary one.
  EXPECT_EQ(s->active_profile_id, "prof_primary");
  EXPECT_EQ(s->profiles[0].name, "本机模型（ollama）");
  EXPECT_EQ(s->profiles[0].mode, "local");
}

// Stored profiles keep their places and the two missing ones are appended after them, which makes
// 2 + 2 = 4. The active id must still name the user's own profile afterwards, and the mirror must
// follow it.
TEST_F(SettingsFileTest, StoredListGainsDashScopeThenHosted) {
  write(R"({"active_profile_id":"mine","profiles":[
            {"id":"other","name":"o","mode":"local","provider":"ollama","base_url":"http://127.0.0.1:11434/v1","vlm_model":"a"},
            {"id":"mine","name":"m","mode":"byok","provider":"custom","base_url":"https://x.example/v1","vlm_model":"b"}]})");
  auto s = load();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->profiles.size(), 4u);
  EXPECT_EQ(s->profiles[2].id, "prof_dashscope_qwen3vl");
  EXPECT_EQ(s->profiles[3].id, "prof_kestrelmound_saas");
  EXPECT_EQ(s->active_profile_id, "mine");
  EXPECT_EQ(s->base_url, "https://x.example/v1");
  // The entry leaves out requires_api_key and llm_model; this byok profile then counts as needing
  // a key, and its text model is empty.
  EXPECT_TRUE(s->profiles[1].requires_api_key);
  EXPECT_EQ(s->profiles[1].llm_model, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "never-written"));
}

// Loading has a side effect here: keys found in the file are copied to the store, and the file is
// then rewritten without them. The loaded settings still carry the keys, so the caller notices no
// difference.
TEST_F(SettingsFileTest, KeysInTheFileMoveToTheStore) {
  write(R"({"active_profile_id":"mine","asr":{"api_key":"asr-secret"},"profiles":[
            {"id":"mine","name":"m","mode":"byok","provider":"custom","base_url":"https://x.example/v1","vlm_model":"b","api_key":"sk-file-key"}]})");
  auto s = load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->api_key, "sk-file-key");
  // The asterisk unwraps the result of the read; what is compared is the optional entry, so a
  // missing entry would fail the check as well.
  EXPECT_EQ(*store_->read(profile_key_account("mine")), std::optional<std::string>("sk-file-key"));
  EXPECT_EQ(*store_->read(kAsrKeyAccount), std::optional<std::string>("asr-secret"));
  const std::string text = *files::read_all(file());
  EXPECT_EQ(text.find("sk-file-key"), std::string::npos);
  EXPECT_EQ(text.find("asr-secret"), std::string::npos);
  // The next load takes the key back from the store.
  auto again = load();
  // The rewritten file no longer holds the key, so this value can only have come from the store.
  EXPECT_EQ(again->profiles[0].api_key, "sk-file-key");
  EXPECT_EQ(again->asr_api_key, "asr-secret");
}

// A store that refuses every write: the file must keep the keys it has.
class FailingStore final : public platform::CredentialStore {
 public:
  // Answers "no entry" and not an error, so the loader finds nothing stored and tries to move the
  // file's key, which is the step this class makes fail.
  Result<std::optional<std::string>> read(std::string_view) override { return std::optional<std::string>{}; }
  Result<void> write(std::string_view, std::string_view) override { return fail("locked"); }
  Result<void> erase(std::string_view) override { return fail("locked"); }
  Result<std::vector<std::string>> accounts() override { return fail("locked"); }
  std::string_view backend() const override { return "failing"; }
  bool persistent() const override { return false; }
};

TEST_F(SettingsFileTest, KeysStayInTheFileWhenTheStoreFails) {
  const std::string original = R"({"vlm":{"api_key":"sk-only-copy"}})";
  write(original);
  FailingStore failing;
  auto s = load_settings(file(), failing);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->api_key, "sk-only-copy");
  // The file must stay as it was, byte for byte. Removing the key after the store refused it would
  // destroy the last copy.
  EXPECT_EQ(*files::read_all(file()), original);
}

// A store that cannot be read while its keyring is locked, over a real one.
class LockableStore final : public platform::CredentialStore {
 public:
  // Keeps a reference to the inner store without owning it, so that store must outlive this one.
  explicit LockableStore(platform::CredentialStore& inner) : inner_(inner) {}
  bool locked = true;
  Result<std::optional<std::string>> read(std::string_view a) override {
    // A locked read is an error, which is different from an empty answer: the key may exist and
    // just cannot be seen. The loader has to keep the two apart.
    if (locked) return fail("keyring locked");
    return inner_.read(a);
  }
  // The lock affects reading alone; writes and erases reach the inner store even while locked, so
  // a mistaken erase would really remove the key.
  Result<void> write(std::string_view a, std::string_view k) override { return inner_.write(a, k); }
  Result<void> erase(std::string_view a) override { return inner_.erase(a); }
  Result<std::vector<std::string>> accounts() override { return inner_.accounts(); }
  std::string_view backend() const override { return "lockable"; }
  bool persistent() const override { return true; }

 private:
  platform::CredentialStore& inner_;
};

// Guards against losing keys when the keyring is locked at start. The loaded settings then have
// empty keys, which on the next save would look just like keys the user had cleared.
TEST_F(SettingsFileTest, KeysThatCouldNotBeReadSurviveLaterSaves) {
  AppSettings s = default_settings();
  s.profiles[0].api_key = "sk-primary-0123";
  s.asr_api_key = "asr-key";
  ASSERT_TRUE(save_settings(dir_.path(), s, *store_));

  LockableStore lockable(*store_);
  // The loader fills this with the accounts it failed to read, so that the saver can later tell
  // "unknown" from "empty".
  UnreadKeyAccounts unread;
  auto loaded = load_settings(file(), lockable, &unread);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->profiles[0].api_key, "");
  EXPECT_TRUE(unread.contains(profile_key_account("prof_primary")));
  EXPECT_TRUE(unread.contains(kAsrKeyAccount));

  // The keyring opens later and the user changes an unrelated setting.
  lockable.locked = false;
  SettingsSaver saver;
  // Must come before the first save. Without it the saver would take the empty keys in memory for
  // cleared ones and erase the entries.
  saver.set_unread_accounts(unread);
  loaded->ui_lang = "en";
  // The revision rises with each save in this test (1, 2, 3), because the saver does not write a
  // revision older than the one it has already saved.
  ASSERT_TRUE(saver.save(dir_.path(), *loaded, 1, lockable));
  // Reads the inner store directly, which shows what is really stored whatever the state of the
  // lock.
  EXPECT_EQ(*store_->read(profile_key_account("prof_primary")), std::optional<std::string>("sk-primary-0123"));
  EXPECT_EQ(*store_->read(kAsrKeyAccount), std::optional<std::string>("asr-key"));

  // Once a key has been stored again, clearing it does erase the entry.
  loaded->profiles[0].api_key = "sk-new-key-4567";
  // Storing a key for the account ends its protected state, as memory now holds the true value.
  // The empty key in the next save is therefore a real clearing.
  ASSERT_TRUE(saver.save(dir_.path(), *loaded, 2, lockable));
  loaded->profiles[0].api_key.clear();
  ASSERT_TRUE(saver.save(dir_.path(), *loaded, 3, lockable));
  EXPECT_EQ(*store_->read(profile_key_account("prof_primary")), std::nullopt);
}

TEST_F(SettingsFileTest, SaveLayoutAndRoundTrip) {
  AppSettings s = default_settings();
  s.profiles[0].api_key = "sk-primary-0123";
  s.asr_api_key = "asr-key";
  // A whole number, chosen to check that the file writes it as 0.0 and so keeps it a decimal
  // number.
  s.tile_overlap = 0;
  s.lawyer_profile.lawyer_name = "李四";
  // Loading fills the mirror from the active profile, so the mirror has to match here too, or the
  // full comparison at the end would fail on api_key.
  sync_active_profile(s);
  ASSERT_TRUE(save_settings(dir_.path(), s, *store_));

  const std::string text = *files::read_all(file());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text[text.size() - 2], '}');
  EXPECT_EQ(text.find("sk-primary"), std::string::npos);
  EXPECT_NE(text.find("\"tile_overlap\": 0.0"), std::string::npos);
  EXPECT_NE(text.find("李四"), std::string::npos);  // unescaped
  const Json doc = on_disk();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The keys are in alphabetical order, so the layout does not depend on the order in which the
  // fields are declared or written.
  EXPECT_EQ(keys, (std::vector<std::string>{"active_profile_id", "advanced_mode", "asr", "auto_route_by_security",
                                            "chat_send_key", "cn_compliance_lock", "compute_routing_mode",
                                            "courtroom", "lawyer_profile", "llm_profile_id",
                                            "onboarding_completed", "options", "profiles", "security_level",
                                            "telemetry_enabled", "ui_lang", "vlm"}));
  EXPECT_EQ(doc["options"]["dpi_upgraded_v031"], true);
  EXPECT_EQ(doc["security_level"], "byok");
  // The api_key field stays in the file as an empty text, although the first profile has a key;
  // the key itself goes to the store.
  for (const auto& p : doc["profiles"]) EXPECT_EQ(p["api_key"], "");

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask leaves just the permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = load();
  ASSERT_TRUE(back);
  // The file holds no keys, so equality also proves that both were read back from the store.
  EXPECT_EQ(*back, s);
}

// The whole file, byte for byte, for the defaults and for a record with every
// setting changed; each reads back as the record it was written from.
TEST_F(SettingsFileTest, GoldenFiles) {
  ASSERT_TRUE(save_settings(dir_.path(), default_settings(), *store_));
  // A failure here means the saved layout has changed, be it a key, a default value, the
  // indentation or the final line break.
  EXPECT_EQ(*files::read_all(file()), kDefaultFileText);
  EXPECT_EQ(load(), default_settings());

  // The defaults cannot reveal two swapped fields that share a value, such as two flags that are
  // both true. This record has its own values, so such a swap shows up in the text.
  const AppSettings changed = test::every_setting_changed();
  ASSERT_TRUE(save_settings(dir_.path(), changed, *store_));
  // Compared in compact form, since the spacing is already pinned by the default file above.
  EXPECT_EQ(dump_compact(on_disk()), kChangedFileDocument);
  // load() returns an optional, and an empty one never equals a record, so a failed load fails
  // this line too.
  EXPECT_EQ(load(), changed);
}

TEST_F(SettingsFileTest, DeletedProfilesLoseTheirStoredKeys) {
  AppSettings s = default_settings();
  s.profiles[1].api_key = "sk-deepseek-key";
  ASSERT_TRUE(save_settings(dir_.path(), s, *store_));
  // Removes the DeepSeek profile, second in the default list, whose key was stored by the save
  // above.
  s.profiles.erase(s.profiles.begin() + 1);
  ASSERT_TRUE(save_settings(dir_.path(), s, *store_));
  // The save has to notice that the profile is gone and erase its entry, or the key would stay in
  // the store with no profile left to clear it from.
  EXPECT_EQ(*store_->read(profile_key_account("prof_deepseek_byok")), std::nullopt);
}

// Saving does not create a missing folder. It reports an error with the same fixed opening text
// that a failed patch shows to the user.
TEST_F(SettingsFileTest, SaveFailsWithItsTextWhenTheFolderIsMissing) {
  auto r = save_settings(dir_.path() / "missing", default_settings(), *store_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("保存配置失败: ")) << r.error().text;
}

TEST_F(SettingsFileTest, OlderRevisionNeverOverwritesNewer) {
  SettingsSaver saver;
  AppSettings newer = default_settings();
  newer.ui_lang = "en";
  AppSettings older = default_settings();
  ASSERT_TRUE(saver.save(dir_.path(), newer, 2, *store_));
  // The late save reports success although it writes nothing: newer settings are already on disk,
  // so there is nothing for the caller to handle.
  ASSERT_TRUE(saver.save(dir_.path(), older, 1, *store_));
  EXPECT_EQ(load()->ui_lang, "en");
}

TEST_F(SettingsFileTest, ConcurrentSavesLeaveAParsableFile) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      AppSettings s = default_settings();
      // Each writer uses its own length, from 1000 to 8000 characters, so a short text written
      // over a longer one, or a mix of two, would be likely to break the JSON.
      s.tile_grid = std::string(1000 * (i + 1), 'g');
      for (int k = 0; k < 10; ++k) (void)save_settings(dir_.path(), s, *store_);
    });
  }
  for (auto& t : writers) t.join();
  // Which writer finishes last is open, so the test asks for one complete document and not for a
  // certain one.
  EXPECT_TRUE(load());
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), kSettingsFileName);  // no temporary left behind
  }
}

}  // namespace
}  // namespace km::state
