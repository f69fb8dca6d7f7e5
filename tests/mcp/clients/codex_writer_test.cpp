// The Codex TOML file, edited line by line: the program's table and its
// sub-tables go, everything else of the user's stays, and the new table
// lands at the end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client_fixture.h"
#include "mcp/clients/config_files.h"
#include "mcp/clients/server_entries.h"

namespace km::mcp {
namespace {

namespace fs = std::filesystem;

// The user's file: the program's old table with a sub-table and a comment
// after it, look-alike tables that are not the program's, carriage-return
// line ends, and no final line feed.
constexpr std::string_view kUserToml =
    "model = \"o3\"\r\n"
    "\r\n"
    "[mcp_servers.kestrelmound]\r\n"
    "command = \"old\"\r\n"
    "[mcp_servers.kestrelmound.env]\r\n"
    "OLD = \"1\"\r\n"
    "# a comment inside the old table\r\n"
    "\r\n"
    "[mcp_servers.kestrelmoundx]\n"
    "command = \"kept\"\n"
    "[[mcp_servers.kestrelmound]]\n"
    "command = \"array of tables, kept\"\n"
    "  [mcp_servers.\"kestrelmound\"]  \n"
    "command = \"quoted, dropped\"\n"
    "[mcp_servers.kestrelmound] # header with a comment is no header\n"
    "command = \"dropped with the quoted table\"\n"
    "[profiles.work]\n"
    "approval = \"never\"";

// The sample mixes what goes with what stays. The quoted header counts as the program's table, and
// the commented header after it goes as part of that table's body; had that line survived, the
// edit would be refused, as AServerTableTheFilterCannotRemoveStopsTheEdit shows.
TEST(CodexTable, InstallReplacesTheOwnTablesAndKeepsTheRest) {
  test::ClientHome h;
  h.file(".codex/config.toml", kUserToml);
  const std::string table = codex_toml_table(test::ordinary_launch());
  ASSERT_TRUE(write_codex_table(h.home() / ".codex/config.toml", table));
  const std::string written = h.read(".codex/config.toml");
  // In a KM_UPDATE_GOLDEN run this holds by construction, because the golden file has just been
  // written from the same string. Only the diff of the golden file shows what changed.
  EXPECT_EQ(written, test::golden("codex_installed.toml", written));
  // The backup must be the user's bytes from before the edit, with the mixed line ends and the
  // missing final line feed.
  EXPECT_EQ(h.read(".codex/config.toml.bak"), kUserToml);
  EXPECT_TRUE(codex_has_server_table(h.home() / ".codex/config.toml"));

  // Installing again changes nothing; removing leaves the user's part with
  // one final line feed.
  ASSERT_TRUE(write_codex_table(h.home() / ".codex/config.toml", table));
  // The table now stands at the end behind a blank line. An edit that dropped the table but not
  // its separator would add one blank line per install and fail here.
  EXPECT_EQ(h.read(".codex/config.toml"), written);
  ASSERT_TRUE(remove_codex_table(h.home() / ".codex/config.toml"));
  const std::string removed = h.read(".codex/config.toml");
  EXPECT_EQ(removed, test::golden("codex_removed.toml", removed));
  // The sample's [mcp_servers.kestrelmoundx] and [[mcp_servers.kestrelmound]] are marked as kept,
  // so neither may count as the program's table.
  EXPECT_FALSE(codex_has_server_table(h.home() / ".codex/config.toml"));
}

TEST(CodexTable, SmallFiles) {
  const std::string table = codex_toml_table(test::ordinary_launch());
  struct Case {
    std::string name;
    // No value means the file is not created at all, which is a different case from a file that
    // exists and is empty.
    std::optional<std::string> before;
    std::string installed;  // after install
    // The marker is needed because "" already means a file that exists and holds nothing.
    std::string removed;    // after uninstall of `before` ("<none>": no file)
  };
  // Trailing line feeds are cut before anything is added. "a = 1\n\n\n" becomes "a = 1", one blank
  // line and the table on install, and "a = 1\n" on removal. "\n\n\n" has nothing left after the
  // cut, so the table starts the file without a blank line, and removal gives "" rather than one
  // line feed.
  const Case cases[] = {
      {"missing", std::nullopt, table, "<none>"},
      {"empty", "", table, ""},
      {"only the own table", table, table, ""},
      {"only line feeds", "\n\n\n", table, ""},
      {"one key", "a = 1\n\n\n", "a = 1\n\n" + table, "a = 1\n"},
  };
  for (const auto& c : cases) {
    for (const bool install : {true, false}) {
      // Each run gets a fresh home, so a backup left by the install cannot satisfy the backup
      // check of the removal.
      test::ClientHome h;
      const fs::path file = h.home() / ".codex/config.toml";
      if (c.before) h.file(".codex/config.toml", *c.before);
      auto done = install ? write_codex_table(file, table) : remove_codex_table(file);
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(done) << c.name << ": " << done.error().text;
      const std::string expected = install ? c.installed : c.removed;
      if (expected == "<none>") {
        // Removing from a missing file succeeds and must not create the file as a side effect.
        EXPECT_FALSE(fs::exists(file)) << c.name;
      } else {
        EXPECT_EQ(test::read_file(file), expected) << c.name << (install ? " install" : " uninstall");
      }
      // The backup depends only on whether a file was there, not on whether its text changed:
      // removing from the empty file writes "" over "" and still leaves a backup.
      EXPECT_EQ(fs::exists(h.home() / ".codex/config.toml.bak"), c.before.has_value()) << c.name;
    }
  }
}

// This check is stricter than the removal. Blanks, tabs and a carriage return around the header
// are ignored, but the quoted spelling gives false here although the removal drops such a table,
// and a sub-table alone does not count as installed.
TEST(CodexTable, InstalledOnlyForTheExactHeaderLine) {
  struct Case {
    std::string content;
    bool installed;
  };
  const Case cases[] = {
      {"[mcp_servers.kestrelmound]\n", true},
      {" \t[mcp_servers.kestrelmound]\t \r\n", true},
      {"a = 1\n[mcp_servers.kestrelmound]", true},
      {"[mcp_servers.\"kestrelmound\"]\n", false},
      {"[mcp_servers.kestrelmound] # mine\n", false},
      {"[mcp_servers.kestrelmound.env]\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    test::ClientHome h;
    h.file(".codex/config.toml", c.content);
    EXPECT_EQ(codex_has_server_table(h.home() / ".codex/config.toml"), c.installed) << c.content;
  }
}

// TOML forbids defining a table twice, so appending the new table beside a surviving definition
// would leave a file that clients cannot parse. A removal would likewise report success with the
// server still configured. Both edits therefore refuse and name the line.
TEST(CodexTable, AServerTableTheFilterCannotRemoveStopsTheEdit) {
  const std::string table = codex_toml_table(test::ordinary_launch());
  struct Case {
    std::string before;
    std::string line;  // the line named in the refusal; "": the edit goes ahead
  };
  // The second case has two offending lines and expects the first of them. The third shows that a
  // commented [mcp_servers] header still sets the scope for the keys below it. In the last case
  // the commented sub-table header follows the program's own table and goes with it, so nothing is
  // left to refuse.
  const Case cases[] = {
      {"model = \"o3\"\n[mcp_servers.kestrelmound] # mine\ncommand = \"old\"\n",
       "[mcp_servers.kestrelmound] # mine"},
      {"[mcp_servers]\nkestrelmound.command = \"old\"\nkestrelmound.args = []\n", "kestrelmound.command = \"old\""},
      {"[mcp_servers] # mine\nkestrelmound = { command = \"old\" }\n", "kestrelmound = { command = \"old\" }"},
      {"mcp_servers.kestrelmound.command = \"old\"\n[other]\n", "mcp_servers.kestrelmound.command = \"old\""},
      // Look-alikes that define something else go ahead.
      {"[mcp_servers]\nkestrelmoundx.command = \"x\"\n[profiles]\nkestrelmound.command = \"y\"\n", ""},
      {"[mcp_servers.kestrelmound]\ncommand = \"old\"\n[mcp_servers.kestrelmound.env] # c\nA = \"1\"\n", ""},
  };
  for (const auto& c : cases) {
    for (const bool install : {true, false}) {
      test::ClientHome h;
      const fs::path file = h.home() / ".codex/config.toml";
      h.file(".codex/config.toml", c.before);
      auto done = install ? write_codex_table(file, table) : remove_codex_table(file);
      if (c.line.empty()) {
        EXPECT_TRUE(done) << c.before << ": " << done.error().text;
        continue;
      }
      ASSERT_FALSE(done) << c.before;
      EXPECT_EQ(done.error().text, fmt::format(fmt::runtime(kCodexLeftoverText), c.line));
      // The refusal has to come before any write, for the removal as well as for the install.
      EXPECT_EQ(test::read_file(file), c.before);
    }
  }
}

// The user's own table right after ours, its header carrying a comment,
// outlives both the install and the removal.
TEST(CodexTable, AForeignCommentedHeaderAfterTheOwnTableIsKept) {
  const std::string table = codex_toml_table(test::ordinary_launch());
  // A header with a comment does not open the program's table, but it must still close it. If it
  // were taken for a body line, the user's profile would be deleted along with the old command.
  const std::string before =
      "[mcp_servers.kestrelmound]\ncommand = \"old\"\n[profiles.work] # my profile\napproval = \"never\"\n";
  for (const bool install : {true, false}) {
    test::ClientHome h;
    const fs::path file = h.home() / ".codex/config.toml";
    h.file(".codex/config.toml", before);
    auto done = install ? write_codex_table(file, table) : remove_codex_table(file);
    ASSERT_TRUE(done) << done.error().text;
    const std::string after = test::read_file(file);
    EXPECT_NE(after.find("[profiles.work] # my profile\napproval = \"never\""), std::string::npos) << after;
    // Without this check a file left wholly unedited would pass the one above.
    EXPECT_EQ(after.find("command = \"old\""), std::string::npos) << after;
  }
}

TEST(CodexTable, ReadAndFolderFailuresLeaveTheFileAlone) {
  test::ClientHome h;
  // The byte 0xFF cannot occur in UTF-8, so both edits fail while reading and the table text
  // passed to the install does not matter.
  h.file(".codex/config.toml", "a = \"\xff\"\n");
  auto install = write_codex_table(h.home() / ".codex/config.toml", "[x]\n");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().text, "读取 config.toml 失败: 文件不是有效的 UTF-8 文本");
  auto remove = remove_codex_table(h.home() / ".codex/config.toml");
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().text, "读取 config.toml 失败: 文件不是有效的 UTF-8 文本");
  EXPECT_EQ(h.read(".codex/config.toml"), "a = \"\xff\"\n");

  test::ClientHome blocked;
  // A plain file named .codex makes creating the folder fail. Only the start of the message is
  // compared, and the reason after it is left open.
  blocked.file(".codex", "not a folder");
  auto made = write_codex_table(blocked.home() / ".codex/config.toml", "[x]\n");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text.starts_with("创建 .codex 目录失败: ")) << made.error().text;
}

}  // namespace
}  // namespace km::mcp
