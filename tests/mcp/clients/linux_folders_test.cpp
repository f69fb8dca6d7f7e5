// The clients' files where Linux clients read them: the application-data
// folder is $XDG_CONFIG_HOME, else ~/.config, under a throw-away HOME read
// from the process environment. Entries an earlier build wrote at the old
// places (~/Claude, $APPDATA) are still found, kept current and removed,
// and no file is written twice.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "mcp/clients/client_catalogue.h"
#include "mcp/clients/client_locations.h"
#include "test_support/scoped_env.h"
#include "util/json.h"

namespace km::mcp {
namespace {

namespace fs = std::filesystem;

// The files below the temporary root, relative to it.
std::vector<std::string> written(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& [rel, content] : test::files_under(root)) {
    if (!rel.ends_with(".bak")) out.push_back(rel);
  }
  return out;
}

// Whether the entry in `path` runs `command`.
bool entry_runs(const fs::path& path, const std::string& command) {
  auto doc = parse_json(test::read_file(path));
  if (!doc) return false;
  const Json* servers = member(*doc, "mcpServers");
  const Json* entry = servers ? member(*servers, kServerKey) : nullptr;
  return entry && string_member(*entry, "command") == command;
}

TEST(ClientLinuxFolders, InstallWritesWhereTheLinuxClientsRead) {
  struct Case {
    std::optional<std::string> xdg;  // below the root; none: unset
    std::vector<std::string> folders;
    std::string client;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {std::nullopt, {}, "claude_desktop", {"H/.config/Claude/claude_desktop_config.json"}},
      {"X", {}, "claude_desktop", {"X/Claude/claude_desktop_config.json"}},
      {std::nullopt, {"H/.config/kimi-desktop"}, "kimi_work",
       {"H/.config/kimi-desktop/daimon-share/daimon/runtime/kimi-code/home/mcp.json"}},
      {"X", {"X/kimi-desktop", "H/.kimi-code"}, "kimi_work",
       {"H/.kimi-code/mcp.json", "X/kimi-desktop/daimon-share/daimon/runtime/kimi-code/home/mcp.json"}},
      {std::nullopt, {"H/.config/WorkBuddy"}, "workbuddy",
       {"H/.config/WorkBuddy/mcp.json", "H/.workbuddy/.mcp.json", "H/.workbuddy/mcp.json"}},
      {"X", {"X/WorkBuddy"}, "workbuddy", {"H/.workbuddy/.mcp.json", "H/.workbuddy/mcp.json", "X/WorkBuddy/mcp.json"}},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    const std::string label = c.client + " " + c.xdg.value_or("<unset>");
    fs::create_directories(root.path() / "H");
    for (const auto& f : c.folders) fs::create_directories(root.path() / f);
    test::ScopedEnv home("HOME", (root.path() / "H").string());
    test::ScopedEnv xdg("XDG_CONFIG_HOME",
                        c.xdg ? std::optional<std::string>((root.path() / *c.xdg).string()) : std::nullopt);
    test::ScopedEnv appdata("APPDATA", std::nullopt);
    const auto env = ClientEnvironment::from_process();
    const auto configs = build_client_configs(test::ordinary_launch(), env);
    for (const auto& e : configs.clients) {
      if (e.id == c.client && !c.folders.empty()) EXPECT_TRUE(e.detected) << label;
    }
    ASSERT_TRUE(install_mcp_client_config(test::ordinary_launch(), env, c.client)) << label;
    EXPECT_EQ(written(root.path()), c.files) << label;
    for (const auto& e : build_client_configs(test::ordinary_launch(), env).clients) {
      if (e.id == c.client) EXPECT_TRUE(e.installed) << label;
    }
    ASSERT_TRUE(uninstall_mcp_client_config(env, c.client)) << label;
    for (const auto& f : c.files) EXPECT_FALSE(config_has_server_entry(root.path() / f)) << label << " " << f;
  }
}

// A Claude Desktop file an earlier build wrote under ~/Claude (APPDATA
// unset) or under $APPDATA: the install writes ~/.config and brings the old
// entry up to date without adding one anywhere else; the removal takes both.
TEST(ClientLinuxFolders, EarlierEntriesAreKeptCurrentAndRemoved) {
  test::TempDir root;
  const fs::path h = root.path() / "H";
  const fs::path old_home_file = h / "Claude" / "claude_desktop_config.json";
  const fs::path appdata_file = root.path() / "AD" / "Claude" / "claude_desktop_config.json";
  test::write_file(old_home_file, R"({"mcpServers":{"kestrelmound":{"command":"/old/python"},"other":{"command":"o"}}})");
  test::write_file(appdata_file, R"({"mcpServers":{"other":{"command":"o"}}})");
  test::ScopedEnv home("HOME", h.string());
  test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv appdata("APPDATA", (root.path() / "AD").string());
  const auto env = ClientEnvironment::from_process();
  const fs::path current = h / ".config" / "Claude" / "claude_desktop_config.json";

  for (const auto& e : build_client_configs(test::ordinary_launch(), env).clients) {
    if (e.id == "claude_desktop") {
      EXPECT_FALSE(e.installed) << "the Linux client never reads ~/Claude";
      EXPECT_EQ(e.config_path, current.string());
    }
  }
  ASSERT_TRUE(install_mcp_client_config(test::ordinary_launch(), env, "claude_desktop"));
  const std::string command = test::ordinary_launch().command;
  EXPECT_TRUE(entry_runs(current, command));
  EXPECT_TRUE(entry_runs(old_home_file, command)) << "the old entry names the current program";
  EXPECT_NE(test::read_file(old_home_file).find("\"other\""), std::string::npos);
  EXPECT_FALSE(config_has_server_entry(appdata_file)) << "no entry added where there was none";

  ASSERT_TRUE(uninstall_mcp_client_config(env, "claude_desktop"));
  EXPECT_FALSE(config_has_server_entry(current));
  EXPECT_FALSE(config_has_server_entry(old_home_file));
  EXPECT_NE(test::read_file(old_home_file).find("\"other\""), std::string::npos);
}

// APPDATA naming the XDG folder itself, or the same folder spelt apart: one
// location, written once.
TEST(ClientLinuxFolders, OneFolderUnderTwoNamesIsWrittenOnce) {
  test::TempDir root;
  const fs::path h = root.path() / "H";
  fs::create_directories(h / ".config" / "kimi-desktop");
  fs::create_directories(h / ".config" / "WorkBuddy");
  test::ScopedEnv home("HOME", h.string());
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (h / ".config").string());
  test::ScopedEnv appdata("APPDATA", (h / "x" / ".." / ".config" / "").string());
  const auto env = ClientEnvironment::from_process();
  EXPECT_TRUE(env.earlier_app_data.empty());
  EXPECT_EQ(kimi_install_targets(env).size(), 1u);
  EXPECT_EQ(kimi_known_config_paths(env).size(), 4u);
  EXPECT_EQ(workbuddy_install_targets(env).size(), 3u);
  EXPECT_EQ(workbuddy_candidate_paths(env).size(), 5u);
  EXPECT_TRUE(claude_desktop_earlier_paths(env) == std::vector<fs::path>{h / "Claude" / "claude_desktop_config.json"});
}

}  // namespace
}  // namespace km::mcp
