// The server entries and the two quoting rules: ordinary paths come out
// exactly as the clients expect them, and no path can break out of its
// TOML string or its shell double quotes.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "mcp/clients/server_entries.h"

namespace km::mcp {
namespace {

// A TOML basic string may not hold raw control characters, and a bare quote or backslash would end
// it or start an escape.
TEST(QuoteTomlString, EscapesBackslashQuoteAndEveryControlCharacter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/srv/vault/core/mcp_server.py", "\"/srv/vault/core/mcp_server.py\""},
      {"/home/律师/案卷 2024/kestrelmound.db", "\"/home/律师/案卷 2024/kestrelmound.db\""},
      {"", "\"\""},
      {R"(C:\Users\a\python.exe)", R"("C:\\Users\\a\\python.exe")"},
      {R"(/v/say "hi")", R"("/v/say \"hi\"")"},
      {"/v/line\nbreak", R"("/v/line\nbreak")"},
      {"/v/cr\r\ttab", R"("/v/cr\r\ttab")"},
      {std::string("/v/\x01\x1f\x7f", 6), R"("/v/\u0001\u001F\u007F")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_toml_string(c.in), c.out) << c.in;
}

// Inside shell double quotes the dollar sign, backtick, double quote and backslash keep their
// meaning, so each needs a backslash. Parentheses and the tilde have none there and stay bare:
// "$(rm -rf ~)" becomes "\$(rm -rf ~)".
TEST(ShellLines, OrdinaryPathsStayByteIdenticalAndSpecialsAreEscaped) {
  struct Case {
    McpServerLaunch launch;
    std::string cli, claude, codex;
  };
  // The third argument differs from db_path on purpose, so a line built from the wrong one shows
  // "/ignored".
  const McpServerLaunch odd{.command = "/opt/$HOME/py`id`",
                            .args = {R"(/v/a"b\c.py)", "--db", "/ignored"},
                            .cwd = "/v",
                            .db_path = "/v/$(rm -rf ~).db"};
  // The claude and codex texts are the cli text behind a fixed prefix, so a change to the quoting
  // must be made in all three columns. The working folder appears in none of them.
  const Case cases[] = {
      {test::ordinary_launch(),
       R"("/opt/km/.venv/bin/python" "/srv/vault/core/mcp_server.py" --db "/srv/vault/kestrelmound.db")",
       R"(claude mcp add kestrelmound -- "/opt/km/.venv/bin/python" "/srv/vault/core/mcp_server.py" --db "/srv/vault/kestrelmound.db")",
       R"(codex mcp add kestrelmound -- "/opt/km/.venv/bin/python" "/srv/vault/core/mcp_server.py" --db "/srv/vault/kestrelmound.db")"},
      // The database is taken from db_path, not from the third argument.
      {odd, R"("/opt/\$HOME/py\`id\`" "/v/a\"b\\c.py" --db "/v/\$(rm -rf ~).db")",
       R"(claude mcp add kestrelmound -- "/opt/\$HOME/py\`id\`" "/v/a\"b\\c.py" --db "/v/\$(rm -rf ~).db")",
       R"(codex mcp add kestrelmound -- "/opt/\$HOME/py\`id\`" "/v/a\"b\\c.py" --db "/v/\$(rm -rf ~).db")"},
      // No arguments: the script is the empty text.
      {{.command = "python", .args = {}, .cwd = "", .db_path = "k.db"}, R"("python" "" --db "k.db")",
       R"(claude mcp add kestrelmound -- "python" "" --db "k.db")",
       R"(codex mcp add kestrelmound -- "python" "" --db "k.db")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_command_line(c.launch), c.cli);
    EXPECT_EQ(claude_install_line(c.launch), c.claude);
    EXPECT_EQ(codex_install_line(c.launch), c.codex);
  }
}

// Unlike the shell lines, the entries carry the launch's argument list as it stands, with the
// database path taken from there.
TEST(ServerEntries, CarryTheLaunchAndTheFixedMembers) {
  const auto launch = test::ordinary_launch();
  // The comparison is on text, so it relies on the dump sorting its keys. The launch's working
  // folder is left out of this entry, while the next two carry it.
  EXPECT_EQ(dump_compact(stdio_server_entry(launch)),
            R"({"args":["/srv/vault/core/mcp_server.py","--db","/srv/vault/kestrelmound.db"],)"
            R"("command":"/opt/km/.venv/bin/python","env":{"PYTHONIOENCODING":"utf-8","PYTHONUTF8":"1"}})");
  // The timeouts here are in milliseconds and those of the Codex table in seconds: 30000 and
  // 180000 match 30 and 180. Change them together if the clients are to wait equally long.
  EXPECT_EQ(dump_compact(kimi_stdio_server_entry(launch)),
            R"({"args":["/srv/vault/core/mcp_server.py","--db","/srv/vault/kestrelmound.db"],)"
            R"("command":"/opt/km/.venv/bin/python","cwd":"/srv/vault","deferred":false,"enabled":true,)"
            R"("env":{"PYTHONIOENCODING":"utf-8","PYTHONUTF8":"1"},"startupTimeoutMs":30000,)"
            R"("toolTimeoutMs":180000,"transport":"stdio"})");
  // The TOML is written in a fixed order, not sorted: PYTHONUTF8 comes first here and second in
  // the JSON entries.
  EXPECT_EQ(codex_toml_table(launch),
            "[mcp_servers.kestrelmound]\n"
            "command = \"/opt/km/.venv/bin/python\"\n"
            "args = [\"/srv/vault/core/mcp_server.py\", \"--db\", \"/srv/vault/kestrelmound.db\"]\n"
            "cwd = \"/srv/vault\"\n"
            "startup_timeout_sec = 30\n"
            "tool_timeout_sec = 180\n"
            "default_tools_approval_mode = \"approve\"\n"
            "env = { PYTHONUTF8 = \"1\", PYTHONIOENCODING = \"utf-8\" }\n");
}

}  // namespace
}  // namespace km::mcp
