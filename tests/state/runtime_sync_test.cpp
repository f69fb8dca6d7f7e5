// The copy of the runtime scripts into the vault: when it happens, that it
// replaces whole trees, and that a failed copy never looks current.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "state/runtime_files.h"
#include "state/state_fixture.h"
#include "test_support/runtime_core.h"

namespace km::state {
namespace {

using test::read_file;
using test::StateFixture;
using test::write_file;
namespace fs = std::filesystem;

struct SyncFixture : StateFixture {
  fs::path vault = root / "vault";
  SyncFixture() {
    install("v2");
    fs::create_directories(vault);
  }
  // Brings the vault up to date and returns its stamp.
  void first_copy() {
    ASSERT_TRUE(sync_runtime(runtime, vault));
    ASSERT_EQ(read_file(vault / kVaultStampFile), "v2");
  }
  std::vector<std::string> vault_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vault)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(RuntimeSync, WhenACopyIsNeeded) {
  SyncFixture f;
  EXPECT_TRUE(runtime_copy_needed(f.runtime, f.vault)) << "nothing copied yet";
  f.first_copy();
  EXPECT_FALSE(runtime_copy_needed(f.runtime, f.vault));

  write_file(f.vault / kVaultStampFile, "  v2 \n");
  EXPECT_FALSE(runtime_copy_needed(f.runtime, f.vault)) << "stamps compare trimmed";

  write_file(f.runtime / kRuntimeStampFile, "v3");
  EXPECT_TRUE(runtime_copy_needed(f.runtime, f.vault)) << "a new version";
  write_file(f.runtime / kRuntimeStampFile, "v2");

  fs::remove(f.vault / "core" / "query.py");
  EXPECT_TRUE(runtime_copy_needed(f.runtime, f.vault)) << "a critical file missing in the vault";
  f.first_copy();

  write_file(f.vault / "core" / "query.py", "cut");
  EXPECT_TRUE(runtime_copy_needed(f.runtime, f.vault)) << "a critical file of another size";
  f.first_copy();

  // Absent from the runtime but present in the vault: that file passes.
  fs::remove(f.runtime / "core" / "redaction.py");
  write_file(f.vault / "core" / "redaction.py", "an older redaction of another size");
  EXPECT_FALSE(runtime_copy_needed(f.runtime, f.vault));
  // Absent from both: the vault lacks it, so every start copies again.
  fs::remove(f.vault / "core" / "redaction.py");
  EXPECT_TRUE(runtime_copy_needed(f.runtime, f.vault));
}

TEST(RuntimeSync, CopyReplacesWholeTreesAndSkipsCachesAndLinks) {
  SyncFixture f;
  write_file(f.vault / "core" / "stale.py", "from an older release");
  write_file(f.runtime / "core" / "__pycache__" / "query.cpython-311.pyc", "bytecode");
  write_file(f.runtime / "core" / ".DS_Store", "");
  fs::create_symlink("/etc/passwd", f.runtime / "core" / "link.py");
  f.first_copy();
  EXPECT_FALSE(fs::exists(f.vault / "core" / "stale.py"));
  EXPECT_FALSE(fs::exists(f.vault / "core" / "__pycache__"));
  EXPECT_FALSE(fs::exists(f.vault / "core" / ".DS_Store"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.vault / "core" / "link.py")));
  EXPECT_EQ(read_file(f.vault / "core" / "schema.sql"), "CREATE TABLE t(x);\n");
  // No temporary folder is left beside the trees.
  EXPECT_EQ(f.vault_entries(), (std::vector<std::string>{".runtime_stamp", "core", "engines"}));
}

// With an interpreter the copy is compiled: a child loads its modules from
// that bytecode even where it may not write any, and a script changed after
// the copy (same size, same second) is read from its source again.
TEST(RuntimeSync, CopiedScriptsAreCompiledAndAChangedScriptIsReadAgain) {
  SyncFixture f;
  write_file(f.runtime / "core" / "__init__.py", "");
  write_file(f.runtime / "core" / "greet.py", "print('v1')\n");
  ASSERT_TRUE(sync_runtime(f.runtime, f.vault, fs::path(kSystemPython)));
  const fs::path cache = f.vault / "core" / "__pycache__";
  ASSERT_TRUE(fs::is_directory(cache));
  fs::path compiled;
  for (const auto& e : fs::directory_iterator(cache)) {
    if (e.path().filename().string().starts_with("greet.")) compiled = e.path();
  }
  ASSERT_FALSE(compiled.empty()) << "no bytecode for greet.py";
  const struct {
    const char* source;  // greet.py in the vault when the child runs, or none as copied
    const char* printed;
    bool from_bytecode;
  } cases[] = {
      {nullptr, "v1\n", true},
      {"print('v2')\n", "v2\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source ? c.source : "as copied");
    if (c.source) write_file(f.vault / "core" / "greet.py", c.source);
    platform::Command cmd = platform::build_sidecar_command(kSystemPython);
    cmd.args = {"-v", "-c", "import core.greet"};
    cmd.working_dir = f.vault;
    cmd.set_env("PYTHONDONTWRITEBYTECODE", "1");
    auto out = platform::run(cmd);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().text);
    EXPECT_EQ(out->stdout_text, c.printed);
    const bool loaded = out->stderr_text.find("code object from '" + compiled.string() + "'") != std::string::npos;
    EXPECT_EQ(loaded, c.from_bytecode) << out->stderr_text.substr(0, 2000);
  }
}

// The copy of the shipped package is also given its kept patterns: a child
// that may not write bytecode takes every pattern of its start from them.
TEST(RuntimeSync, TheCopiedPackageKeepsThePatternsAChildCompilesAtItsStart) {
  SyncFixture f;
  km::test::install_runtime_core(f.runtime);
  ASSERT_TRUE(sync_runtime(f.runtime, f.vault, fs::path(kSystemPython)));
  // Kept by a child the copy starts and does not wait for.
  bool kept = false;
  for (int waited = 0; !kept && waited < 300; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& e : fs::directory_iterator(f.vault / "core" / "__pycache__")) {
      kept = kept || e.path().filename().string().starts_with("re-patterns.");
    }
  }
  ASSERT_TRUE(kept) << "no kept patterns beside the bytecode";
  platform::Command cmd = platform::build_sidecar_command(kSystemPython);
  cmd.args = {"-c", "import core.extract, core.common as c; print(c._patterns_new, len(c._patterns_used) > 40)"};
  cmd.working_dir = f.vault;
  cmd.set_env("PYTHONDONTWRITEBYTECODE", "1");
  auto out = platform::run(cmd);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().text);
  EXPECT_EQ(out->stdout_text, "False True\n");
}

TEST(RuntimeSync, BlankStampCopiesEveryTimeAndWritesNoStamp) {
  SyncFixture f;
  write_file(f.runtime / kRuntimeStampFile, " \n\t");
  ASSERT_TRUE(sync_runtime(f.runtime, f.vault));
  EXPECT_FALSE(fs::exists(f.vault / kVaultStampFile));
  write_file(f.vault / "core" / "stale.py", "x");
  EXPECT_TRUE(runtime_copy_needed(f.runtime, f.vault));
  ASSERT_TRUE(sync_runtime(f.runtime, f.vault));
  EXPECT_FALSE(fs::exists(f.vault / "core" / "stale.py"));
  EXPECT_FALSE(fs::exists(f.vault / kVaultStampFile));
}

TEST(RuntimeSync, FailedCopyKeepsTheOldTreeAndIsNotStamped) {
  SyncFixture f;
  f.first_copy();
  write_file(f.runtime / kRuntimeStampFile, "v3");
  write_file(f.runtime / "core" / "query.py", "print('new query')\n");
  // An "engines" that cannot be listed as a folder makes its copy fail.
  fs::remove_all(f.runtime / "engines");
  write_file(f.runtime / "engines", "not a folder");
  auto r = sync_runtime(f.runtime, f.vault);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("读取目录失败")) << r.error().text;
  // The old engines stay whole, and the old stamp says the copy is not current.
  EXPECT_TRUE(fs::exists(f.vault / "engines" / "vlm-scan-transcription" / "scripts" / "runner.py"));
  EXPECT_EQ(read_file(f.vault / kVaultStampFile), "v2");
  EXPECT_TRUE(runtime_copy_needed(f.runtime, f.vault));
  EXPECT_EQ(f.vault_entries(), (std::vector<std::string>{".runtime_stamp", "core", "engines"}));
}

TEST(RuntimeSync, LeftoversOfAnInterruptedCopyAreRemoved) {
  SyncFixture f;
  write_file(f.vault / ".core.incoming-0123456789ab" / "query.py", "half");
  write_file(f.vault / ".engines.old-0123456789ab" / "x.py", "old");
  f.first_copy();
  EXPECT_EQ(f.vault_entries(), (std::vector<std::string>{".runtime_stamp", "core", "engines"}));
}

TEST(CopyDirRecursive, FailureTexts) {
  StateFixture f;
  write_file(f.root / "src" / "a.txt", "a");
  write_file(f.root / "blocker", "a file where a folder should go");
  auto r = copy_dir_recursive(f.root / "src", f.root / "blocker" / "sub");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("创建目录失败 " + (f.root / "blocker" / "sub").string() + ": "))
      << r.error().text;

  r = copy_dir_recursive(f.root / "absent", f.root / "dst");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("读取目录失败 " + (f.root / "absent").string() + ": "))
      << r.error().text;

  // A destination folder where a source file goes cannot be replaced.
  fs::create_directories(f.root / "dst2" / "a.txt");
  r = copy_dir_recursive(f.root / "src", f.root / "dst2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("复制文件失败 " + (f.root / "src" / "a.txt").string() + ": "))
      << r.error().text;
}

}  // namespace
}  // namespace km::state
