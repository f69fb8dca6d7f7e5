// The MCP server launch: every path in its canonical form where it exists and
// as given where it does not, and the venv's interpreter kept by its own name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mcp/mcp_launch.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::mcp {
namespace {

namespace fs = std::filesystem;

TEST(McpServerLaunch, CanonicalisesExistingPathsAndKeepsTheRestAsGiven) {
  test::TempDir tmp;
  const fs::path real = fs::canonical(tmp.path());
  // The vault reached through a link, with a venv whose python links to the
  // system interpreter, as `python -m venv` makes it.
  fs::create_directories(real / "vault-real" / "core");
  fs::create_directories(real / "vault-real" / ".venv" / "bin");
  fs::create_directory_symlink(real / "vault-real", real / "vault");
  fs::create_symlink("/usr/bin/python3", real / "vault-real" / ".venv" / "bin" / "python");
  test::write_file(real / "vault-real" / "core" / "mcp_server.py", "");
  test::write_file(real / "vault-real" / "k.db", "");

  struct Case {
    const char* name;
    fs::path vault, python, db;
    McpServerLaunch expected;
  };
  const std::string v = (real / "vault-real").string();
  const Case cases[] = {
      {"existing paths through a link",
       real / "vault", real / "vault" / ".venv" / "bin" / "python", real / "vault" / "k.db",
       {v + "/.venv/bin/python", {v + "/core/mcp_server.py", "--db", v + "/k.db"}, v, v + "/k.db"}},
      {"a bare interpreter name stays bare", real / "vault", "python", real / "vault" / "k.db",
       {"python", {v + "/core/mcp_server.py", "--db", v + "/k.db"}, v, v + "/k.db"}},
      {"missing vault, interpreter and database come back as given",
       "/nowhere/vault", "/nowhere/python", "rel/k.db",
       {"/nowhere/python", {"/nowhere/vault/core/mcp_server.py", "--db", "rel/k.db"}, "/nowhere/vault", "rel/k.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locate_mcp_server_script(c.vault, c.python, c.db), c.expected);
  }
}

TEST(McpServerLaunch, CommandCarriesTheLaunchAndPythonsUtf8Switches) {
  McpServerLaunch launch{"/py", {"/v/core/mcp_server.py", "--db", "/v/k.db"}, "/v", "/v/k.db"};
  platform::Command cmd = mcp_server_command(launch);
  EXPECT_EQ(cmd.program, fs::path("/py"));
  EXPECT_EQ(cmd.args, launch.args);
  EXPECT_EQ(cmd.working_dir, fs::path("/v"));
  EXPECT_EQ(cmd.env, (std::vector<std::pair<std::string, std::string>>{{"PYTHONUTF8", "1"},
                                                                        {"PYTHONIOENCODING", "utf-8"}}));
  EXPECT_EQ(cmd.stdin_mode, platform::Stdio::kPipe);
  EXPECT_EQ(cmd.stdout_mode, platform::Stdio::kPipe);
  EXPECT_EQ(cmd.stderr_mode, platform::Stdio::kPipe);
}

}  // namespace
}  // namespace km::mcp
