// The profile commands' bodies: validation order and texts, new ids, modes
// and key flags derived from the base URL, keys kept or replaced, activation,
// selection and deletion with their refusals, and saves that fail.
#include "state/profile_ops.h"

#include <gtest/gtest.h>

#include <regex>

#include "settings_state_fixture.h"

namespace km::state {
namespace {

using test::VaultState;

// Runs the upsert, select and delete commands on a fresh VaultState and checks the returned view
// or error, the settings in memory and, where it matters, the settings file. This helper fills a
// valid payload whose name and model are padded and whose provider is blank, so successful saves
// also show trimming and the default provider. Tests then change single fields. A refused command
// changes nothing, while a failed save comes after the change and leaves it in memory.
UpsertProfilePayload form(std::string base_url, std::optional<std::string> id = std::nullopt) {
  UpsertProfilePayload p;
  p.id = std::move(id);
  p.name = " 律所内网 ";
  p.mode = "";
  p.provider = " ";
  p.base_url = std::move(base_url);
  p.vlm_model = " vl-1 ";
  return p;
}

// The result points into s, so s must outlive it. It is null when no profile has the id, and the
// first match when several do.
const ModelProfile* find(const AppSettings& s, std::string_view id) {
  for (const auto& p : s.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

TEST(UpsertProfile, RefusalsInOrderChangeNothing) {
  VaultState v;
  const AppSettings before = v.settings();
  struct Case {
    std::function<void(UpsertProfilePayload&)> edit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](auto& p) { p.name = " \u3000"; p.base_url = ""; p.vlm_model = ""; }, "算力方案名称不能为空"},
      {[](auto& p) { p.base_url = "  "; p.vlm_model = ""; },
       "请填写有效的 Base URL（例如 https://api.deepseek.com 或 http://127.0.0.1:11434/v1）"},
      {[](auto& p) { p.base_url = "http:///v1"; }, base_url_required_text()},
      {[](auto& p) { p.vlm_model = "  "; }, "视觉解析模型（VLM）名称不能为空"},
  };
  for (const auto& c : cases) {
    UpsertProfilePayload p = form("http://127.0.0.1:8000/v1");
    c.edit(p);
    auto r = upsert_model_profile(v.st(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_EQ(v.settings(), before);
  // The vault starts without a settings file, so a file here would mean that a refused command had
  // saved.
  EXPECT_FALSE(std::filesystem::exists(v.settings_file()));
}

TEST(UpsertProfile, NewProfileDerivesModeAndKeyFlag) {
  VaultState v;
  struct Case {
    std::string base_url;
    std::string mode;
    std::string expect_mode;
    bool expect_requires;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8000/v1", "", "local", false},
      {"http://10.0.0.5/v1", "whatever", "on_premise", false},
      {"https://api.example.com/v1", "BYOK", "byok", true},
      {"http://127.0.0.1:8000/v1", " saas ", "saas", false},
      {"http://nas.lan/v1", "local", "local", false},
  };
  for (const auto& c : cases) {
    UpsertProfilePayload p = form(c.base_url);
    p.mode = c.mode;
    auto r = upsert_model_profile(v.st(), p);
    ASSERT_TRUE(r) << r.error().text;
    const AppSettings s = v.settings();
    // New profiles are added at the end of the list.
    const ModelProfile& made = s.profiles.back();
    EXPECT_TRUE(std::regex_match(made.id, std::regex("prof_[0-9a-f]{8}"))) << made.id;
    EXPECT_EQ(made.mode, c.expect_mode) << c.base_url << " " << c.mode;
    EXPECT_EQ(made.requires_api_key, c.expect_requires) << c.base_url;
    EXPECT_EQ(made.name, "律所内网");
    EXPECT_EQ(made.provider, "custom");
    EXPECT_EQ(made.vlm_model, "vl-1");
    EXPECT_EQ(made.llm_model, "");
    // Activated by default, and the mirror follows it.
    EXPECT_EQ(s.active_profile_id, made.id);
    EXPECT_EQ(s.base_url, made.base_url);
    EXPECT_EQ(r->active_profile_id, made.id);
  }
  // The defaults fill indexes 0 to 4, so 5 and 6 are the first two made here. Saving without an id
  // must make a new profile each time, not overwrite the last one.
  EXPECT_NE(v.settings().profiles[5].id, v.settings().profiles[6].id);
}

TEST(UpsertProfile, ChosenIdAndExplicitFlags) {
  VaultState v;
  // An id that is not in the list is no error: the profile is created under it, trimmed.
  UpsertProfilePayload p = form("https://api.example.com/v1", "  my_prof ");
  // An explicit flag wins over the derived one, which would be true for this public URL.
  p.requires_api_key = false;
  p.llm_model = " txt ";
  p.activate = false;
  p.api_key = "sk-x••••yz";
  ASSERT_TRUE(upsert_model_profile(v.st(), p));
  const AppSettings s = v.settings();
  const ModelProfile* made = find(s, "my_prof");
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(made->requires_api_key);
  EXPECT_EQ(made->llm_model, "txt");
  EXPECT_EQ(made->api_key, "");  // a masked key is never stored
  EXPECT_EQ(s.active_profile_id, kPrimaryProfileId);
}

TEST(UpsertProfile, EditKeepsPlaceAndTreatsTheKey) {
  VaultState v;
  UpsertProfilePayload p = form("https://api.deepseek.com", kDeepSeekProfileId);
  p.api_key = " sk-first-123456 ";
  ASSERT_TRUE(upsert_model_profile(v.st(), p));
  // The return type auto drops the reference, so the key is copied out before the settings that
  // find points into can go away.
  auto key_of = [&] { return find(v.settings(), kDeepSeekProfileId)->api_key; };
  EXPECT_EQ(key_of(), "sk-first-123456");
  EXPECT_EQ(v.settings().profiles[1].id, kDeepSeekProfileId);  // place kept
  EXPECT_EQ(v.settings().profiles[1].name, "律所内网");

  // A missing key, a blank one and the masked form all mean "keep". The mask shows the first and
  // last four characters, so sk-first-123456 comes back from a form as sk-f••••3456.
  for (std::optional<std::string> kept : {std::optional<std::string>(), std::optional<std::string>(" "),
                                          std::optional<std::string>("sk-f••••3456")}) {
    p.api_key = kept;
    ASSERT_TRUE(upsert_model_profile(v.st(), p));
    EXPECT_EQ(key_of(), "sk-first-123456");
  }
  p.api_key = "sk-second";
  ASSERT_TRUE(upsert_model_profile(v.st(), p));
  EXPECT_EQ(key_of(), "sk-second");
  // Clearing wins over a key sent in the same payload.
  p.clear_api_key = true;
  p.api_key = "sk-third";
  ASSERT_TRUE(upsert_model_profile(v.st(), p));
  EXPECT_EQ(key_of(), "");
}

TEST(UpsertProfile, EditingTheActiveProfileWithoutActivatingStillMirrors) {
  VaultState v;
  UpsertProfilePayload p = form("http://127.0.0.1:9999/v1", kPrimaryProfileId);
  // The primary profile is already active, so its edit must reach the top-level fields even with
  // activate off; otherwise base_url and model would keep the old endpoint.
  p.activate = false;
  ASSERT_TRUE(upsert_model_profile(v.st(), p));
  EXPECT_EQ(v.settings().base_url, "http://127.0.0.1:9999/v1");
  EXPECT_EQ(v.settings().model, "vl-1");
}

TEST(SelectProfile, ExactIdOnly) {
  VaultState v;
  // Unlike upsert, select does not trim the id. The extra space is kept in the error text, hence
  // the two spaces expected there.
  auto r = select_model_profile(v.st(), std::string(" ") + kOllamaProfileId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, std::string("算力方案不存在:  ") + kOllamaProfileId);
  EXPECT_FALSE(std::filesystem::exists(v.settings_file()));

  AppSettings s = v.settings();
  // Split routing and a separate text profile are set first to show that selecting changes the
  // active profile and leaves both alone.
  s.compute_routing_mode = "split";
  s.llm_profile_id = kDeepSeekProfileId;
  v.set(s);
  auto ok = select_model_profile(v.st(), kOllamaProfileId);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->active_profile_id, kOllamaProfileId);
  EXPECT_EQ(ok->base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(ok->llm_profile_id, kDeepSeekProfileId);
  EXPECT_EQ(ok->compute_routing_mode, "split");
  // Selecting the active one again still writes the file.
  std::filesystem::remove(v.settings_file());
  ASSERT_TRUE(select_model_profile(v.st(), kOllamaProfileId));
  EXPECT_TRUE(std::filesystem::exists(v.settings_file()));
}

TEST(DeleteProfile, ActiveAndTextProfileFollow) {
  VaultState v;
  AppSettings s = v.settings();
  // One profile plays both roles, so a single delete has to repair both references.
  s.active_profile_id = kOllamaProfileId;
  s.llm_profile_id = kOllamaProfileId;
  s.compute_routing_mode = "split";
  // Brings the top-level fields in line with the new active id before the settings are stored.
  sync_active_profile(s);
  v.set(s);
  auto r = delete_model_profile(v.st(), kOllamaProfileId);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->active_profile_id, kPrimaryProfileId);
  // The text profile is cleared, not moved to another one, and the routing mode stays split. The
  // active role passes to the first profile left.
  EXPECT_EQ(r->llm_profile_id, "");
  EXPECT_EQ(r->compute_routing_mode, "split");
  EXPECT_EQ(r->base_url, v.settings().profiles.front().base_url);
  EXPECT_EQ(find(v.settings(), kOllamaProfileId), nullptr);
  // The hosted profile can go too.
  ASSERT_TRUE(delete_model_profile(v.st(), kHostedProfileId));

  // Three profiles remain, so the refusal comes from the id, whose trailing space is not trimmed,
  // and not from the rule that one must stay.
  auto missing = delete_model_profile(v.st(), "prof_nobody ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "算力方案不存在: prof_nobody ");
}

TEST(DeleteProfile, KeepsAtLeastOne) {
  VaultState v;
  AppSettings s = v.settings();
  s.profiles.resize(1);
  v.set(s);
  auto r = delete_model_profile(v.st(), kPrimaryProfileId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "至少需要保留 1 个算力方案");
  // With one profile left, the count is checked before the id, so even an unknown id gets this
  // text.
  EXPECT_EQ(delete_model_profile(v.st(), "anything").error().text, "至少需要保留 1 个算力方案");
  // A hand-edited list repeating one id is never emptied by a delete.
  s.profiles = {s.profiles[0], s.profiles[0]};
  v.set(s);
  // Two entries pass a plain count check, yet both match the id and removing them would leave
  // none. The refusal has to look at what would remain.
  EXPECT_EQ(delete_model_profile(v.st(), kPrimaryProfileId).error().text, "至少需要保留 1 个算力方案");
  EXPECT_EQ(v.settings().profiles.size(), 2u);
}

TEST(ProfileCommands, FailedSaveKeepsTheChange) {
  VaultState v;
  // Saves are broken only after the vault is set up, so the select itself is what fails to write.
  v.break_saves();
  auto r = select_model_profile(v.st(), kLmStudioProfileId);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("保存配置失败: ")) << r.error().text;
  // The new selection is not rolled back: the caller gets an error while the running state already
  // uses the chosen profile.
  EXPECT_EQ(get_settings(v.st()).active_profile_id, kLmStudioProfileId);
}

}  // namespace
}  // namespace km::state
