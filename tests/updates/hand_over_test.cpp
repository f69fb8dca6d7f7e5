// The hand-over script on a copy of a program folder with fake programs: it
// waits for the old process, swaps the folders, keeps the new version once
// it stayed up, and puts the old one back (and starts it) when the new
// program ends at once. And where the program is restarted from.
#include "updates/hand_over.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/process.h"
#include "test_support/wait.h"
#include "updates/update_fixture.h"

namespace {

using namespace km;
using namespace km::updates;
using km::test::read_file;
using km::test::write_file;
namespace fs = std::filesystem;

// Stages the release as the back end leaves it: unpacked into app.new, the
// archive in the updates folder.
struct HandOver {
  km::test::ProgramCopy program;
  fs::path updates = program.root.path() / "updates";
  fs::path archive = updates / "Kestrelmound_0.7.0_linux-x86_64.tar.gz";

  explicit HandOver(int new_program_seconds) : program(new_program_seconds) {
    fs::create_directories(updates);
    km::test::pack_folder(program.release, archive);
    auto staged = verify_installer_archive(archive, crypto_digest(), program.exe);
    EXPECT_TRUE(staged) << staged.error().text;
  }
  std::string crypto_digest() const {
    auto d = file_sha256_hex(archive);
    return d ? *d : "";
  }
  std::string log() const { return read_file(updates / kHandOverLogName); }
  bool finished() const { return log().find("hand-over finished") != std::string::npos; }
};

// The swap tool the script runs (the program itself in a real run); none:
// the script's own two renames.
const fs::path kTools[] = {fs::path(), fs::path(KM_TEST_SWAP_TOOL)};

TEST(HandOver, SwapsOnceTheOldProcessEndedAndKeepsTheNewVersion) {
  for (const auto& tool : kTools) {
    SCOPED_TRACE(tool.empty() ? "two renames" : "swap tool");
    HandOver h(6);
    ASSERT_TRUE(fs::is_directory(staged_program_dir(h.program.exe)));
    // The old process: it notes its end; the new program must start after it.
    platform::Command old;
    old.program = "/bin/sh";
    old.args = {"-c", "sleep 1; echo ended >> '" + (h.program.inst / "started").string() + "'"};
    old.stdout_mode = old.stderr_mode = platform::Stdio::kNull;
    auto child = platform::spawn(old);
    ASSERT_TRUE(child);

    ASSERT_TRUE(hand_over_to_installer(h.updates, h.archive, h.program.exe, 1, (*child)->pid(), tool));
    ASSERT_TRUE(km::test::wait_until([&] { return h.finished(); }, std::chrono::seconds(30))) << h.log();
    EXPECT_NE(h.log().find("hand-over finished: installed"), std::string::npos) << h.log();
    EXPECT_EQ(h.program.started(), "ended\nnew\n");
    EXPECT_EQ(read_file(h.program.app / "VERSION"), "0.7.0");
    EXPECT_FALSE(fs::exists(h.program.app.string() + ".old"));
    EXPECT_FALSE(fs::exists(h.program.app.string() + ".new"));
    EXPECT_FALSE(fs::exists(h.archive));
    EXPECT_FALSE(fs::exists(swap_journal_path(h.program.app)));
    if (!tool.empty()) EXPECT_NE(h.log().find("new version swapped into"), std::string::npos) << h.log();
    (void)(*child)->wait();
  }
}

TEST(HandOver, ANewProgramThatEndsAtOnceIsRolledBack) {
  for (const auto& tool : kTools) {
    SCOPED_TRACE(tool.empty() ? "two renames" : "swap tool");
    HandOver h(0);
    ASSERT_TRUE(hand_over_to_installer(h.updates, h.archive, h.program.exe, 1, 0, tool));
    ASSERT_TRUE(km::test::wait_until([&] { return h.finished(); }, std::chrono::seconds(30))) << h.log();
    EXPECT_NE(h.log().find("hand-over finished: rolled back"), std::string::npos) << h.log();
    EXPECT_NE(h.log().find("old version restored"), std::string::npos) << h.log();
    EXPECT_EQ(read_file(h.program.app / "VERSION"), "0.6.6");
    // The old program is started again once the folder is back.
    EXPECT_TRUE(km::test::wait_until([&] { return h.program.started() == "new\nold\n"; })) << h.program.started();
    EXPECT_FALSE(fs::exists(h.program.app.string() + ".old"));
    EXPECT_FALSE(fs::exists(h.program.app.string() + ".new"));
  }
}

// The swap tool as a real run has it: inside the program folder, so after
// the swap its path names the new version's copy. The roll-back must run the
// old version's (here the new copy refuses, and would leave the new version).
TEST(HandOver, ARollBackRunsTheToolOfTheOldVersion) {
  km::test::ProgramCopy program(0);
  fs::copy_file(KM_TEST_SWAP_TOOL, program.app / "swap-tool");
  write_file(program.release / "swap-tool", "#!/bin/sh\necho 'the new version tool ran' >&2\nexit 1\n");
  fs::permissions(program.release / "swap-tool", fs::perms::owner_all);
  const fs::path updates = program.root.path() / "updates";
  const fs::path archive = updates / "Kestrelmound_0.7.0_linux-x86_64.tar.gz";
  fs::create_directories(updates);
  km::test::pack_folder(program.release, archive);
  auto digest = file_sha256_hex(archive);
  ASSERT_TRUE(digest);
  ASSERT_TRUE(verify_installer_archive(archive, *digest, program.exe));
  ASSERT_TRUE(hand_over_to_installer(updates, archive, program.exe, 1, 0, program.app / "swap-tool"));
  const auto log = [&] { return read_file(updates / kHandOverLogName); };
  ASSERT_TRUE(km::test::wait_until([&] { return log().find("hand-over finished") != std::string::npos; },
                                   std::chrono::seconds(30)))
      << log();
  EXPECT_NE(log().find("new version swapped into"), std::string::npos) << log();
  EXPECT_NE(log().find("old version restored"), std::string::npos) << log();
  EXPECT_EQ(log().find("the new version tool ran"), std::string::npos) << log();
  EXPECT_EQ(read_file(program.app / "VERSION"), "0.6.6");
  EXPECT_FALSE(fs::exists(program.app.string() + ".old"));
}

TEST(HandOver, TheScriptIsPlainAsciiWithLfLineEnds) {
  const std::string script = hand_over_script();
  EXPECT_TRUE(script.starts_with("#!/bin/sh\n"));
  EXPECT_EQ(script.find('\r'), std::string::npos);
  for (unsigned char c : script) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
}

TEST(HandOver, RestartTarget) {
  km::test::TempDir t;
  const fs::path installed = t.path() / "opt" / "kestrelmound" / "kestrelmound";
  const fs::path built = t.path() / "build" / "kestrelmound";
  write_file(installed, "x");
  write_file(built, "x");
  write_file(t.path() / "build" / "CMakeCache.txt", "");
  const fs::path fixed = t.path() / "home" / ".local" / "share" / "kestrelmound" / "app" / "kestrelmound";
  EXPECT_EQ(restart_target_for(installed, t.path() / "home"), installed);
  EXPECT_EQ(program_dir_of(installed), t.path() / "opt" / "kestrelmound");
  EXPECT_EQ(restart_target_for(built, t.path() / "home"), fixed);
  EXPECT_EQ(restart_target_for({}, t.path() / "home"), fixed);
  EXPECT_FALSE(resolve_restart_target().empty());
}

// Every refusal of the archive's second check deletes the archive and what
// was staged, and leaves the program folder as it was.
TEST(HandOver, ARefusedArchiveLeavesNoArchiveAndNothingStaged) {
  struct Row {
    std::string name;
    std::function<void(HandOver&, std::string& digest)> setup;
    std::string text;  // "{archive}" stands for the archive's path
  };
  const Row rows[] = {
      {"a digest that does not match", [](HandOver&, std::string& d) { d = std::string(64, '0'); },
       "更新安装包 SHA-256 复核未通过，已拒绝安装"},
      {"no archive", [](HandOver& h, std::string&) { fs::remove(h.archive); }, "未找到待校验的更新安装包: {archive}"},
      {"the archive replaced by a link to a good copy",
       [](HandOver& h, std::string&) {
         const fs::path copy = h.program.root.path() / "elsewhere.tar.gz";
         fs::rename(h.archive, copy);
         fs::create_symlink(copy, h.archive);
       },
       "未找到待校验的更新安装包: {archive}"},
      {"the program folder holds a name the release lacks",
       [](HandOver& h, std::string&) { write_file(h.program.app / "tool", "the user's"); },
       "程序目录中的 tool 不属于新版本，已拒绝安装"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HandOver h(6);
    const fs::path staged = staged_program_dir(h.program.exe);
    ASSERT_TRUE(fs::is_directory(staged));  // left by an earlier check
    std::string digest = h.crypto_digest();
    row.setup(h, digest);
    auto checked = verify_installer_archive(h.archive, digest, h.program.exe);
    ASSERT_FALSE(checked);
    std::string text = row.text;
    if (auto at = text.find("{archive}"); at != std::string::npos) text.replace(at, 9, h.archive.string());
    EXPECT_EQ(checked.error().text, text);
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.archive)));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(staged.string() + ".extract_tmp"));
    EXPECT_EQ(read_file(h.program.app / "VERSION"), "0.6.6");
  }
}

}  // namespace
