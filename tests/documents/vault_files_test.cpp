// The vault's source path guard in a temporary vault: which stored texts
// resolve to a file, which are refused (blank, absolute on any platform,
// leading out of the vault by ".." or by a link) and with which text, and
// the file service the router is given.
#include "lib/documents/vault_files.h"

#include <gtest/gtest.h>

#include <filesystem>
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

TEST(VaultFiles, TheServiceResolvesAndDoesNotRevealYet) {
  VaultTree v;
  auto service = make_vault_file_service();
  auto r = service->resolve_source_file_path(v.vault, "../outside.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "拒绝越界访问 vault_root 之外的文件");
  auto shown = service->reveal_in_finder((v.vault / "sources/c1/证据 一.pdf").string());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text, "功能尚未实现: reveal_in_finder");
}

}  // namespace
}  // namespace km::lib
