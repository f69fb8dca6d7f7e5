// The settings patch: value sets, clamps, keys that keep the stored key, the
// legacy model keys against the active profile, the database path, saving,
// and the view it answers with.
#include "state/settings_patch.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "settings_state_fixture.h"
#include "state/settings_view.h"

namespace km::state {
namespace {

using test::VaultState;

// One key given, what the setting holds afterwards (as text, for one table).
struct PatchCase {
  const char* label;
  // Sets its key on a patch that is otherwise empty, so a row shows the effect of that key alone.
  std::function<void(UpdateSettingsPayload&)> give;
  // Turns the setting into text, so that strings, numbers and flags share one expected column.
  std::function<std::string(const AppSettings&)> read;
  std::string expected;
};

// std::to_string prints a double with six decimals, so 0.25 becomes "0.250000". The table passes
// both sides through here, which keeps the two texts comparable.
std::string num(double v) { return std::to_string(v); }

// Each row applies a one-key patch to fresh defaults. The rows show three treatments of odd input:
// a value outside its set ends as the default, a number outside its range moves to the nearest
// bound (dpi 10 to 72, 1000 to 400), and free text is trimmed and stored, with the court model as
// the exception that ignores a blank.
TEST(SettingsPatch, ValueSetsAndClamps) {
  const std::vector<PatchCase> cases = {
      {"ui_lang trimmed, lower-cased", [](auto& p) { p.ui_lang = "  EN "; }, [](auto& s) { return s.ui_lang; }, "en"},
      {"ui_lang ideographic space", [](auto& p) { p.ui_lang = "\u3000ja\u3000"; }, [](auto& s) { return s.ui_lang; }, "ja"},
      {"ui_lang outside the set", [](auto& p) { p.ui_lang = "fr"; }, [](auto& s) { return s.ui_lang; }, "zh"},
      {"chat_send_key", [](auto& p) { p.chat_send_key = "MOD_ENTER"; }, [](auto& s) { return s.chat_send_key; }, "mod_enter"},
      {"chat_send_key outside", [](auto& p) { p.chat_send_key = "ctrl"; }, [](auto& s) { return s.chat_send_key; }, "enter"},
      {"routing mode", [](auto& p) { p.compute_routing_mode = " Split"; }, [](auto& s) { return s.compute_routing_mode; }, "split"},
      {"routing mode outside", [](auto& p) { p.compute_routing_mode = "both"; }, [](auto& s) { return s.compute_routing_mode; }, "unified"},
      {"local_ocr", [](auto& p) { p.local_ocr = "Apple_Vision"; }, [](auto& s) { return s.local_ocr; }, "apple_vision"},
      {"local_ocr outside", [](auto& p) { p.local_ocr = "tesseract"; }, [](auto& s) { return s.local_ocr; }, "auto"},
      {"dpi low", [](auto& p) { p.dpi = 10; }, [](auto& s) { return std::to_string(s.dpi); }, "72"},
      {"dpi high", [](auto& p) { p.dpi = 1000; }, [](auto& s) { return std::to_string(s.dpi); }, "400"},
      {"dpi in range", [](auto& p) { p.dpi = 150; }, [](auto& s) { return std::to_string(s.dpi); }, "150"},
      {"workers zero", [](auto& p) { p.workers = 0; }, [](auto& s) { return std::to_string(s.workers); }, "1"},
      {"workers high", [](auto& p) { p.workers = 99; }, [](auto& s) { return std::to_string(s.workers); }, "12"},
      {"max_tokens low", [](auto& p) { p.max_tokens = 100; }, [](auto& s) { return std::to_string(s.max_tokens); }, "512"},
      {"max_tokens high", [](auto& p) { p.max_tokens = 100000; }, [](auto& s) { return std::to_string(s.max_tokens); }, "32768"},
      {"overlap negative", [](auto& p) { p.tile_overlap = -1; }, [](auto& s) { return num(s.tile_overlap); }, num(0.0)},
      {"overlap high", [](auto& p) { p.tile_overlap = 0.5; }, [](auto& s) { return num(s.tile_overlap); }, num(0.25)},
      {"overlap integer", [](auto& p) { p.tile_overlap = 1; }, [](auto& s) { return num(s.tile_overlap); }, num(0.25)},
      {"tile_grid stored as given", [](auto& p) { p.tile_grid = " anything "; }, [](auto& s) { return s.tile_grid; }, "anything"},
      {"thinking empty stored", [](auto& p) { p.thinking = "  "; }, [](auto& s) { return s.thinking; }, ""},
      {"asr_base_url empty stored", [](auto& p) { p.asr_base_url = ""; }, [](auto& s) { return s.asr_base_url; }, ""},
      {"asr_model trimmed", [](auto& p) { p.asr_model = " m "; }, [](auto& s) { return s.asr_model; }, "m"},
      {"court mode", [](auto& p) { p.court_engine_mode = " CLOUD_HYBRID "; }, [](auto& s) { return s.court_engine_mode; }, "cloud_hybrid"},
      {"court mode empty", [](auto& p) { p.court_engine_mode = " "; }, [](auto& s) { return s.court_engine_mode; }, "local_gemma4_e2b"},
      {"court mode other", [](auto& p) { p.court_engine_mode = "cloud"; }, [](auto& s) { return s.court_engine_mode; }, "local_gemma4_e2b"},
      {"court model empty keeps", [](auto& p) { p.court_local_model_id = " "; }, [](auto& s) { return s.court_local_model_id; }, "gemma4:e2b"},
      {"court model set", [](auto& p) { p.court_local_model_id = " qwen3:4b "; }, [](auto& s) { return s.court_local_model_id; }, "qwen3:4b"},
      {"mic empty clears", [](auto& p) { p.court_mic_device_id = ""; }, [](auto& s) { return s.court_mic_device_id; }, ""},
      {"flag stored", [](auto& p) { p.advanced_mode = true; }, [](auto& s) { return std::string(s.advanced_mode ? "1" : "0"); }, "1"},
  };
  for (const auto& c : cases) {
    AppSettings s = default_settings();
    // The default microphone id is already empty, so without this value the "mic empty clears" row
    // would pass even if the patch ignored the key.
    s.court_mic_device_id = "hw:1";
    UpdateSettingsPayload p;
    c.give(p);
    apply_patch_to_settings(s, p);
    EXPECT_EQ(c.read(s), c.expected) << c.label;
  }
}

// The top-level provider, model, base_url and key fields mirror the active profile. Applying a
// patch rebuilds that mirror even when no key is given, so the stale provider is overwritten and
// the whole record equals the defaults again.
TEST(SettingsPatch, EmptyPatchChangesNothingButResyncs) {
  AppSettings s = default_settings();
  s.provider = "stale mirror";
  AppSettings expected = default_settings();
  apply_patch_to_settings(s, {});
  EXPECT_EQ(s, expected);
}

TEST(SettingsPatch, KeysKeepTheStoredKeyWhenBlankOrMasked) {
  AppSettings s = default_settings();
  s.profiles.front().api_key = "sk-stored-0123456789";
  s.asr_api_key = "asr-stored-0123456789";
  // The key was written into the profile directly, so the mirror has to be brought up to date
  // before s serves as the starting point.
  sync_active_profile(s);
  // The first masked value is the stored profile key as a view shows it: four characters, four
  // bullets, four characters. The last two match neither stored key, yet still count as masks and
  // not as new keys.
  for (const char* kept : {"", "   ", "sk-s••••6789", "••••••••", "x••••y"}) {
    // A fresh copy per value, so one that wrongly replaced a key could not affect the next round.
    AppSettings t = s;
    UpdateSettingsPayload p;
    p.api_key = kept;
    p.asr_api_key = kept;
    apply_patch_to_settings(t, p);
    EXPECT_EQ(t.profiles.front().api_key, "sk-stored-0123456789") << kept;
    EXPECT_EQ(t.api_key, "sk-stored-0123456789") << kept;
    EXPECT_EQ(t.asr_api_key, "asr-stored-0123456789") << kept;
  }
  UpdateSettingsPayload p;
  // Text without bullets is a real key: it is trimmed, then replaces the stored one in both the
  // profile and the mirror.
  p.api_key = "  sk-new  ";
  p.asr_api_key = " asr-new ";
  apply_patch_to_settings(s, p);
  EXPECT_EQ(s.profiles.front().api_key, "sk-new");
  EXPECT_EQ(s.api_key, "sk-new");
  EXPECT_EQ(s.asr_api_key, "asr-new");
}

TEST(SettingsPatch, LegacyModelKeysEditTheActiveProfile) {
  // An unknown active id leaves the active profile; `model` edits it.
  AppSettings s = default_settings();
  UpdateSettingsPayload p;
  // An unknown id is skipped without rejecting the patch; the other keys still apply, here to the
  // primary profile.
  p.active_profile_id = "prof_nobody";
  p.model = " new-vlm ";
  // An empty base_url is a value to store, unlike an empty api_key, which means "keep".
  p.base_url = "";
  apply_patch_to_settings(s, p);
  EXPECT_EQ(s.active_profile_id, kPrimaryProfileId);
  EXPECT_EQ(s.profiles.front().vlm_model, "new-vlm");
  EXPECT_EQ(s.profiles.front().base_url, "");
  EXPECT_EQ(s.model, "new-vlm");
  EXPECT_EQ(s.base_url, "");

  // Switching and editing in one patch edits the newly active profile only.
  AppSettings t = default_settings();
  // Taken by value, so it still holds the old state when the patched profile is compared with it.
  const ModelProfile before_primary = t.profiles.front();
  UpdateSettingsPayload q;
  // The id is trimmed before the lookup. The switch has to take effect before the legacy keys are
  // applied, or provider and llm_model would land in the primary profile.
  q.active_profile_id = std::string("  ") + kOllamaProfileId + " ";
  q.provider = "ollama-x";
  q.llm_model = "qwen3:8b";
  apply_patch_to_settings(t, q);
  EXPECT_EQ(t.active_profile_id, kOllamaProfileId);
  EXPECT_EQ(t.profiles.front(), before_primary);
  EXPECT_EQ(t.provider, "ollama-x");
  EXPECT_EQ(t.llm_model, "qwen3:8b");
  // The patch gives no base_url, so this address can only have come from the Ollama profile
  // through the mirror.
  EXPECT_EQ(t.base_url, "http://127.0.0.1:11434/v1");
  for (const auto& prof : t.profiles) {
    if (prof.id == kOllamaProfileId) {
      EXPECT_EQ(prof.provider, "ollama-x");
      EXPECT_EQ(prof.name, "本机 Ollama（离线免 Key）");  // never touched here
    }
  }

  // Without any profile under the active id the legacy keys change nothing.
  AppSettings empty = default_settings();
  empty.profiles.clear();
  // The mirror fields still hold the defaults here. They must stay as they are too, so neither the
  // edit nor the resync may touch them when no active profile is found.
  const AppSettings before = empty;
  UpdateSettingsPayload r;
  r.provider = "deepseek";
  apply_patch_to_settings(empty, r);
  EXPECT_EQ(empty, before);
}

// One patch object is reused for three steps, and the settings carry over: a known id is stored,
// an unknown id keeps the earlier choice, and a blank clears it.
TEST(SettingsPatch, TextProfileIdClearsOrNamesAProfile) {
  AppSettings s = default_settings();
  UpdateSettingsPayload p;
  p.llm_profile_id = kDeepSeekProfileId;
  apply_patch_to_settings(s, p);
  EXPECT_EQ(s.llm_profile_id, kDeepSeekProfileId);
  p.llm_profile_id = "prof_gone";
  apply_patch_to_settings(s, p);
  EXPECT_EQ(s.llm_profile_id, kDeepSeekProfileId);
  p.llm_profile_id = " ";
  apply_patch_to_settings(s, p);
  EXPECT_EQ(s.llm_profile_id, "");
}

TEST(SettingsPatch, LawyerCardIsReplacedWhole) {
  AppSettings s = default_settings();
  // A firm name is set beforehand so that merging the cards, instead of replacing the old one,
  // would leave it behind and fail the comparison.
  s.lawyer_profile.law_firm_cn = "旧律所";
  UpdateSettingsPayload p;
  p.lawyer_profile = LawyerProfile{};
  apply_patch_to_settings(s, p);
  LawyerProfile expected;
  // A blank title falls back to the default title, while the other blank fields of the card stay
  // blank.
  expected.lawyer_title = "律师";
  EXPECT_EQ(s.lawyer_profile, expected);

  LawyerProfile given;
  given.lawyer_name = " 张三 ";
  given.lawyer_title = " 合伙人 ";
  p.lawyer_profile = given;
  apply_patch_to_settings(s, p);
  EXPECT_EQ(s.lawyer_profile.lawyer_name, "张三");
  EXPECT_EQ(s.lawyer_profile.lawyer_title, "合伙人");
  EXPECT_EQ(s.lawyer_profile.law_firm_cn, "");
}

// Goes through the whole path on a running state: change the settings in memory, save them, then
// build the view from the result.
TEST(ApplySettingsPatch, SavesAndAnswersTheFreshView) {
  VaultState v;
  UpdateSettingsPayload p;
  p.ui_lang = "EN";
  p.api_key = "sk-abcdefghijkl";
  auto view = apply_settings_patch(v.st(), p);
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_EQ(view->ui_lang, "en");
  EXPECT_TRUE(view->has_api_key);
  // The mask keeps four characters at each end: "sk-abcdefghijkl" gives "sk-a", four bullets and
  // "ijkl".
  EXPECT_EQ(view->api_key_masked, "sk-a••••ijkl");
  // The file holds the change, never the key; the store holds the key.
  const std::string file = v.settings_file_text();
  EXPECT_NE(file.find("\"en\""), std::string::npos);
  EXPECT_EQ(file.find("sk-abcdefghijkl"), std::string::npos);
  auto stored = v.store->read(profile_key_account(kPrimaryProfileId));
  // The read has two layers, so both are checked before use: the store answered, and it holds an
  // entry for this account.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "sk-abcdefghijkl");
}

TEST(ApplySettingsPatch, EmptyPatchStillSaves) {
  VaultState v;
  // Building the state writes no settings file, so the file found afterwards comes from the patch.
  ASSERT_FALSE(std::filesystem::exists(v.settings_file()));
  auto view = apply_settings_patch(v.st(), {});
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_TRUE(std::filesystem::exists(v.settings_file()));
  EXPECT_EQ(view->active_profile_id, kPrimaryProfileId);
}

TEST(ApplySettingsPatch, DatabasePathLastsForTheRunOnly) {
  VaultState v;
  const auto original = get_db_path(v.st());
  UpdateSettingsPayload blank;
  blank.db_path = "   ";
  // A blank path counts as no path and the patch still succeeds, leaving the current database path
  // in place.
  ASSERT_TRUE(apply_settings_patch(v.st(), blank));
  EXPECT_EQ(get_db_path(v.st()), original);

  UpdateSettingsPayload p;
  p.db_path = " /tmp/other/cases.db ";
  auto view = apply_settings_patch(v.st(), p);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->db_path, "/tmp/other/cases.db");
  // The new path is used and shown in the view but is not written to the settings file, so a later
  // start would not read it from there.
  EXPECT_EQ(v.settings_file_text().find("/tmp/other"), std::string::npos);
}

TEST(ApplySettingsPatch, FailedSaveKeepsTheChangeInMemory) {
  VaultState v;
  v.break_saves();
  UpdateSettingsPayload p;
  p.ui_lang = "ja";
  auto view = apply_settings_patch(v.st(), p);
  ASSERT_FALSE(view);
  // The message starts with a fixed text and the cause follows it, so the test checks the start
  // and leaves the cause open.
  EXPECT_TRUE(view.error().text.starts_with("保存配置失败: ")) << view.error().text;
  // The change is made in memory before the save and is not rolled back when the save fails.
  EXPECT_EQ(get_settings(v.st()).ui_lang, "ja");
}

TEST(ApplySettingsPatch, ConcurrentPatchesLeaveTheFileAsMemory) {
  VaultState v;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        UpdateSettingsPayload p;
        // The values run from 100 (t=0, i=0) to 214 (t=5, i=14), inside the 72 to 400 clamp, and
        // no two patches share one. An out-of-date file would therefore show a different dpi from
        // memory.
        p.dpi = static_cast<std::uint32_t>(100 + t * 20 + i);
        p.ui_lang = (i % 2) ? "en" : "ja";
        (void)apply_settings_patch(v.st(), p);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which patch comes last depends on scheduling, so the file is compared with memory and not with
  // a fixed value. The saved 200 (t=5, i=0) would also load unchanged, because saved files carry
  // the dpi upgrade flag.
  auto loaded = load_settings(v.settings_file(), *v.store);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->dpi, v.settings().dpi);
  EXPECT_EQ(loaded->ui_lang, v.settings().ui_lang);
}

}  // namespace
}  // namespace km::state
