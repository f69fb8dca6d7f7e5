// The vault's source path guard in a temporary vault: which stored texts
// resolve to a file, which are refused (blank, absolute on any platform,
// leading out of the vault by ".." or by a link) and with which text, and
// the file service the router is given, whose reveal hands the desktop opener
// one canonical folder.
#include "lib/documents/vault_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::test::write_file;

struct VaultTree {
  km::test::TempDir t;
  fs::path vault = t.path() / "vault";
  VaultTree() {
    write_file(vault / "sources/c1/证据 一.pdf", "a");
    write_file(t.path() / "outside.pdf", "o");
    fs::create_symlink(t.path() / "outside.pdf", vault / "sources/c1/escape.pdf");
    fs::create_symlink(vault / "sources/c1/证据 一.pdf", vault / "sources/c1/inside.pdf");
    fs::create_symlink(vault / "sources/c1/gone.pdf", vault / "sources/c1/dangling.pdf");
  }
};

TEST(VaultFiles, ResolvesInsideTheVaultAndRefusesEverythingElse) {
  VaultTree v;
  const std::string file = fs::canonical(v.vault / "sources/c1/证据 一.pdf").string();
  const std::string outside = "拒绝越界访问 vault_root 之外的文件";
  struct Case {
    std::string rel;
    std::string expected;  // the path, or the refusal
    bool ok;
  } cases[] = {
      {"sources/c1/证据 一.pdf", file, true},
      {" \u3000sources/c1/证据 一.pdf\t ", file, true},
      {"sources/../sources/c1/证据 一.pdf", file, true},
      {"sources/c1/inside.pdf", file, true},  // a link that stays inside
      {"", "该文书未记录原始文件路径", false},
      {" \u3000\n", "该文书未记录原始文件路径", false},
      {"/etc/passwd", "拒绝访问绝对路径", false},
      {" " + (v.vault / "sources/c1/证据 一.pdf").string(), "拒绝访问绝对路径", false},
      {"C:\\Users\\a.pdf", "拒绝访问绝对路径", false},
      {"d:/a.pdf", "拒绝访问绝对路径", false},
      {"\\\\server\\share\\a.pdf", "拒绝访问绝对路径", false},
      {"../outside.pdf", outside, false},
      {"sources/c1/escape.pdf", outside, false},
      // Existence is judged first: leading out to nothing reads as missing.
      {"../missing.pdf", "原始文件已不存在或已移动: ../missing.pdf", false},
      {" sources/c1/dangling.pdf ", "原始文件已不存在或已移动: sources/c1/dangling.pdf", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_source_file_path(v.vault, c.rel);
    if (c.ok) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().text;
      EXPECT_EQ(*r, c.expected) << c.rel;
    } else {
      ASSERT_FALSE(r) << c.rel << " gave " << *r;
      EXPECT_EQ(r.error().text, c.expected) << c.rel;
    }
  }
}

TEST(VaultFiles, ARootGivenThroughALinkAnswersCanonicalPathsAndAMissingRootIsReported) {
  VaultTree v;
  fs::create_symlink(v.vault, v.t.path() / "vault-link");
  auto r = resolve_source_file_path(v.t.path() / "vault-link", "sources/c1/证据 一.pdf");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, fs::canonical(v.vault / "sources/c1/证据 一.pdf").string());

  r = resolve_source_file_path(v.t.path() / "no-vault", "sources/c1/证据 一.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "无法解析 vault_root: No such file or directory");
}

TEST(VaultFiles, TheServiceResolvesInsideTheVault) {
  VaultTree v;
  auto service = make_vault_file_service(v.t.path() / "no-opener");
  auto r = service->resolve_source_file_path(v.vault, "../outside.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "拒绝越界访问 vault_root 之外的文件");
}

// A recorder in place of the desktop opener: writes its arguments, one per
// line, then "end", so a test sees exactly what the opener was handed.
struct RevealTree : VaultTree {
  fs::path recorder = t.path() / "opener.sh";
  fs::path record = t.path() / "argv.txt";
  RevealTree() {
    write_file(vault / "-rf 卷" / "证据.pdf", "e");
    write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                             ".tmp'\necho end >> '" + record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                             record.string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
  }
  // Waits (bounded) for the recorder's whole record.
  std::string recorded() const {
    for (int i = 0; i < 400 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fs::exists(record) ? km::test::read_file(record) : "<no record>";
  }
};

TEST(VaultFiles, RevealHandsTheCanonicalFolderAsTheOneArgument) {
  RevealTree v;
  auto service = make_vault_file_service(v.recorder);
  // A folder whose name starts with "-", reached through "..": the opener
  // still gets one absolute, canonical argument.
  const std::string given = (v.vault / "sources" / ".." / "-rf 卷" / "证据.pdf").string();
  auto shown = service->reveal_in_finder(given);
  ASSERT_TRUE(shown) << shown.error().text;
  EXPECT_EQ(v.recorded(), fs::canonical(v.vault / "-rf 卷").string() + "\nend\n");
}

TEST(VaultFiles, AnOpenerWithoutADesktopIsAFailureThatNamesTheFolder) {
  RevealTree v;
  // What xdg-open does on a machine with no desktop: one line on stderr, exit 3.
  const fs::path opener = v.t.path() / "no-desktop-open";
  write_file(opener, "#!/bin/sh\necho 'xdg-open: no method available for opening '\"$1\"'' >&2\nexit 3\n");
  fs::permissions(opener, fs::perms::owner_all);
  auto shown = reveal_in_finder(opener, (v.vault / "-rf 卷" / "证据.pdf").string());
  ASSERT_FALSE(shown);
  const std::string folder = fs::canonical(v.vault / "-rf 卷").string();
  EXPECT_EQ(shown.error().text, "无法打开资源管理器: xdg-open: no method available for opening " + folder + "；文件夹位置：" + folder);
  // The real xdg-open without a desktop first tries every browser it knows and
  // says so, line by line: the answer keeps only the last line, the reason.
  write_file(opener,
             "#!/bin/sh\n"
             "echo \"Warning: unknown mime-type for \\\"$1\\\" -- using \\\"application/octet-stream\\\"\" >&2\n"
             "echo 'Error: no \"view\" mailcap rules found for type \"application/octet-stream\"' >&2\n"
             "for b in www-browser links2 elinks links lynx w3m; do echo \"/usr/bin/xdg-open: 882: $b: not found\" >&2; done\n"
             "echo 'xdg-open: no method available for opening '\"$1\"'' >&2\n"
             "echo >&2\nexit 3\n");
  auto noisy = reveal_in_finder(opener, (v.vault / "-rf 卷" / "证据.pdf").string());
  ASSERT_FALSE(noisy);
  EXPECT_EQ(noisy.error().text, "无法打开资源管理器: xdg-open: no method available for opening " + folder + "；文件夹位置：" + folder);
  // An opener that exits without a word still fails with its status.
  write_file(opener, "#!/bin/sh\nexit 4\n");
  auto silent = reveal_in_finder(opener, (v.vault / "-rf 卷" / "证据.pdf").string());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "无法打开资源管理器: exit code 4；文件夹位置：" + folder);
}

TEST(VaultFiles, RevealRefusals) {
  RevealTree v;
  struct Case {
    fs::path opener;
    std::string path;
    std::string refused;
  };
  const std::string dangling = (v.vault / "sources/c1/dangling.pdf").string();
  const Case cases[] = {
      {v.recorder, "./不存在 的.pdf ", "文件不存在: ./不存在 的.pdf "},
      {v.recorder, "", "文件不存在: "},
      {v.recorder, dangling, "文件不存在: " + dangling},
      {v.t.path() / "no-opener", (v.vault / "-rf 卷" / "证据.pdf").string(),
       "无法打开资源管理器: No such file or directory；文件夹位置：" + fs::canonical(v.vault / "-rf 卷").string()},
  };
  for (const auto& c : cases) {
    auto shown = reveal_in_finder(c.opener, c.path);
    ASSERT_FALSE(shown) << c.path;
    EXPECT_EQ(shown.error().text, c.refused);
  }
  // Nothing was started for a path that does not exist.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(v.record));
}

}  // namespace
}  // namespace km::lib
