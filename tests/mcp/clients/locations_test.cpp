// Where the client files are: the home and application-data folders, the
// fixed locations, and the path lists that depend on which client folders
// exist.
#include <gtest/gtest.h>

#include <map>

#include "client_fixture.h"
#include "mcp/clients/client_locations.h"

namespace km::mcp {
namespace {

namespace fs = std::filesystem;

// The variables come from a lookup passed to ClientEnvironment::from, so a row states a whole
// environment and the real one is not touched. HOME wins when it is set, even to an empty string;
// USERPROFILE counts only when HOME is unset or not UTF-8, and with neither the home is the
// literal ~. XDG_CONFIG_HOME is taken only as an absolute path: rel/xdg and an empty value both
// give the .config folder under the home.
TEST(ClientEnvironment, HomeAndApplicationDataFromTheVariables) {
  struct Case {
    std::map<std::string, std::string> vars;
    fs::path home;
    std::optional<fs::path> app_data;
    // Left out in the rows that expect no earlier folder: those where APPDATA is unset, is not
    // UTF-8, or names the same folder as app_data.
    std::vector<fs::path> earlier{};
  };
  // The byte 0xff cannot occur in UTF-8, so this value is treated as if the variable were unset:
  // for HOME the next variable is tried, for APPDATA the earlier list stays empty.
  const std::string bad_utf8 = "/home/\xff";
  // The application-data folder is the XDG configuration folder the Linux
  // clients read; APPDATA, where set, is only an earlier place.
  const Case cases[] = {
      {{{"HOME", "/home/a"}, {"USERPROFILE", "/profile"}}, "/home/a", fs::path("/home/a/.config")},
      {{{"USERPROFILE", "/profile"}}, "/profile", fs::path("/profile/.config")},
      {{}, "~", fs::path("~/.config")},
      {{{"HOME", ""}, {"USERPROFILE", "/profile"}}, "", fs::path(".config")},  // set but empty is kept
      {{{"HOME", bad_utf8}, {"USERPROFILE", "/profile"}}, "/profile", fs::path("/profile/.config")},
      {{{"HOME", "/home/a"}, {"APPDATA", "/appdata"}}, "/home/a", fs::path("/home/a/.config"), {"/appdata"}},
      {{{"HOME", "/home/a"}, {"APPDATA", bad_utf8}}, "/home/a", fs::path("/home/a/.config")},
      {{{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/home/a", fs::path("/xdg")},
      {{{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "rel/xdg"}}, "/home/a", fs::path("/home/a/.config")},
      {{{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", ""}}, "/home/a", fs::path("/home/a/.config")},
      {{{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/xdg"}, {"APPDATA", "/xdg/"}}, "/home/a", fs::path("/xdg")},
  };
  for (const auto& c : cases) {
    // The lookup keeps unset (nullopt) apart from set but empty (an empty string). The row with an
    // empty HOME depends on this: if both came back as nullopt, its home would be /profile.
    const auto env = ClientEnvironment::from([&](const char* name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(env.home, c.home);
    EXPECT_EQ(env.app_data, c.app_data);
    // Folders are compared here and not spellings: APPDATA /xdg/ beside XDG_CONFIG_HOME /xdg adds
    // nothing, whereas /appdata beside /home/a/.config is listed.
    EXPECT_EQ(env.earlier_app_data, c.earlier) << ::testing::PrintToString(c.vars);
  }
}

TEST(ClientLocations, FixedFilesWithAndWithoutApplicationData) {
  // Both environments are filled in directly, because from() gives an app_data folder in every row
  // above and the nullopt case would not be reached. Without that folder the Claude Desktop file
  // falls back to the home itself, under /h/Claude.
  const ClientEnvironment linux_env{.home = "/h", .app_data = std::nullopt};
  const ClientEnvironment with_app{.home = "/h", .app_data = fs::path("/ad")};
  struct Case {
    fs::path actual, expected;
  };
  const Case cases[] = {
      {codex_config_path(linux_env), "/h/.codex/config.toml"},
      {cursor_config_path(linux_env), "/h/.cursor/mcp.json"},
      {windsurf_config_path(linux_env), "/h/.codeium/windsurf/mcp_config.json"},
      {claude_code_config_path(linux_env), "/h/.claude.json"},
      {claude_desktop_config_path(linux_env), "/h/Claude/claude_desktop_config.json"},
      {claude_desktop_config_path(with_app), "/ad/Claude/claude_desktop_config.json"},
      {gemini_mcp_config_path(linux_env), "/h/.gemini/config/mcp_config.json"},
      {gemini_settings_path(linux_env), "/h/.gemini/settings.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
  EXPECT_EQ(kimi_known_config_paths(linux_env),
            (std::vector<fs::path>{"/h/.kimi-code/mcp.json", "/h/.kimi/mcp.json",
                                   "/h/.kimi/daimon/runtime/kimi-code/home/mcp.json"}));
  // Application data puts the desktop client's file ahead of the ones under the home, so the first
  // element is the one to check.
  EXPECT_EQ(kimi_known_config_paths(with_app).front(),
            "/ad/kimi-desktop/daimon-share/daimon/runtime/kimi-code/home/mcp.json");
  EXPECT_EQ(workbuddy_candidate_paths(linux_env),
            (std::vector<fs::path>{"/h/.workbuddy/.mcp.json", "/h/.workbuddy/mcp.json", "/h/.codebuddy/.mcp.json"}));
  EXPECT_EQ(workbuddy_candidate_paths(with_app).size(), 5u);
  // These two ids have no single file to write, so the lookup gives an empty result that a caller
  // must test for. codex does have one, which is why its result can be dereferenced directly
  // below.
  EXPECT_FALSE(single_file_client_target(linux_env, "gemini_cli"));
  EXPECT_FALSE(single_file_client_target(linux_env, "generic_mcp"));
  EXPECT_EQ(single_file_client_target(linux_env, "codex")->format, ConfigFormat::kToml);
}

// The lists that follow the folders present, relative to the home (an
// "AD/" prefix: under the application-data folder).
TEST(ClientLocations, KimiAndWorkBuddyListsFollowTheFoldersPresent) {
  struct Case {
    std::vector<std::string> folders;  // below the temporary root
    bool with_app_data;
    std::vector<std::string> kimi_targets;
    std::string kimi_display;
    std::vector<std::string> workbuddy_targets;
    std::string workbuddy_display;
  };
  const std::string k1 = "AD/kimi-desktop/daimon-share/daimon/runtime/kimi-code/home/mcp.json";
  const std::string k4 = "H/.kimi/daimon/runtime/kimi-code/home/mcp.json";
  // With nothing present and no application data, Kimi installs to H/.kimi-code but shows H/.kimi;
  // setting application data alone already adds k1. In the last row AD/kimi-desktop is absent
  // while H/.kimi-code exists, so k1 drops out. The two H/.workbuddy files are targets in every
  // row, and H/.codebuddy and AD/WorkBuddy join only when their folders exist. H/.codebuddy is
  // shown in the row that has it without H/.workbuddy; with both, H/.workbuddy wins.
  const Case cases[] = {
      {{}, false, {"H/.kimi-code/mcp.json"}, "H/.kimi/mcp.json",
       {"H/.workbuddy/.mcp.json", "H/.workbuddy/mcp.json"}, "H/.workbuddy/.mcp.json"},
      {{}, true, {k1, "H/.kimi-code/mcp.json"}, "H/.kimi/mcp.json",
       {"H/.workbuddy/.mcp.json", "H/.workbuddy/mcp.json"}, "H/.workbuddy/.mcp.json"},
      {{"AD/kimi-desktop", "H/.kimi-code"}, true, {k1, "H/.kimi-code/mcp.json"}, k1,
       {"H/.workbuddy/.mcp.json", "H/.workbuddy/mcp.json"}, "H/.workbuddy/.mcp.json"},
      {{"H/.kimi/daimon", "H/.codebuddy"}, false, {"H/.kimi/mcp.json", k4}, "H/.kimi/mcp.json",
       {"H/.workbuddy/.mcp.json", "H/.workbuddy/mcp.json", "H/.codebuddy/.mcp.json"}, "H/.codebuddy/.mcp.json"},
      {{"H/.kimi-code", "H/.codebuddy", "H/.workbuddy", "AD/WorkBuddy"}, true, {"H/.kimi-code/mcp.json"},
       "H/.kimi-code/mcp.json",
       {"H/.workbuddy/.mcp.json", "H/.workbuddy/mcp.json", "H/.codebuddy/.mcp.json", "AD/WorkBuddy/mcp.json"},
       "H/.workbuddy/.mcp.json"},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    const fs::path h = root.path() / "H";
    const fs::path ad = root.path() / "AD";
    fs::create_directories(h);
    // create_directories also makes the parents, so H/.kimi/daimon brings H/.kimi with it. That
    // row therefore expects H/.kimi/mcp.json as a target beside k4.
    for (const auto& f : c.folders) fs::create_directories(root.path() / f);
    const ClientEnvironment env{.home = h, .app_data = c.with_app_data ? std::optional(ad) : std::nullopt};
    // lexically_relative works on the text of the paths alone, which suits target files that do
    // not exist on disk.
    auto rel = [&](const fs::path& p) { return p.lexically_relative(root.path()).string(); };
    auto rels = [&](const std::vector<fs::path>& ps) {
      std::vector<std::string> out;
      for (const auto& p : ps) out.push_back(rel(p));
      return out;
    };
    const std::string label = ::testing::PrintToString(c.folders);
    EXPECT_EQ(rels(kimi_install_targets(env)), c.kimi_targets) << label;
    EXPECT_EQ(rel(kimi_display_config_path(env)), c.kimi_display) << label;
    EXPECT_EQ(rels(workbuddy_install_targets(env)), c.workbuddy_targets) << label;
    EXPECT_EQ(rel(workbuddy_display_config_path(env)), c.workbuddy_display) << label;
  }
}

// A WorkBuddy file that exists is the one shown, whichever it is.
TEST(ClientLocations, WorkBuddyShowsTheFirstExistingCandidate) {
  // The candidate list starts with .workbuddy/.mcp.json, which is absent here, so the choice moves
  // on to the second. The table above covers homes with no candidate file, where the folders
  // decide.
  test::ClientHome h;
  h.file(".workbuddy/mcp.json", "{}");
  EXPECT_EQ(workbuddy_display_config_path(h.env()), h.home() / ".workbuddy" / "mcp.json");
}

TEST(ClientLocations, EntryTests) {
  struct Case {
    std::string content;  // of ~/.cursor/mcp.json; "<none>": no file
    bool has_entry;
  };
  // Only the row with an object under kestrelmound in a readable document counts. A string or an
  // array in its place does not, and a document that cannot be read counts as having no entry: one
  // closing brace short, led by a byte order mark, or holding the byte 0xff.
  const Case cases[] = {
      {"<none>", false},
      {R"({"mcpServers":{"kestrelmound":{"command":"x"}}})", true},
      {R"({"mcpServers":{"kestrelmound":"x"}})", false},
      {R"({"mcpServers":{"kestrelmound":[]}})", false},
      {R"({"mcpServers":{"other":{}}})", false},
      {R"({"mcpServers":{"kestrelmound":{}})", false},  // broken
      {"\xEF\xBB\xBF{\"mcpServers\":{\"kestrelmound\":{}}}", false},
      {"{\"mcpServers\":{\"kestrelmound\":{\"c\":\"\xff\"}}}", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    test::ClientHome h;
    h.folder(".cursor");
    if (c.content != "<none>") h.file(".cursor/mcp.json", c.content);
    EXPECT_EQ(config_has_server_entry(cursor_config_path(h.env())), c.has_entry) << c.content;
    // The folder alone is enough for the file to count as present.
    EXPECT_TRUE(path_or_parent_exists(cursor_config_path(h.env())));
  }
  // A home without .cursor has neither the file nor its parent folder, and only then is the answer
  // false.
  test::ClientHome empty;
  EXPECT_FALSE(path_or_parent_exists(cursor_config_path(empty.env())));
}

// kimi_entries_current is given only the environment, so it cannot compare the command with the
// current launch: "py" passes and an empty command does not. deferred must be the boolean false;
// true, the string "false" and a missing field all fail.
TEST(ClientLocations, KimiEntriesAreCurrentOnlyWhenEveryTargetHoldsTheUndeferredEntry) {
  const std::string current = R"({"mcpServers":{"kestrelmound":{"command":"py","deferred":false}}})";
  struct Case {
    std::string name;
    std::string kimi_home;  // ~/.kimi/mcp.json; "" no file
    std::string kimi_daimon;
    bool current;
  };
  // The first file is current in every row and only the second varies, so each false is due to the
  // second target alone.
  const Case cases[] = {
      {"both current", current, current, true},
      {"one missing", current, "", false},
      {"deferred true", current, R"({"mcpServers":{"kestrelmound":{"command":"py","deferred":true}}})", false},
      {"deferred absent", current, R"({"mcpServers":{"kestrelmound":{"command":"py"}}})", false},
      {"deferred a string", current, R"({"mcpServers":{"kestrelmound":{"command":"py","deferred":"false"}}})", false},
      {"empty command", current, R"({"mcpServers":{"kestrelmound":{"command":"","deferred":false}}})", false},
  };
  for (const auto& c : cases) {
    test::ClientHome h;
    // This folder makes both files below install targets, as in the H/.kimi/daimon row of the
    // folder table, so both have to hold a current entry.
    h.folder(".kimi/daimon");
    if (!c.kimi_home.empty()) h.file(".kimi/mcp.json", c.kimi_home);
    if (!c.kimi_daimon.empty()) h.file(".kimi/daimon/runtime/kimi-code/home/mcp.json", c.kimi_daimon);
    EXPECT_EQ(kimi_entries_current(h.env()), c.current) << c.name;
  }
}

}  // namespace
}  // namespace km::mcp
