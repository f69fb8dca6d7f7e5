// The client commands through the router and the MCP service over a real
// state, with HOME pointed at a temporary home: the launch the service
// locates is what lands in the client files. And the start-up repair over
// the state, which initialises the case database first.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client_fixture.h"
#include "mcp/clients/client_catalogue.h"
#include "mcp/clients/startup_refresh.h"
#include "mcp/mcp_launch.h"
#include "lib/assistants/mcp_service.h"
#include "test_support/app_harness.h"
#include "test_support/scoped_env.h"

namespace km::mcp {
namespace {

namespace fs = std::filesystem;

// Points HOME at `home` for one test and puts the old value back.
class HomeVariable {
 public:
  explicit HomeVariable(const fs::path& home) { env_.set("HOME", home.string()); }

 private:
  km::test::ScopedEnv env_;
};

TEST(ClientCommandsThroughTheRouter, InstallListInstallAllAndRemove) {
  test::AppHarness h;
  h.build_state();
  fs::create_directories(h.home / ".cursor");
  HomeVariable home(h.home);
  lib::RouterConfig config;
  config.neighbours.mcp = lib::make_mcp_service(h.state);
  h.route(std::move(config));

  EXPECT_EQ(h.answer("install_mcp_config", R"({"clientId":"cursor"})"),
            R"("✓ 已成功连接到 Cursor！请退出并重新打开一次 Cursor，即可直接在对话里查阅您勾选的案件。")");
  const auto launch = locate_mcp_server_script(*h.state);
  const Json file = parse_json(test::read_file(h.home / ".cursor/mcp.json")).value();
  EXPECT_EQ(file["mcpServers"]["kestrelmound"], stdio_server_entry(launch));
  EXPECT_EQ(file["mcpServers"]["kestrelmound"]["args"][1], "--db");

  const fs::path http_settings = h.state->vault_root / ".mcp_http.secret.json";
  EXPECT_FALSE(fs::exists(http_settings));
  const Json catalogue = parse_json(h.answer("get_mcp_client_configs")).value();
  // Opening the catalogue leaves the HTTP settings in place.
  EXPECT_TRUE(fs::exists(http_settings));
  EXPECT_EQ(catalogue["command"], launch.command);
  EXPECT_EQ(catalogue["clients"].size(), 10u);
  for (const auto& c : catalogue["clients"]) {
    EXPECT_EQ(c["detected"], c["id"] == "cursor") << c["id"];
    EXPECT_EQ(c["installed"], c["id"] == "cursor") << c["id"];
  }

  EXPECT_EQ(h.answer("install_all_detected_mcp_configs"), R"({"count":1,"failed":[],"installed":["Cursor"]})");
  EXPECT_EQ(h.answer("uninstall_mcp_config", R"({"clientId":"cursor"})"),
            R"("已从 Cursor 配置中移除 kestrelmound（原文件已备份 .bak）")");
  EXPECT_EQ(test::read_file(h.home / ".cursor/mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(h.answer("install_mcp_config", R"({"clientId":"generic_mcp"})"),
            "error: 该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中");
}

TEST(StartupRefreshOverTheState, InitialisesTheDatabaseThenRepairsOnlyKimi) {
  struct Case {
    std::string name;
    bool kimi_stale;
  };
  for (const Case& c : {Case{"nothing installed", false}, Case{"stale Kimi entry", true}}) {
    test::StateHarness s;
    s.plain_state();
    s.copy_schema();
    test::ClientHome h;
    h.folder(".kimi");
    const std::string cursor = R"({"mcpServers":{"kestrelmound":{"command":"old"}}})";
    h.file(".cursor/mcp.json", cursor);
    if (c.kimi_stale) h.file(".kimi/mcp.json", R"({"mcpServers":{"kestrelmound":{"command":"old","deferred":true}}})");
    refresh_mcp_client_configs(*s.state, [&] { return locate_mcp_server_script(*s.state); }, h.env());
    EXPECT_TRUE(fs::exists(state::get_db_path(*s.state))) << c.name;
    EXPECT_EQ(kimi_entries_current(h.env()), c.kimi_stale) << c.name;
    EXPECT_EQ(h.exists(".kimi/mcp.json"), c.kimi_stale) << c.name;
    EXPECT_EQ(h.read(".cursor/mcp.json"), cursor) << c.name;
    if (c.kimi_stale) {
      const Json kimi = parse_json(h.read(".kimi/mcp.json")).value();
      EXPECT_EQ(kimi["mcpServers"]["kestrelmound"], kimi_stdio_server_entry(locate_mcp_server_script(*s.state)));
    }
  }
}

}  // namespace
}  // namespace km::mcp
