// The forbidden-folder rules on a temporary home and vault, and the common
// parent of path lists.
#include "db/cases/folder_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "test_support/temp_dir.h"
#include "test_support/scoped_env.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;

// Points HOME (and USERPROFILE) at a temporary home for one test.
class HomeEnv {
 public:
  // With the default profile only HOME is given a value, so a test that passes one argument checks
  // the HOME lookup alone. The values stay in force as long as this object lives, which is why
  // tests open a block for each setting.
  explicit HomeEnv(std::optional<std::string> home, std::optional<std::string> profile = std::nullopt) {
    env_.set("HOME", home);
    env_.set("USERPROFILE", profile);
  }

 private:
  km::test::ScopedEnv env_;
};

// dir is declared first because home and vault are built from its path, and members are
// initialised in declaration order. The vault sits two levels down, so its parent folder and the
// temporary root are two separate cases of a folder that contains it.
struct Tree {
  km::test::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path vault = dir.path() / "data" / "vault";
  Tree() {
    for (const char* sub : {"Desktop", "Downloads", "Documents", "Library/Caches/x", "Library/Application Support",
                            "Desktop/案件A"}) {
      fs::create_directories(home / sub);
    }
    fs::create_directories(vault / "sub");
  }
};

TEST(FolderRules, ForbiddenFolders) {
  Tree t;
  // Built after the tree because it needs the home path, and destroyed before the tree is removed.
  HomeEnv env(t.home.string());
  struct Case {
    fs::path folder;
    bool forbidden;
  } cases[] = {
      {"/", true},
      {"", true},
      {"/tmp", true},
      {"/var", true},
      {"/Users", true},
      {"/Volumes/Disk", true},
      {"/Volumes/Disk/cases", false},
      {fs::temp_directory_path(), true},
      {t.dir.path() / "elsewhere", false},  // inside the temporary folder: equality only
      {t.dir.path(), true},                 // holds the vault
      {t.vault, true},
      {t.vault / "sub", true},
      {t.vault.parent_path(), true},  // contains the vault
      {t.home, true},
      {t.home / "Desktop", true},
      {t.home / "Downloads/", true},
      {t.home / "Documents", true},
      {t.home / "Desktop" / "案件A", false},
      {t.home / "Library" / "Caches" / "x", true},
      {t.home / "Library" / "Application Support" / "not-yet", true},
      {t.dir.path() / "x" / "$RECYCLE.BIN" / "y", true},
      {t.dir.path() / "x" / "$Recycle.Bin", true},
      {t.dir.path() / "WeChat Files" / "wxid" / "FileStorage", true},
      {t.dir.path() / "wechat files", false},
      {t.dir.path() / "WECHAT FILES", false},
      {t.dir.path() / "Tencent Files" / "123", true},
      {t.dir.path() / "xwechat_files", true},
      {t.dir.path() / ".Trash" / "a", true},
      {t.dir.path() / "cases" / "张三", false},
  };
  // Several rows name folders that do not exist, such as "not-yet", so the verdict must not depend
  // on existence. The recycle bin name matches in both spellings, while "WeChat Files" matches
  // only in its exact case.
  for (const auto& c : cases) {
    EXPECT_EQ(is_forbidden_project_folder(c.folder, t.vault), c.forbidden) << c.folder;
  }
}

TEST(FolderRules, HomeComesFromHomeThenUserProfile) {
  Tree t;
  {
    // With neither variable set, the temporary Desktop is an ordinary folder and is allowed.
    HomeEnv env(std::nullopt, std::nullopt);
    EXPECT_FALSE(is_forbidden_project_folder(t.home / "Desktop", t.vault));
  }
  {
    // The byte 0xff is not valid UTF-8, so HOME is unusable here and the profile folder has to be
    // taken instead.
    HomeEnv env(std::string("/no\xff"), t.home.string());
    EXPECT_TRUE(is_forbidden_project_folder(t.home / "Desktop", t.vault));
  }
  {
    HomeEnv env(std::nullopt, t.home.string());
    EXPECT_TRUE(is_forbidden_project_folder(t.home / "Documents", t.vault));
  }
}

TEST(FolderRules, ALinkIsJudgedByWhereItLeads) {
  Tree t;
  HomeEnv env(t.home.string());
  const fs::path link = t.dir.path() / "innocent";
  // The link's own path would be allowed, like "elsewhere" above. Only following it to Desktop
  // gives the forbidden answer.
  fs::create_directory_symlink(t.home / "Desktop", link);
  EXPECT_TRUE(is_forbidden_project_folder(link, t.vault));
}

TEST(FolderRules, CommonParent) {
  using P = std::vector<fs::path>;
  // Paths are compared part by part: "/a/b/x.pdf" and "/a/c" share "/" and "a", then differ,
  // giving "/a". Absolute paths share at least the root, while "a" and "b" share nothing and give
  // no value. A single path, or two equal ones, comes back whole and normalised, not as its
  // parent.
  struct Case {
    P paths;
    std::optional<fs::path> want;
  } cases[] = {
      {{"/a/b/x.pdf", "/a/c"}, fs::path("/a")},
      {{"/a/b/x.pdf", "/c"}, fs::path("/")},
      {{"a", "b"}, std::nullopt},
      {{}, std::nullopt},
      {{"a/./b/x", "a/b/y"}, fs::path("a/b")},
      {{"../x/y", "../x/z"}, fs::path("../x")},
      {{"/a//b/"}, fs::path("/a/b")},
      {{"/a/b", "/a/b/c", "/a/d"}, fs::path("/a")},
      {{"/a/b/x", "/a/b/x"}, fs::path("/a/b/x")},
  };
  for (const auto& c : cases) {
    // The empty row has no first path to print, so it gets a fixed label.
    EXPECT_EQ(common_parent_dir(c.paths), c.want) << (c.paths.empty() ? "<empty>" : c.paths[0].string());
  }
}

}  // namespace
}  // namespace km::db
