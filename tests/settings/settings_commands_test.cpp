// The settings and compute-profile commands through the router: what
// update_settings does besides the patch (database, window title, event),
// argument refusals that change nothing, the profile commands' answers, the
// probe commands' key choice and errors, and that no answer of any of these
// commands ever carries a stored key.
#include "lib/settings/settings_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "db/core/connection.h"
#include "lib/router/command_router.h"
#include "lib/router/main_window.h"
#include "state/app_state.h"
#include "state/hosted_gateway.h"
#include "state/settings_file.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"

namespace km::lib {
namespace {

using km::test::read_file;
using km::test::write_file;

namespace fs = std::filesystem;

// Stands in for the main window and records each title it is given, in order. Both methods take
// the mutex, so titles may be set on one thread and read on another, and seen() returns a copy
// that stays valid after the lock is released.
class FakeWindow final : public MainWindow {
 public:
  bool set_title(const std::string& title) override {
    std::lock_guard l(mu);
    titles.push_back(title);
    return true;
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return titles;
  }
  std::mutex mu;
  std::vector<std::string> titles;
};

// Runs each command through the router against a state built in a temporary directory, then looks
// at the side effects: recorded titles, emitted events, the settings file and the database.
class SettingsCommands : public ::testing::Test, protected km::test::AppHarness {
 protected:
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  // A reference to the harness's pointer, not a copy, so it shows the state that build_state
  // creates later in SetUp.
  std::shared_ptr<state::AppState>& st = state;

  // The state must exist before python_path can be set on it. The database path points into a "db"
  // directory under the temporary one, and a real Python interpreter is named because the probe
  // tests run actual scripts.
  void SetUp() override {
    copy_schema();
    build_state({{state::kDbPathVar, (tmp.path() / "db" / "kestrelmound.db").string()}});
    st->python_path = "/usr/bin/python3";
    route();
    install_main_window(window);
  }
  // The window and the gateway are installed outside the fixture, so they are cleared here to keep
  // one test's objects from reaching the next.
  void TearDown() override {
    router.reset();
    install_main_window(nullptr);
    state::install_hosted_gateway(nullptr);
  }

  // Keeps emission order and drops events of other names, so comparing the whole list also catches
  // an extra or missing announcement.
  std::vector<OrderedJson> advanced_events() {
    std::vector<OrderedJson> out;
    for (const auto& e : events->events()) {
      if (e.name == "advanced-mode-changed") out.push_back(e.payload);
    }
    return out;
  }
  // Overwrites the script the probe commands run, so a test can change the probe's behaviour
  // between two calls.
  void use_probe(const std::string& script) { write_file(vault / "core/model_probe.py", script); }
};

TEST_F(SettingsCommands, EmptyPatchSavesTitlesAnnouncesAndInitialises) {
  // The patch names neither language nor advanced mode, yet the title is set and the event is
  // sent: both follow every successful save, not just a change.
  auto a = call("update_settings", R"({"payload":{}})");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ((*a)["ui_lang"], "zh");
  EXPECT_TRUE(fs::exists(vault / state::kSettingsFileName));
  EXPECT_EQ(window->seen(), std::vector<std::string>{"kESTRELmOUND / 隼丘"});
  EXPECT_EQ(advanced_events(), std::vector<OrderedJson>{OrderedJson(false)});
  EXPECT_TRUE(db::is_recorded_initialized(tmp.path() / "db" / "kestrelmound.db"));
}

TEST_F(SettingsCommands, LanguageAndAdvancedMode) {
  ASSERT_TRUE(call("update_settings", R"({"payload":{"ui_lang":"en"}})"));
  // Upper-case "JA" is accepted, as the Japanese title below shows.
  auto a = call("update_settings", R"({"payload":{"advanced_mode":true,"ui_lang":"JA"}})");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["advanced_mode"], true);
  // Two saves give exactly two titles and two events, one of each per call.
  EXPECT_EQ(window->seen(), (std::vector<std::string>{"kESTRELmOUND", "kESTRELmOUND / ケストレルマウンド"}));
  EXPECT_EQ(advanced_events(), (std::vector<OrderedJson>{OrderedJson(false), OrderedJson(true)}));
  // Without a main window the command still answers.
  install_main_window(nullptr);
  EXPECT_TRUE(call("update_settings", R"({"payload":{}})"));
}

TEST_F(SettingsCommands, NewDatabasePathIsInitialisedAtOnce) {
  // Nothing here creates "elsewhere", so the command has to make the directory as well as the
  // database.
  const fs::path other = tmp.path() / "elsewhere" / "cases.db";
  auto a = call("update_settings", R"({"payload":{"db_path":")" + other.string() + R"("}})");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ((*a)["db_path"], other.string());
  EXPECT_TRUE(db::is_recorded_initialized(other));
  // A path whose database cannot be initialised still answers the view.
  write_file(tmp.path() / "file", "x");
  auto b = call("update_settings", R"({"payload":{"db_path":")" + (tmp.path() / "file" / "x.db").string() + R"("}})");
  ASSERT_TRUE(b) << b.error().text;
}

TEST_F(SettingsCommands, ArgumentRefusalsChangeNothing) {
  auto missing = call("update_settings", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "invalid args `payload` for command `update_settings`: command update_settings missing required key payload");
  // The valid ui_lang beside the bad dpi is the point: the payload is decoded as a whole before
  // anything is applied, so the language stays "zh" and no settings file appears.
  auto fraction = call("update_settings", R"({"payload":{"dpi":300.5,"ui_lang":"en"}})");
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().text,
            "invalid args `payload` for command `update_settings`: invalid type: floating point `300.5`, expected u32");
  EXPECT_EQ(state::get_settings_snapshot(*st).ui_lang, "zh");
  EXPECT_FALSE(fs::exists(vault / state::kSettingsFileName));
  EXPECT_TRUE(advanced_events().empty());
  EXPECT_TRUE(window->seen().empty());
}

TEST_F(SettingsCommands, FailedSaveAnswersItsTextOnly) {
  // The settings file is written into the vault, so removing that directory makes the save fail.
  fs::remove_all(vault);
  auto a = call("update_settings", R"({"payload":{"ui_lang":"en"}})");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text.starts_with("保存配置失败: ")) << a.error().text;
  EXPECT_TRUE(advanced_events().empty());
  EXPECT_TRUE(window->seen().empty());
  auto view = call("get_settings", "{}");
  ASSERT_TRUE(view);
  // The patch reaches the settings in memory before the save and is not rolled back, so the view
  // shows "en" although the command failed. Title and event come after the save and are skipped.
  EXPECT_EQ((*view)["ui_lang"], "en");
}

TEST_F(SettingsCommands, ProfileCommands) {
  auto up = call("upsert_model_profile",
                 R"({"payload":{"id":null,"name":"内网","mode":"","provider":"","base_url":"http://10.1.2.3:8000/v1","vlm_model":"vl"}})");
  ASSERT_TRUE(up) << up.error().text;
  const std::string id = (*up)["active_profile_id"];
  EXPECT_TRUE(id.starts_with("prof_"));
  EXPECT_EQ((*up)["profiles"].back()["mode"], "on_premise");
  EXPECT_EQ((*up)["profiles"].back()["network_scope"], "private");

  // Moves the active profile away from the new one, so the deletion below removes an inactive
  // profile.
  auto sel = call("select_model_profile", R"({"profileId":"prof_ollama"})");
  ASSERT_TRUE(sel);
  EXPECT_EQ((*sel)["active_profile_id"], "prof_ollama");
  auto del = call("delete_model_profile", R"({"profileId":")" + id + R"("})");
  ASSERT_TRUE(del);
  EXPECT_EQ((*del)["profiles"].size(), 5u);

  EXPECT_EQ(call("select_model_profile", R"({"profileId":"nope"})").error().text, "算力方案不存在: nope");
  EXPECT_EQ(call("delete_model_profile", "{}").error().text,
            "invalid args `profileId` for command `delete_model_profile`: command delete_model_profile missing required key profileId");
  // An empty base_url is a valid string and passes decoding, so this text comes from the command's
  // own check and lacks the "invalid args" prefix.
  EXPECT_EQ(call("upsert_model_profile", R"({"payload":{"name":"n","mode":"","provider":"","base_url":"","vlm_model":"v"}})")
                .error()
                .text,
            "请填写有效的 Base URL（例如 https://api.deepseek.com 或 http://127.0.0.1:11434/v1）");
}

TEST_F(SettingsCommands, ProbeCommandsPickTheStoredKey) {
  ASSERT_TRUE(call("upsert_model_profile",
                   R"({"payload":{"id":"prof_x","name":"x","mode":"","provider":"","base_url":"http://127.0.0.1:9/v1","vlm_model":"v","api_key":"sk-stored-987654321"}})"));
  // The stub keeps what it was sent in a file and answers without it.
  const fs::path seen = tmp.path() / "probe-request.json";
  // Dumping the path as JSON gives a quoted, escaped string that Python also reads as a string
  // literal.
  use_probe("import sys\nopen(" + Json(seen.string()).dump() +
            ", 'w').write(sys.stdin.read())\nprint('{\"ok\": true, \"summary\": \"fine\"}')\n");
  // The key is sent in its masked form, first four and last four characters of the stored one:
  // sk-stored-987654321 becomes sk-s••••4321. The command must recognise the mask and pass the
  // stored key to the probe. With test_vision left out, the probe is sent true.
  auto t = call("test_model_profile",
                R"({"req":{"profile_id":"prof_x","base_url":"http://127.0.0.1:9/v1","api_key":"sk-s••••4321","vlm_model":"v"}})");
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(dump_compact(*t), R"({"ok":true,"summary":"fine"})");
  auto sent = parse_json(read_file(seen));
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["api_key"], "sk-stored-987654321");
  EXPECT_EQ((*sent)["test_vision"], true);

  auto d = call("discover_local_models", R"({"customBaseUrl":null,"profileId":null})");
  ASSERT_TRUE(d) << d.error().text;
  sent = parse_json(read_file(seen));
  EXPECT_EQ(dump_compact(*sent), R"({"action":"discover","custom_api_key":"","custom_base_url":null})");
  // An unknown profile id is not an error for discovery; the probe simply gets an empty key.
  ASSERT_TRUE(call("discover_local_models", R"({"profileId":"prof_missing"})"));
  EXPECT_EQ((*parse_json(read_file(seen)))["custom_api_key"], "");

  // A failing probe is the command's error text.
  use_probe("import sys\nsys.stderr.write('Traceback: boom\\n')\nsys.exit(3)\n");
  EXPECT_EQ(call("test_model_profile", R"({"req":{"base_url":"u","vlm_model":"v"}})").error().text,
            "模型探测失败: Traceback: boom");
  // The failing stub is still in place, so getting the decoding text shows that the refusal comes
  // before the probe runs.
  EXPECT_EQ(call("test_model_profile", R"({"req":{"vlm_model":"v"}})").error().text,
            "invalid args `req` for command `test_model_profile`: missing field `base_url`");
  // The hosted profile without a session: the gateway's text, no probe.
  EXPECT_EQ(call("test_model_profile", R"({"req":{"profile_id":"prof_kestrelmound_saas","base_url":"","vlm_model":"v"}})")
                .error()
                .text,
            state::kHostedSignInRequiredText);
}

TEST_F(SettingsCommands, NoAnswerCarriesAKey) {
  // "tiny" has only four characters, so a mask that kept the first four and last four would reveal
  // all of it.
  const std::vector<std::string> keys = {"sk-primary-AAAA-1111", "sk-lan-BBBB-2222", "asr-CCCC-3333", "tiny"};
  // Uses the real probe script from the source tree instead of a stub, so its own output is
  // searched for keys too.
  write_file(vault / "core/model_probe.py",
             read_file(fs::path(KM_SOURCE_ROOT) / "resources/runtime/core/model_probe.py"));
  std::vector<CommandAnswer> answers;
  answers.push_back(call("update_settings", R"({"payload":{"api_key":"sk-primary-AAAA-1111","asr_api_key":"asr-CCCC-3333"}})"));
  answers.push_back(call("upsert_model_profile",
                         R"({"payload":{"id":"lan","name":"lan","mode":"","provider":"","base_url":"http://127.0.0.1:9/v1","vlm_model":"v","api_key":"sk-lan-BBBB-2222"}})"));
  // activate is false so that "lan" stays the active profile for the mask checks below.
  answers.push_back(call("upsert_model_profile",
                         R"({"payload":{"id":"t","name":"t","mode":"","provider":"","base_url":"http://127.0.0.1:9/v1","vlm_model":"v","api_key":"tiny","activate":false}})"));
  answers.push_back(call("get_settings", "{}"));
  answers.push_back(call("select_model_profile", R"({"profileId":"prof_primary"})"));
  answers.push_back(call("update_settings", R"({"payload":{}})"));
  answers.push_back(call("delete_model_profile", R"({"profileId":"prof_ollama"})"));
  answers.push_back(call("test_model_profile",
                         R"({"req":{"profile_id":"lan","base_url":"http://127.0.0.1:9/v1","vlm_model":"v","test_vision":false}})"));
  answers.push_back(call("discover_local_models", R"({"customBaseUrl":"http://127.0.0.1:9/v1","profileId":"lan"})"));
  // Each answer must be a success before it is searched, since an error has no value to dump. The
  // search covers the whole serialised answer, so a key in an unexpected field is found as well.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().text;
    const std::string text = dump_compact(*answers[i]);
    for (const auto& k : keys) EXPECT_EQ(text.find(k), std::string::npos) << "answer " << i << " shows " << k;
  }
  // Index 3 is the get_settings call, made after the three writes. The main mask follows the
  // active profile, while the key from update_settings shows on the first profile.
  EXPECT_EQ((*answers[3])["api_key_masked"], "sk-l••••2222");  // "lan" became active
  EXPECT_EQ((*answers[3])["profiles"][0]["api_key_masked"], "sk-p••••1111");
  EXPECT_EQ((*answers[3])["asr_api_key_masked"], "asr-••••3333");
  // The short key is still stored in full, so its absence from the answers comes from masking and
  // not from loss.
  EXPECT_EQ(state::profile_api_key(*st, "t"), "tiny");
}

}  // namespace
}  // namespace km::lib
