// The folder listing behind the browser host's in-page dialogs, through the
// command as the page calls it: where it starts, what it refuses, how links,
// unreadable folders and names that are not UTF-8 show, and paging.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "db/cases/case_dirs.h"
#include "platform/folder_listing.h"
#include "test_support/app_harness.h"

namespace {

namespace fs = std::filesystem;
using km::Json;

// Gives each test a small tree and points HOME at the harness's own home folder. The names mix
// upper and lower case and dot names, so that order and filters can be told apart. HOME belongs to
// the whole process, so the destructor puts it back.
struct Listing : ::testing::Test, km::test::AppHarness {
  // Empty when HOME was not set, in which case the destructor removes the variable instead of
  // setting it to nothing.
  std::string old_home;
  fs::path root;
  Listing() {
    if (const char* h = std::getenv("HOME")) old_home = h;
    build_state();
    route();
    root = tmp.path() / "tree";
    fs::create_directories(root / "Beta");
    fs::create_directories(root / "alpha");
    fs::create_directories(root / ".secret");
    // Each stream is a temporary that closes at the end of its statement, so the contents are
    // written before a test lists them. These four bytes are the size 4 checked later.
    std::ofstream(root / "b.pdf") << "%PDF";
    std::ofstream(root / "a.TXT") << "hello";
    std::ofstream(root / ".hidden.pdf") << "x";
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Listing() {
    if (old_home.empty()) ::unsetenv("HOME");
    else ::setenv("HOME", old_home.c_str(), 1);
  }
  km::lib::CommandAnswer list(Json args) { return call_with("list_host_folder", args); }
  // A refused answer gives an empty list too, so a test that must tell the two apart checks the
  // answer first.
  static std::vector<std::string> names(const km::lib::CommandAnswer& a) {
    std::vector<std::string> out;
    if (a) for (const auto& e : (*a)["entries"]) out.push_back(e["name"].get<std::string>());
    return out;
  }
};

// By byte value "Beta" would come before "alpha", because capitals sort first; the expected lists
// hold the case-blind order. Arguments left out mean folders only and no dot names.
TEST_F(Listing, ListsFoldersFirstHidesDotNamesAndFiltersFilesByKind) {
  struct Case {
    const char* what;
    Json args;
    std::vector<std::string> expected;
  };
  const std::string p = root.string();
  const Case cases[] = {
      {"folders only by default", {{"path", p}}, {"alpha", "Beta"}},
      {"files after folders, case-blind order", {{"path", p}, {"includeFiles", true}}, {"alpha", "Beta", "a.TXT", "b.pdf"}},
      {"hidden entries when asked", {{"path", p}, {"includeFiles", true}, {"showHidden", true}},
       {".secret", "alpha", "Beta", ".hidden.pdf", "a.TXT", "b.pdf"}},
      {"the kinds filter keeps folders, matches extensions case-blind",
       {{"path", p}, {"includeFiles", true}, {"extensions", {".TXT"}}}, {"alpha", "Beta", "a.TXT"}},
      {"completion by the start of a name", {{"path", p}, {"includeFiles", true}, {"prefix", "b"}}, {"Beta", "b.pdf"}},
      {".. and . resolve by name", {{"path", p + "/alpha/../."}}, {"alpha", "Beta"}},
  };
  for (const auto& c : cases) {
    auto a = list(c.args);
    ASSERT_TRUE(a) << c.what << ": " << a.error().text;
    EXPECT_EQ(names(a), c.expected) << c.what;
    // This holds for the row with "/alpha/../." too: the answer names the resolved folder, not the
    // path as it was sent.
    EXPECT_EQ((*a)["folder"], p) << c.what;
    EXPECT_EQ((*a)["parent"], root.parent_path().string()) << c.what;
  }
  // "Beta" does not begin with "b.p", so b.pdf is the only entry and index 0 is certain to be it.
  auto a = list({{"path", p}, {"includeFiles", true}, {"prefix", "b.p"}});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["entries"][0]["path"], (root / "b.pdf").string());
  EXPECT_EQ((*a)["entries"][0]["size"], 4);
  EXPECT_EQ((*a)["entries"][0]["kind"], "file");
}

TEST_F(Listing, StartsAtHomeAndRefusesWhatNoDialogCouldOpen) {
  auto start = list(Json::object());
  ASSERT_TRUE(start) << start.error().text;
  EXPECT_EQ((*start)["folder"], home.string());
  EXPECT_EQ((*start)["home"], home.string());
  auto root_page = list({{"path", "/"}});
  ASSERT_TRUE(root_page);
  // The top folder has nothing above it, so the answer gives null and not "/" again.
  EXPECT_TRUE((*root_page)["parent"].is_null());

  struct Refusal {
    // A std::string and not a C string, because the first path has a NUL inside. Its length is
    // given as 9 (four characters, the NUL, four more); without that it would end at "/tmp".
    std::string path;
    const char* text_part;
  };
  const Refusal refusals[] = {
      {std::string("/tmp\0/etc", 9), "NUL"},
      {"relative/folder", "不是绝对路径"},
      {"./tree", "不是绝对路径"},
      {(root / "missing").string(), "文件夹不存在"},
      {(root / "b.pdf").string(), "不是文件夹"},
  };
  for (const auto& r : refusals) {
    auto a = list({{"path", r.path}});
    // error() may be read only on a refused answer, so the test stops here if a path was accepted.
    ASSERT_FALSE(a) << r.path;
    EXPECT_NE(a.error().text.find(r.text_part), std::string::npos) << a.error().text;
  }
}

TEST_F(Listing, LinksShowAsWhatTheyPointToAndDanglingOnesCannotBeChosen) {
  fs::create_directory_symlink(root / "alpha", root / "to-alpha");
  fs::create_symlink(root / "b.pdf", root / "to-b.pdf");
  // Nothing named "gone" is ever made, so this link points nowhere.
  fs::create_symlink(root / "gone", root / "dangling");
  auto a = list({{"path", root.string()}, {"includeFiles", true}});
  ASSERT_TRUE(a);
  std::map<std::string, Json> by_name;
  // Looking entries up by name keeps the checks free of the order. A name that is absent yields an
  // empty value, which fails the comparison.
  for (const auto& e : (*a)["entries"]) by_name[e["name"].get<std::string>()] = e;
  EXPECT_EQ(by_name["to-alpha"]["kind"], "folder");
  EXPECT_EQ(by_name["to-alpha"]["link"], true);
  EXPECT_EQ(by_name["to-b.pdf"]["kind"], "file");
  // The size of the file pointed to; the link's own size would be the length of the path it
  // stores.
  EXPECT_EQ(by_name["to-b.pdf"]["size"], 4);
  EXPECT_EQ(by_name["dangling"]["kind"], "other");
  EXPECT_EQ(by_name["dangling"]["choosable"], false);
  // Following the folder link lists its target's entries under the link's path.
  std::ofstream(root / "alpha" / "inside.pdf") << "1";
  auto through = list({{"path", (root / "to-alpha").string()}, {"includeFiles", true}});
  ASSERT_TRUE(through);
  EXPECT_EQ(names(through), std::vector<std::string>{"inside.pdf"});
  // The path keeps the link's name and is not turned into the one under "alpha".
  EXPECT_EQ((*through)["entries"][0]["path"], (root / "to-alpha" / "inside.pdf").string());
}

TEST_F(Listing, AnUnreadableFolderAnswersItsRefusal) {
  fs::create_directory(root / "locked");
  ::chmod((root / "locked").c_str(), 0);
  const std::string locked = (root / "locked").string();
  // Permission bits do not hold root back, so only an ordinary user can put the question directly.
  if (::geteuid() != 0) {
    // Asked while the folder is still locked; the rights come back before the assertions, so a
    // failed check cannot leave it unreadable.
    auto a = list({{"path", locked}});
    ::chmod(locked.c_str(), 0700);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().text.find("没有读取该文件夹的权限"), std::string::npos) << a.error().text;
    return;
  }
  // Root reads every folder: the listing is asked in a child that gave up
  // root for "nobody", as a user without the right would ask it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // A test failure recorded in the child would be lost with it, so the result travels as the
    // exit status. _exit() also skips the destructors, which would otherwise tear down the fixture
    // while the parent still uses it.
    auto page = km::platform::list_folder({.folder = locked});
    ::_exit(!page && page.error().text.find("没有读取该文件夹的权限") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(locked.c_str(), 0700);
  // The exit status means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop root; 1: wrong answer";
}

TEST_F(Listing, ANameThatIsNotUtf8IsShownReadablyButCannotBeChosen) {
  // The bytes FF and FE never occur in UTF-8, so this name is invalid wherever they stand.
  const std::string raw = std::string("bad\xff\xfe") + "name.pdf";
  std::ofstream(root / raw) << "x";
  auto a = list({{"path", root.string()}, {"includeFiles", true}, {"prefix", "bad"}});
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_EQ((*a)["entries"].size(), 1u);
  const auto& e = (*a)["entries"][0];
  // Each of the two bad bytes becomes one replacement character, EF BF BD in UTF-8.
  EXPECT_EQ(e["name"], "bad\xEF\xBF\xBD\xEF\xBF\xBDname.pdf");
  // The shown name is not the file's real name and JSON text cannot carry the raw bytes, so there
  // is no path to give.
  EXPECT_TRUE(e["path"].is_null());
  EXPECT_EQ(e["choosable"], false);
  EXPECT_NE(e["refusal"].get<std::string>().find("UTF-8"), std::string::npos);
  // The answer itself is valid JSON text (a non-UTF-8 byte would make it unwritable).
  EXPECT_NO_THROW((void)km::dump_compact(*a));
}

// The same home folder is listed twice, and only the second request asks for the rules. Then both
// home itself and its Desktop are refused, while Cases stays open.
TEST_F(Listing, TheCaseFolderRulesMarkRefusedFoldersOnlyWhenAsked) {
  fs::create_directories(home / "Desktop");
  fs::create_directories(home / "Cases" / "Zhang");
  auto plain = list({{"path", home.string()}});
  ASSERT_TRUE(plain);
  for (const auto& e : (*plain)["entries"]) EXPECT_EQ(e["choosable"], true) << e["name"];
  auto ruled = list({{"path", home.string()}, {"caseFolderRules", true}});
  ASSERT_TRUE(ruled);
  // This field speaks of the listed folder itself; the entries each have a `refusal` of their own.
  EXPECT_EQ((*ruled)["folderRefusal"], km::db::kForbiddenProjectFolderText);
  std::map<std::string, Json> by_name;
  for (const auto& e : (*ruled)["entries"]) by_name[e["name"].get<std::string>()] = e;
  EXPECT_EQ(by_name["Desktop"]["choosable"], false);
  EXPECT_EQ(by_name["Desktop"]["refusal"], km::db::kForbiddenProjectFolderText);
  EXPECT_EQ(by_name["Cases"]["choosable"], true);
  auto inside = list({{"path", (home / "Cases").string()}, {"caseFolderRules", true}});
  ASSERT_TRUE(inside);
  // A folder that the rules allow has null here, not an empty text.
  EXPECT_TRUE((*inside)["folderRefusal"].is_null());
}

TEST_F(Listing, AFolderOfTwentyThousandEntriesComesInPagesQuickly) {
  const fs::path big = tmp.path() / "big";
  fs::create_directory(big);
  for (int i = 0; i < 20000; ++i) {
    char name[32];
    // The zeros in front make the order by name equal the order by number, so the entry at
    // position n is file n.
    std::snprintf(name, sizeof name, "f%05d.pdf", i);
    std::ofstream(big / name);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto first = list({{"path", big.string()}, {"includeFiles", true}, {"limit", 200}});
  // The time is recorded and printed but not checked, so a slow machine does not fail the test.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(first);
  // Counts the whole folder, not just the 200 entries of this page.
  EXPECT_EQ((*first)["total"], 20000);
  EXPECT_EQ((*first)["entries"].size(), 200u);
  EXPECT_EQ((*first)["entries"][0]["name"], "f00000.pdf");
  RecordProperty("first_page_ms", std::to_string(ms));
  std::printf("first page of 20000 entries: %lld ms\n", static_cast<long long>(ms));
  auto last = list({{"path", big.string()}, {"includeFiles", true}, {"offset", 19900}, {"limit", 5000}});
  ASSERT_TRUE(last);
  // From 19900 only 100 of the 20000 entries are left, whatever the limit; the last, at index 99,
  // is number 19999.
  EXPECT_EQ((*last)["entries"].size(), 100u);
  EXPECT_EQ((*last)["entries"][99]["name"], "f19999.pdf");
  auto beyond = list({{"path", big.string()}, {"includeFiles", true}, {"offset", 30000}});
  ASSERT_TRUE(beyond);
  // An offset past the end is an empty page and not an error.
  EXPECT_EQ((*beyond)["entries"].size(), 0u);
  auto capped = list({{"path", big.string()}, {"includeFiles", true}, {"limit", 100000}});
  ASSERT_TRUE(capped);
  // A larger limit is cut to 1000 entries without a refusal.
  EXPECT_EQ((*capped)["entries"].size(), 1000u);
}

}  // namespace

// "New folder" of the in-page panels: one name made inside the listed folder,
// everything else refused with a text and nothing made.
TEST_F(Listing, NewFolderMakesOneNamedFolderAndRefusesEveryOtherName) {
  const std::string p = root.string();
  // A new folder's mode depends on the umask: 0777 without the bits of 022 is the 0755 checked
  // below. Fixing it makes the test independent of the caller's setting, and it is restored at
  // once because it applies to the whole process.
  const mode_t old_mask = ::umask(022);
  // The spaces at both ends are dropped and the one in the middle is kept, as `want` shows.
  auto made = call_with("make_host_folder", {{"path", p}, {"name", "  张三诉李四 买卖合同纠纷 "}});
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().text;
  const fs::path want = root / "张三诉李四 买卖合同纠纷";
  EXPECT_EQ((*made)["path"], want.string());
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type and keeps the permission bits, the setuid, setgid and sticky bits
  // included.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the user's own folder, as a file manager makes it";
  // The listing shows it at once.
  EXPECT_EQ(names(list({{"path", p}})), (std::vector<std::string>{"alpha", "Beta", "张三诉李四 买卖合同纠纷"}));

  struct Case {
    const char* what;
    Json args;
    const char* text;
  };
  // The lengths here and below are spelled out so that the NUL stays in the string: three
  // characters for the name, two added to the path.
  const std::string nul_name = std::string("a\0b", 3);
  const std::string nul_path = p + std::string("\0x", 2);
  const std::string bad_parent = (tmp.path() / "bad\xff\xfe").string();
  fs::create_directory(bad_parent);
  // Names are trimmed before they are judged: " .. " is refused as two dots, and spaces around the
  // wide space U+3000 count as an empty name.
  const Case refused[] = {
      {"existing folder", {{"path", p}, {"name", "alpha"}}, "已有同名的文件或文件夹"},
      {"existing file", {{"path", p}, {"name", "b.pdf"}}, "已有同名的文件或文件夹"},
      {"slash", {{"path", p}, {"name", "x/y"}}, "不能包含「/」"},
      {"climbing slash", {{"path", p}, {"name", "../escape"}}, "不能包含「/」"},
      {"dot", {{"path", p}, {"name", "."}}, "「.」或「..」"},
      {"dot dot", {{"path", p}, {"name", " .. "}}, "「.」或「..」"},
      {"empty", {{"path", p}, {"name", " \u3000 "}}, "请输入新文件夹的名称"},
      {"NUL in the name", {{"path", p}, {"name", nul_name}}, "空字符"},
      {"NUL in the path", {{"path", nul_path}, {"name", "x"}}, "空字符"},
      {"relative path", {{"path", "tree"}, {"name", "x"}}, "不是绝对路径"},
      {"missing parent", {{"path", p + "/gone"}, {"name", "x"}}, "文件夹不存在"},
      {"parent is a file", {{"path", p + "/b.pdf"}, {"name", "x"}}, "不是文件夹"},
      {"non-UTF-8 parent", {{"path", bad_parent}, {"name", "x"}}, "UTF-8"},
  };
  for (const auto& c : refused) {
    auto a = call_with("make_host_folder", c.args);
    ASSERT_FALSE(a) << c.what;
    EXPECT_NE(a.error().text.find(c.text), std::string::npos) << c.what << ": " << a.error().text;
  }
  // If the path with the NUL were cut there, it would name the tree itself and "x" would appear in
  // it; the slash in "x/y" could leave the same trace.
  EXPECT_FALSE(fs::exists(root / "x"));
  // "../escape" taken from the tree would land here, one level up.
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
  EXPECT_FALSE(fs::exists(fs::path(bad_parent) / "x"));
  // The full list also catches names not looked for above, such as the "a" that a name cut at its
  // NUL would make.
  EXPECT_EQ(names(list({{"path", p}})), (std::vector<std::string>{"alpha", "Beta", "张三诉李四 买卖合同纠纷"}))
      << "no refused name left a folder behind";
}

TEST_F(Listing, NewFolderInAFolderTheUserCannotWriteIsRefused) {
  fs::create_directory(root / "readonly");
  ::chmod((root / "readonly").c_str(), 0555);
  const std::string ro = (root / "readonly").string();
  // Shared by both branches. It returns a bool and asserts nothing, so the child can turn it into
  // an exit status.
  const auto refused = [&] {
    auto made = km::platform::make_folder(ro, "案卷");
    return !made && made.error().text.find("没有写入该文件夹的权限") != std::string::npos;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(refused());
  } else {
    // Root writes everywhere: the child gives up root as a plain user would
    // ask, and the folders down to the read-only one (the test world's
    // private temporary folders among them) are opened to it for reading.
    for (fs::path p = root;; p = p.parent_path()) {
      struct stat st {};
      // 0005 is read and enter for everyone else. Only folders lacking one of the two are changed,
      // and their other bits are kept.
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0005) != 0005) ::chmod(p.c_str(), (st.st_mode & 07777) | 0005);
      // Tested after the change, so the top folder is covered too. The parent of "/" is "/" again,
      // so without this the loop would not end.
      if (p == p.root_path()) break;
    }
    // The folders had to be opened before this point, since the child loses the right to change
    // them when it gives up root.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(refused() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop root; 1: wrong answer";
  }
  ::chmod(ro.c_str(), 0700);
  // The refusal must also leave nothing behind, whichever branch ran.
  EXPECT_FALSE(fs::exists(root / "readonly" / "案卷"));
}
