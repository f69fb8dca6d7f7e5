// The client catalogue and the client commands' bodies over a temporary
// home: the whole catalogue against its golden file, the detected and
// installed flags, every install and removal answer, installing into every
// detected client, and the start-up repair of Kimi's entries.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "mcp/clients/client_catalogue.h"
#include "util/text.h"

namespace km::mcp {
namespace {

namespace fs = std::filesystem;

// The catalogue's text with the temporary home written as "$HOME".
std::string catalogue_text(const test::ClientHome& h, const McpServerLaunch& launch) {
  const std::string text = dump_pretty(to_free(write_client_configs(build_client_configs(launch, h.env())))) + "\n";
  return text::replace_all(text, h.home().string(), "$HOME");
}

const McpClientEntry& entry(const McpClientConfigs& configs, std::string_view id) {
  for (const auto& e : configs.clients) {
    if (e.id == id) return e;
  }
  throw std::runtime_error("no entry " + std::string(id));
}

TEST(ClientCatalogue, WholeCatalogueOnAMachineWithoutClients) {
  test::ClientHome h;
  fs::create_directories(h.home());
  const std::string text = catalogue_text(h, test::ordinary_launch());
  EXPECT_EQ(text, test::golden("catalogue_no_clients.json", text));
  // The record's own key order, which the sorted golden file cannot show.
  const OrderedJson written = write_client_configs(build_client_configs(test::ordinary_launch(), h.env()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"server_key", "command", "args", "cwd", "db_path", "cli_command_line",
                                            "clients"}));
  keys.clear();
  for (const auto& [k, v] : written["clients"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "subtitle", "format", "config_path", "config_snippet", "steps",
                                            "can_auto_install", "detected", "installed", "cli_install_cmd"}));
}

// Windows-style paths: backslashes doubled in every snippet, single in the
// three shell lines; a quote in a path escaped in each its own way.
TEST(ClientCatalogue, SnippetsEscapeTheLaunchForTheirOwnSyntax) {
  test::ClientHome h;
  const McpServerLaunch launch{.command = R"(C:\Py\python.exe)",
                               .args = {R"(C:\V\core\mcp_server.py)", "--db", R"(C:\V\k"1".db)"},
                               .cwd = R"(C:\V)",
                               .db_path = R"(C:\V\k"1".db)"};
  const auto configs = build_client_configs(launch, h.env());
  EXPECT_EQ(configs.cli_command_line, R"("C:\\Py\\python.exe" "C:\\V\\core\\mcp_server.py" --db "C:\\V\\k\"1\".db")");
  for (const auto& e : configs.clients) {
    if (e.format == "json") {
      EXPECT_NE(e.config_snippet.find(R"("C:\\Py\\python.exe")"), std::string::npos) << e.id;
      EXPECT_NE(e.config_snippet.find(R"("C:\\V\\k\"1\".db")"), std::string::npos) << e.id;
      EXPECT_EQ(parse_json(e.config_snippet).value()["mcpServers"]["kestrelmound"]["command"], launch.command);
    } else {
      EXPECT_NE(e.config_snippet.find(R"(command = "C:\\Py\\python.exe")"), std::string::npos);
      EXPECT_NE(e.config_snippet.find(R"(, "C:\\V\\k\"1\".db"])"), std::string::npos);
    }
  }
  EXPECT_EQ(*entry(configs, "claude_code").cli_install_cmd,
            R"(claude mcp add kestrelmound -- "C:\\Py\\python.exe" "C:\\V\\core\\mcp_server.py" --db "C:\\V\\k\"1\".db")");
}

TEST(ClientCatalogue, DetectedAndInstalledFollowTheClientFiles) {
  const std::string entry_json = R"({"mcpServers":{"kestrelmound":{"command":"py"}}})";
  const std::string kimi_current = R"({"mcpServers":{"kestrelmound":{"command":"py","deferred":false}}})";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // below home; "/" ending: a folder
    std::string id;
    bool detected, installed;
  };
  const Case cases[] = {
      {"cursor folder only", {{".cursor/", ""}}, "cursor", true, false},
      {"cursor entry", {{".cursor/mcp.json", entry_json}}, "cursor", true, true},
      {"cursor entry a string", {{".cursor/mcp.json", R"({"mcpServers":{"kestrelmound":"x"}})"}}, "cursor", true, false},
      {"cursor broken", {{".cursor/mcp.json", "{"}}, "cursor", true, false},
      {"claude code folder", {{".claude/", ""}}, "claude_code", true, false},
      {"claude code file", {{".claude.json", entry_json}}, "claude_code", true, true},
      {"claude desktop under home", {{"Claude/claude_desktop_config.json", entry_json}}, "claude_desktop", true, true},
      {"windsurf", {{".codeium/windsurf/", ""}}, "windsurf", true, false},
      {"codex header", {{".codex/config.toml", "x = 1\n  [mcp_servers.kestrelmound]\t\n"}}, "codex", true, true},
      {"codex quoted header", {{".codex/config.toml", "[mcp_servers.\"kestrelmound\"]\n"}}, "codex", true, false},
      {"codex header comment", {{".codex/config.toml", "[mcp_servers.kestrelmound] # x\n"}}, "codex", true, false},
      {"gemini one of two", {{".gemini/settings.json", entry_json}}, "gemini_cli", true, false},
      {"gemini both",
       {{".gemini/settings.json", entry_json}, {".gemini/config/mcp_config.json", entry_json}}, "gemini_cli", true,
       true},
      {"workbuddy via codebuddy", {{".codebuddy/.mcp.json", entry_json}}, "workbuddy", true, true},
      {"workbuddy folder", {{".workbuddy/", ""}}, "workbuddy", true, false},
      {"kimi current", {{".kimi-code/mcp.json", kimi_current}}, "kimi_work", true, true},
      {"kimi deferred",
       {{".kimi-code/mcp.json", R"({"mcpServers":{"kestrelmound":{"command":"py","deferred":true}}})"}}, "kimi_work",
       true, false},
      {"kimi one of two targets", {{".kimi-code/mcp.json", kimi_current}, {".kimi/", ""}}, "kimi_work", true, false},
      {"copy-only clients", {{".cursor/mcp.json", entry_json}}, "generic_mcp", false, false},
  };
  for (const auto& c : cases) {
    test::ClientHome h;
    fs::create_directories(h.home());
    for (const auto& [rel, content] : c.files) {
      if (rel.ends_with('/')) {
        h.folder(rel);
      } else {
        h.file(rel, content);
      }
    }
    const auto configs = build_client_configs(test::ordinary_launch(), h.env());
    const auto& e = entry(configs, c.id);
    EXPECT_EQ(e.detected, c.detected) << c.name;
    EXPECT_EQ(e.installed, c.installed) << c.name;
    // Nothing else is detected, and the catalogue wrote no file.
    for (const auto& other : configs.clients) {
      if (other.id != c.id && c.id != "generic_mcp") {
        EXPECT_FALSE(other.detected) << c.name << " " << other.id;
      }
    }
    EXPECT_FALSE(fs::exists(h.home() / ".cursor/mcp.json.bak")) << c.name;
  }
}

TEST(ClientCommands, InstallAndUninstallAnswers) {
  struct Case {
    std::string id;
    std::string install;  // answer or error text
    std::vector<std::string> written;
    std::string uninstall;
  };
  const Case cases[] = {
      {"cursor", "✓ 已成功连接到 Cursor！请退出并重新打开一次 Cursor，即可直接在对话里查阅您勾选的案件。",
       {".cursor/mcp.json"}, "已从 Cursor 配置中移除 kestrelmound（原文件已备份 .bak）"},
      {"claude_desktop",
       "✓ 已成功连接到 Claude Desktop！请退出并重新打开一次 Claude Desktop，即可直接在对话里查阅您勾选的案件。",
       {"Claude/claude_desktop_config.json"}, "已从 Claude Desktop 配置中移除 kestrelmound（原文件已备份 .bak）"},
      {"claude_code", "✓ 已成功连接到 Claude Code！请退出并重新打开一次 Claude Code，即可直接在对话里查阅您勾选的案件。",
       {".claude.json"}, "已从 Claude Code 配置中移除 kestrelmound（原文件已备份 .bak）"},
      {"windsurf", "✓ 已成功连接到 Windsurf！请退出并重新打开一次 Windsurf，即可直接在对话里查阅您勾选的案件。",
       {".codeium/windsurf/mcp_config.json"}, "已从 Windsurf 配置中移除 kestrelmound（原文件已备份 .bak）"},
      {"codex",
       "✓ 已成功连接到 Codex / ChatGPT！请退出并重新打开一次 Codex / ChatGPT，即可直接在对话里查阅您勾选的案件。",
       {".codex/config.toml"}, "已从 Codex / ChatGPT 配置中移除 kestrelmound（原文件已备份 .bak）"},
      {"gemini_cli",
       "✓ 已成功连接到 Gemini / Antigravity / Gemini CLI（已同步写入 ~/.gemini/config/mcp_config.json 与 "
       "settings.json）！请完全退出并重新打开一次 Gemini 或 Antigravity 即可直接调阅案件。",
       {".gemini/config/mcp_config.json", ".gemini/settings.json"},
       "已从 Gemini / Antigravity 配置中移除 kestrelmound 并清理后台守护（原文件已备份 .bak）"},
      {"workbuddy",
       "✓ 已成功连接到 WorkBuddy！请重启或新开 WorkBuddy 对话窗口，直接说出案件名称即可查阅您勾选的案件。",
       {".workbuddy/.mcp.json", ".workbuddy/mcp.json"}, "已从 WorkBuddy 配置中移除 kestrelmound（原文件已备份 .bak）"},
      {"kimi_work",
       "✓ 已成功连接到 Kimi Work 桌面端与 Kimi Code（支持实时热加载，已关闭工具延迟隐藏）！现在直接在 Kimi Work "
       "新开一个任务即可查阅您勾选的案件。",
       {".kimi-code/mcp.json"}, "已从 Kimi Work / Kimi Code 配置中移除 kestrelmound（原文件已备份 .bak）"},
      {"deepseek_harness", "该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中", {},
       "该客户端不支持自动卸载，请在其设置中手动移除"},
      {"generic_mcp", "该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中", {},
       "该客户端不支持自动卸载，请在其设置中手动移除"},
      {"Cursor", "该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中", {},
       "该客户端不支持自动卸载，请在其设置中手动移除"},
  };
  for (const auto& c : cases) {
    test::ClientHome h;
    fs::create_directories(h.home());
    // Removing from a client whose files are all missing is no failure.
    auto first_removal = uninstall_mcp_client_config(h.env(), c.id);
    EXPECT_EQ(first_removal ? *first_removal : first_removal.error().text, c.uninstall) << c.id;

    auto installed = install_mcp_client_config(test::ordinary_launch(), h.env(), c.id);
    EXPECT_EQ(installed ? *installed : installed.error().text, c.install) << c.id;
    std::vector<std::string> written;
    for (const auto& [rel, content] : test::files_under(h.home())) written.push_back(rel);
    EXPECT_EQ(written, c.written) << c.id;
    const auto configs = build_client_configs(test::ordinary_launch(), h.env());
    for (const auto& e : configs.clients) {
      if (e.id == c.id) {
        EXPECT_EQ(e.installed, !c.written.empty()) << c.id;
      }
    }

    auto removed = uninstall_mcp_client_config(h.env(), c.id);
    EXPECT_EQ(removed ? *removed : removed.error().text, c.uninstall) << c.id;
    for (const auto& e : build_client_configs(test::ordinary_launch(), h.env()).clients) {
      EXPECT_FALSE(e.installed) << c.id << " " << e.id;
    }
    // Each file written is backed up by the removal, and keeps its other content.
    for (const auto& rel : c.written) EXPECT_TRUE(h.exists(rel + ".bak")) << rel;
  }
}

TEST(ClientCommands, ASingleFileClientAnswersItsFirstFailure) {
  test::ClientHome h;
  h.file(".cursor/mcp.json", R"({"mcpServers": []})");
  auto installed = install_mcp_client_config(test::ordinary_launch(), h.env(), "cursor");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "原配置中 mcpServers 字段不是对象，已中止写入");
  auto removed = uninstall_mcp_client_config(h.env(), "cursor");
  EXPECT_TRUE(removed);  // a rewrite in the sorted form, no entry to remove
  h.file(".cursor/mcp.json", "{broken");
  removed = uninstall_mcp_client_config(h.env(), "cursor");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text.starts_with("原 JSON 配置解析失败: ")) << removed.error().text;
  EXPECT_EQ(h.read(".cursor/mcp.json"), "{broken");

  // Gemini stops at its first failing file; the removal ignores it.
  test::ClientHome g;
  g.file(".gemini/config/mcp_config.json", "[]");
  auto gemini = install_mcp_client_config(test::ordinary_launch(), g.env(), "gemini_cli");
  ASSERT_FALSE(gemini);
  EXPECT_EQ(gemini.error().text, "原配置文件根节点不是 JSON 对象，已中止写入");
  EXPECT_FALSE(g.exists(".gemini/settings.json"));
  EXPECT_TRUE(uninstall_mcp_client_config(g.env(), "gemini_cli"));
}

TEST(ClientCommands, InstallAllWritesEveryDetectedClientAndListsFailures) {
  test::ClientHome none;
  fs::create_directories(none.home());
  EXPECT_EQ(dump_compact(write_install_all(install_all_detected_clients(test::ordinary_launch(), none.env()))),
            R"({"count":0,"failed":[],"installed":[]})");
  EXPECT_TRUE(test::files_under(none.home()).empty());

  test::ClientHome h;
  h.folder(".cursor");
  h.folder(".kimi");
  h.folder(".gemini");
  h.file(".codex/config.toml", "model = \"o3\"\n");
  h.file(".claude.json", "{not json");
  const auto result = install_all_detected_clients(test::ordinary_launch(), h.env());
  const std::string answer = dump_compact(write_install_all(result));
  EXPECT_TRUE(answer.starts_with(R"({"count":4,"failed":["Claude Code: 原 JSON 配置文件语法有误，已中止写入以免覆盖: )"))
      << answer;
  EXPECT_TRUE(answer.ends_with(R"(],"installed":["Cursor","Codex / ChatGPT","Gemini / Antigravity","Kimi 工作台"]})"))
      << answer;
  EXPECT_EQ(h.read(".claude.json"), "{not json");
  EXPECT_TRUE(config_has_server_entry(h.home() / ".kimi/mcp.json"));
  EXPECT_FALSE(h.exists(".windsurf"));
  EXPECT_FALSE(h.exists(".codeium"));
}

TEST(StartupRefresh, RewritesKimiOnlyWhenAnEntryExistsAndIsStale) {
  const std::string stale = R"({"mcpServers":{"kestrelmound":{"command":"old","deferred":true}},"other":1})";
  const std::string current_file = [] {
    test::ClientHome h;
    h.folder(".kimi");
    (void)install_mcp_client_config(test::ordinary_launch(), h.env(), "kimi_work");
    return h.read(".kimi/mcp.json");
  }();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    bool rewrites;
  };
  const Case cases[] = {
      {"never installed", {{".kimi/", ""}, {".cursor/mcp.json", stale}}, false},
      {"current", {{".kimi/mcp.json", current_file}}, false},
      {"deferred turned on", {{".kimi/mcp.json", stale}, {".kimi/daimon/", ""}, {".cursor/mcp.json", stale}}, true},
      {"a location appeared", {{".kimi/mcp.json", current_file}, {".kimi-code/", ""}}, true},
      // An entry in a known file that is no longer a target still counts.
      {"installed only in a known file", {{".kimi/daimon/runtime/kimi-code/home/mcp.json", stale}}, true},
  };
  for (const auto& c : cases) {
    test::ClientHome h;
    fs::create_directories(h.home());
    for (const auto& [rel, content] : c.files) {
      if (rel.ends_with('/')) {
        h.folder(rel);
      } else {
        h.file(rel, content);
      }
    }
    const auto before = test::files_under(h.home());
    int asked = 0;
    refresh_kimi_client_configs(h.env(), [&] {
      ++asked;
      return test::ordinary_launch();
    });
    EXPECT_EQ(asked, c.rewrites ? 1 : 0) << c.name;
    if (!c.rewrites) {
      EXPECT_EQ(test::files_under(h.home()), before) << c.name;
      continue;
    }
    EXPECT_TRUE(kimi_entries_current(h.env())) << c.name;
    // No other client is touched.
    if (h.exists(".cursor/mcp.json")) {
      EXPECT_EQ(h.read(".cursor/mcp.json"), stale) << c.name;
    }
    if (h.exists(".kimi/mcp.json") && before.contains(".kimi/mcp.json") && before.at(".kimi/mcp.json") == stale) {
      EXPECT_EQ(parse_json(h.read(".kimi/mcp.json")).value().value("other", 0), 1) << c.name;
      EXPECT_EQ(h.read(".kimi/mcp.json.bak"), stale) << c.name;
    }
  }
}

}  // namespace
}  // namespace km::mcp
