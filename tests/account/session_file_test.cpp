// The session file and its store: what a file on disk loads as, the exact
// bytes a save writes, tokens kept only in the credential store, the move of
// an earlier version's tokens, a failed store read that must not erase a
// session, and the session generation that drops a stale network result.
#include "account/session_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "account/account.h"
#include "account_fixtures.h"
#include "platform/user_folder.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "util/files.h"

namespace km::account {
namespace {

namespace fs = std::filesystem;
using test::ScriptedStore;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct Folder {
  km::test::TempDir tmp;
  fs::path folder = tmp.path() / ".kestrelmound";
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  SessionStore sessions{folder, store};

  void write_file(const std::string& text) {
    platform::ensure_user_folder(folder);
    ASSERT_TRUE(files::write_atomic(sessions.file_path(), text, 0600));
  }
  std::string file() { return files::read_all(sessions.file_path()).value_or("<none>"); }
};

TEST(SessionFile, LoadsOrFallsBackToTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool valid;
    std::string gateway_mode = "";
    std::optional<std::string> country = std::nullopt;
    std::string account = "null";  // cached_account as JSON
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"empty file", "", false},
      {"an empty array", "[]", false},
      {"a byte order mark", "\xEF\xBB\xBF{\"gateway_mode\": \"manual\"}", false},
      {"gateway_mode null", R"({"gateway_mode": null, "api_base_url": "https://a"})", false},
      {"a text key holding a number", R"({"token_gateway": 5})", false},
      {"a repeated key", R"({"gateway_mode": "auto", "gateway_mode": "manual"})", false},
      {"text after the object", R"({"gateway_mode": "auto"} x)", false},
      {"not UTF-8", "{\"gateway_mode\": \"\xff\"}", false},
      {"a country that is a number", R"({"last_detected_country": 1})", false},
      {"white space after the object", "{\"gateway_mode\": \"auto\"}\n\t\r ", true, "auto"},
      {"null country and account", R"({"last_detected_country": null, "cached_account": null})", true},
      {"an unknown key", R"({"gateway_mode": "manual", "later_key": [1, 2]})", true, "manual"},
      {"a number as account", R"({"cached_account": 42, "last_detected_country": "DE"})", true, "", "DE", "42"},
      {"a text as account", R"({"cached_account": "x"})", true, "", std::nullopt, "\"x\""},
      {"an array as account", R"({"cached_account": [1, {"b": 2, "a": 1}]})", true, "", std::nullopt,
       R"([1,{"b":2,"a":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    if (c.text) f.write_file(*c.text);
    const PersistedAuthState s = f.sessions.load();
    EXPECT_FALSE(s.has_session());
    EXPECT_EQ(s.gateway_mode, c.valid ? c.gateway_mode : "");
    EXPECT_EQ(s.last_detected_country, c.valid ? c.country : std::nullopt);
    EXPECT_EQ(s.cached_account ? s.cached_account->dump() : "null", c.valid ? c.account : "null");
    // The broken file stays until a save replaces it.
    if (c.text) EXPECT_EQ(f.file(), *c.text);
  }
}

TEST(SessionFile, SavesTheSevenMembersAndKeepsTokensInTheStore) {
  Folder f;
  PersistedAuthState s;
  s.api_base_url = "https://gw.example.com";
  s.gateway_mode = "manual";
  s.last_resolved_gateway = "https://g";
  s.token_gateway = "https://t";
  s.cached_account = OrderedJson::parse(R"({"plan": "pro", "email": "a@b.cn"})");
  s.access_token = "acc-1";
  s.refresh_token = "ref-1";
  ASSERT_TRUE(f.sessions.save(s));

  EXPECT_EQ(f.file(),
            "{\n"
            "  \"api_base_url\": \"https://gw.example.com\",\n"
            "  \"gateway_mode\": \"manual\",\n"
            "  \"last_detected_country\": null,\n"
            "  \"last_resolved_gateway\": \"https://g\",\n"
            "  \"pending_otp_gateway\": \"\",\n"
            "  \"token_gateway\": \"https://t\",\n"
            "  \"cached_account\": {\n"
            "    \"plan\": \"pro\",\n"
            "    \"email\": \"a@b.cn\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(mode_of(f.sessions.file_path()), 0600u);
  EXPECT_EQ(mode_of(f.folder), 0700u);
  EXPECT_EQ(f.store->entry(kAccessTokenEntry), "acc-1");
  EXPECT_EQ(f.store->entry(kRefreshTokenEntry), "ref-1");

  const PersistedAuthState back = f.sessions.load();
  EXPECT_EQ(back.access_token, "acc-1");
  EXPECT_EQ(back.refresh_token, "ref-1");
  EXPECT_EQ(back.api_base_url, s.api_base_url);
  EXPECT_EQ(back.cached_account->dump(), s.cached_account->dump());
  EXPECT_EQ(session_file_text(back), session_file_text(s));

  // Empty tokens delete both entries; the session is gone.
  PersistedAuthState out = back;
  out.access_token.clear();
  out.refresh_token.clear();
  ASSERT_TRUE(f.sessions.save(out));
  EXPECT_TRUE(f.store->entries.empty());
  EXPECT_FALSE(f.sessions.load().has_session());
}

TEST(SessionFile, AnUnknownKeyLeavesWithTheNextSave) {
  Folder f;
  f.write_file(R"({"gateway_mode": "auto", "old_thing": 1, "access_token": ""})");
  ASSERT_TRUE(f.sessions.update([](PersistedAuthState&) {}));
  EXPECT_EQ(f.file().find("old_thing"), std::string::npos);
  EXPECT_EQ(f.file().find("access_token"), std::string::npos);
}

TEST(SessionFile, SaveFailureNamesTheCause) {
  struct Case {
    const char* name;
    bool store_fails;
    std::string prefix;
  };
  for (const auto& c : {Case{"store", true, "保存本地授权状态失败: 凭据存储无响应"},
                        Case{"file", false, "保存本地授权状态失败: "}}) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.store->fail_writes = c.store_fails;
    if (!c.store_fails) fs::create_directories(f.sessions.file_path());  // a folder where the file goes
    PersistedAuthState s;
    s.access_token = "a";
    auto saved = f.sessions.save(s);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text.starts_with(c.prefix)) << saved.error().text;
  }
}

// An earlier version kept the tokens in the file. They leave it only for a
// store that outlives the run and took every one; otherwise the file (and
// the sign-in) stays as it was.
TEST(SessionFile, TokensOfAnEarlierFileMoveOnlyIntoAPersistentStore) {
  const std::string legacy = R"({"gateway_mode": "auto", "access_token": "old-a", "refresh_token": "old-r"})";
  struct Case {
    const char* name;
    bool persistent;
    bool writes_fail;
    bool moved;
  };
  for (const auto& c : {Case{"persistent store", true, false, true}, Case{"memory stand-in", false, false, false},
                        Case{"store write fails", true, true, false}}) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.store = std::make_shared<ScriptedStore>(c.persistent);
    f.store->fail_writes = c.writes_fail;
    SessionStore sessions(f.folder, f.store);
    f.write_file(legacy);

    const PersistedAuthState s = sessions.load();
    EXPECT_EQ(s.access_token, "old-a");
    EXPECT_EQ(s.refresh_token, "old-r");
    if (c.moved) {
      EXPECT_EQ(f.store->entry(kAccessTokenEntry), "old-a");
      EXPECT_EQ(f.file().find("access_token"), std::string::npos);
      EXPECT_EQ(f.file().find("refresh_token"), std::string::npos);
      EXPECT_EQ(sessions.load().refresh_token, "old-r") << "still signed in after the move";
    } else {
      EXPECT_EQ(f.file(), legacy);
      f.store->fail_writes = false;
      ASSERT_TRUE(sessions.update([](PersistedAuthState& x) { x.gateway_mode = "manual"; }));
      if (c.persistent) {
        // Once the store takes them, the next load moves them after all.
        EXPECT_EQ(f.store->entry(kRefreshTokenEntry), "old-r");
        EXPECT_EQ(f.file().find("old-a"), std::string::npos);
      } else {
        // A later save keeps them where they survive a restart.
        EXPECT_NE(f.file().find("\"access_token\": \"old-a\""), std::string::npos);
        SessionStore after_restart(f.folder, std::make_shared<ScriptedStore>(false));
        EXPECT_EQ(after_restart.load().refresh_token, "old-r");
      }
    }
  }
}

TEST(SessionFile, AnEmptyTokenInAnEarlierFileIsNoSession) {
  Folder f;
  f.write_file(R"({"access_token": ""})");
  EXPECT_FALSE(f.sessions.load().has_session());
}

// A keyring that is locked or times out at load leaves the tokens unknown:
// no later save may erase them, only a sign-out.
TEST(SessionFile, AFailedStoreReadNeverErasesTheSession) {
  Folder f;
  PersistedAuthState s;
  s.access_token = "acc";
  s.refresh_token = "ref";
  ASSERT_TRUE(f.sessions.save(s));

  f.store->fail_reads = true;
  const PersistedAuthState unread = f.sessions.load();
  EXPECT_TRUE(unread.access_token_unread && unread.refresh_token_unread);
  ASSERT_TRUE(f.sessions.update([](PersistedAuthState& x) { x.gateway_mode = "auto"; }));
  EXPECT_EQ(f.store->entry(kAccessTokenEntry), "acc");
  EXPECT_EQ(f.store->entry(kRefreshTokenEntry), "ref");

  // A new token replaces the unread one.
  ASSERT_TRUE(f.sessions.update([](PersistedAuthState& x) { x.access_token = "acc-2"; }));
  EXPECT_EQ(f.store->entry(kAccessTokenEntry), "acc-2");
  EXPECT_EQ(f.store->entry(kRefreshTokenEntry), "ref");

  // Signing out forgets both.
  ASSERT_TRUE(f.sessions.replace_session([](PersistedAuthState& x) { forget_session(x); }));
  EXPECT_TRUE(f.store->entries.empty());
}

// A network operation started before a sign-out must not put the old
// session back when it ends.
TEST(SessionFile, AResultForAnEarlierSessionIsDropped) {
  Folder f;
  ASSERT_TRUE(f.sessions.replace_session([](PersistedAuthState& x) { x.access_token = "acc"; }));
  const PersistedAuthState before_sync = f.sessions.load();

  // While the "sync" waits on the network, the user signs out.
  ASSERT_TRUE(f.sessions.replace_session([](PersistedAuthState& x) { forget_session(x); }));
  auto late = f.sessions.update_if_current(before_sync.generation,
                                           [](PersistedAuthState& x) { x.access_token = "renewed"; });
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->has_value());
  EXPECT_FALSE(f.sessions.load().has_session());
  EXPECT_FALSE(f.store->entry(kAccessTokenEntry));

  // A result for the current session is saved.
  const PersistedAuthState now = f.sessions.load();
  auto current = f.sessions.update_if_current(now.generation, [](PersistedAuthState& x) { x.token_gateway = "g"; });
  ASSERT_TRUE(current && current->has_value());
  EXPECT_EQ(f.sessions.load().token_gateway, "g");
}

TEST(UserFolder, FollowsHomeThenUserProfileAndIsCreatedPrivate) {
  EXPECT_EQ(platform::auth_home_dir_from("/h", "/p"), fs::path("/h/.kestrelmound"));
  EXPECT_EQ(platform::auth_home_dir_from("", "/p"), fs::path(".kestrelmound"));
  EXPECT_EQ(platform::auth_home_dir_from(std::nullopt, std::nullopt), fs::path("./.kestrelmound"));

  km::test::TempDir tmp;
  km::test::ScopedEnv env;
  env.set("HOME", (tmp.path() / "new" / "home").string());
  const fs::path folder = platform::auth_home_dir();
  env.restore();
  EXPECT_EQ(folder, tmp.path() / "new" / "home" / ".kestrelmound");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
}

}  // namespace
}  // namespace km::account
