// Placing dropped files and folders into a project folder in a temporary
// tree: the numbered names of a clash, same content counted instead of
// copied, entries that are not regular files never opened or replaced, the
// failure texts, and dropped folders walked without following links or
// entering the copy being made.
#include "db/import/placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;
using km::test::files_under;
using km::test::write_file;


TEST(Placement, ClashesTakeTheFirstFreeNumberAndSameContentIsCounted) {
  struct Case {
    const char* what;
    const char* dropped;                         // name of the dropped file, content "new"
    std::map<std::string, std::string> present;  // the target folder before
    const char* placed;                          // the name the copy gets; "" when deduplicated
  } cases[] = {
      {"free name", "报告.pdf", {}, "报告.pdf"},
      {"same content under the name", "报告.pdf", {{"报告.pdf", "new"}}, ""},
      {"other content", "报告.pdf", {{"报告.pdf", "old"}}, "报告_2.pdf"},
      {"_2 taken by other content too", "报告.pdf", {{"报告.pdf", "old"}, {"报告_2.pdf", "older"}}, "报告_3.pdf"},
      {"same content under _2", "报告.pdf", {{"报告.pdf", "old"}, {"报告_2.pdf", "new"}}, ""},
      {"same size, other bytes", "a.txt", {{"a.txt", "wen"}}, "a_2.txt"},
      {"no extension", "README", {{"README", "old"}}, "README_2"},
      {"trailing dot has no extension", "x.", {{"x.", "old"}}, "x_2"},
      {"last extension only", "a.tar.gz", {{"a.tar.gz", "old"}}, "a.tar_2.gz"},
  };
  for (const auto& c : cases) {
    km::test::TempDir t;
    const fs::path source = t.path() / "drop" / c.dropped;
    write_file(source, "new");
    const fs::path target = t.path() / "project";
    for (const auto& [name, content] : c.present) write_file(target / name, content);

    PlacementCounters n;
    auto r = copy_file_into_project_folder(source, target, n);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text;
    auto expected = c.present;
    if (*c.placed != '\0') expected[c.placed] = "new";
    EXPECT_EQ(files_under(target), expected) << c.what;  // nothing replaced, no temporary left
    EXPECT_EQ(n.copied, *c.placed != '\0' ? 1u : 0u) << c.what;
    EXPECT_EQ(n.deduplicated, *c.placed == '\0' ? 1u : 0u) << c.what;
    EXPECT_EQ(read_file(source), "new") << c.what;  // the dropped file stays
  }
}

TEST(Placement, EntriesThatAreNotRegularFilesCountAsOtherContent) {
  // A pipe would block a reader for ever; a link to the same content is
  // still not a file of the project folder. None is opened or replaced.
  struct Case {
    const char* what;
    void (*make)(const fs::path& at, const fs::path& same);
  } cases[] = {
      {"pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at); }},
      {"link to the same content", [](const fs::path& at, const fs::path& same) { fs::create_symlink(same, at); }},
      {"dangling link", [](const fs::path& at, const fs::path&) { fs::create_symlink(at.string() + ".gone", at); }},
  };
  for (const auto& c : cases) {
    km::test::TempDir t;
    write_file(t.path() / "drop/证据.pdf", "new");
    write_file(t.path() / "elsewhere/same.pdf", "new");
    const fs::path target = t.path() / "project";
    fs::create_directories(target);
    c.make(target / "证据.pdf", t.path() / "elsewhere/same.pdf");

    PlacementCounters n;
    auto r = copy_file_into_project_folder(t.path() / "drop/证据.pdf", target, n);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text;
    EXPECT_EQ(read_file(target / "证据_2.pdf"), "new") << c.what;
    EXPECT_EQ(n.copied, 1u) << c.what;
    EXPECT_EQ(n.deduplicated, 0u) << c.what;
    EXPECT_FALSE(fs::exists(target / "证据.pdf.gone")) << c.what;  // nothing written through a link
  }
}

TEST(Placement, NineHundredNinetyNineTakenNamesFailWithoutTryingMore) {
  km::test::TempDir t;
  write_file(t.path() / "drop/x.txt", "new");
  const fs::path target = t.path() / "project";
  write_file(target / "x.txt", "0");
  for (int n = 2; n <= kMaxPlacementSuffix; ++n) write_file(target / ("x_" + std::to_string(n) + ".txt"), "0");

  PlacementCounters n;
  auto r = copy_file_into_project_folder(t.path() / "drop/x.txt", target, n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "项目文件夹中同名文件过多，无法保存 x.txt");
  EXPECT_FALSE(fs::exists(target / "x_1000.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 999);
  EXPECT_EQ(n.copied + n.deduplicated, 0u);
}

TEST(Placement, HiddenNamesAreLeftAloneAndFailuresCountNothing) {
  km::test::TempDir t;
  PlacementCounters n;

  // A dot name is skipped before anything is made.
  write_file(t.path() / "drop/.DS_Store", "x");
  ASSERT_TRUE(copy_file_into_project_folder(t.path() / "drop/.DS_Store", t.path() / "project", n));
  EXPECT_FALSE(fs::exists(t.path() / "project"));

  write_file(t.path() / "blocker", "");
  const fs::path blocked = t.path() / "blocker/project";
  auto r = copy_file_into_project_folder(t.path() / "drop/.DS_Store", blocked, n);
  EXPECT_TRUE(r);  // still skipped first
  write_file(t.path() / "drop/a.pdf", "a");
  r = copy_file_into_project_folder(t.path() / "drop/a.pdf", blocked, n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "创建目标目录失败 " + blocked.string() + ": Not a directory");

  // A source that is not a regular file is refused by the copy, without
  // being opened, under the name that was tried.
  ASSERT_EQ(::mkfifo((t.path() / "drop/pipe.pdf").c_str(), 0644), 0);
  write_file(t.path() / "project/pipe.pdf", "other");
  r = copy_file_into_project_folder(t.path() / "drop/pipe.pdf", t.path() / "project", n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "复制文件到项目文件夹失败 (pipe_2.pdf): 不是常规文件");
  EXPECT_EQ(files_under(t.path() / "project"), (std::map<std::string, std::string>{{"pipe.pdf", "other"}}));
  EXPECT_EQ(n.copied + n.deduplicated, 0u);
}

TEST(PlacementFolder, CopiesTheTreeSkippingHiddenMacFoldersLinksAndPipes) {
  km::test::TempDir t;
  const fs::path drop = t.path() / "卷宗";
  write_file(drop / "a.pdf", "a");
  write_file(drop / "证据/b.pdf", "b");
  write_file(drop / "证据/深/c.pdf", "c");
  write_file(drop / ".hidden.pdf", "h");
  write_file(drop / ".git/config", "g");
  write_file(drop / "__MACOSX/._a.pdf", "m");
  write_file(t.path() / "outside/o.pdf", "o");
  fs::create_symlink("/", drop / "root");
  fs::create_symlink(t.path() / "outside", drop / "outside");
  fs::create_symlink(drop, drop / "证据/loop");
  fs::create_symlink(t.path() / "outside/o.pdf", drop / "linked.pdf");
  ASSERT_EQ(::mkfifo((drop / "pipe.pdf").c_str(), 0644), 0);
  // Merged into an existing folder of the same name: same content counted,
  // other content numbered.
  const fs::path target = t.path() / "project/卷宗";
  write_file(target / "a.pdf", "a");
  write_file(target / "证据/b.pdf", "old");

  PlacementCounters n;
  auto r = copy_dropped_dir_into_project_folder(drop, target, n);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(files_under(target), (std::map<std::string, std::string>{{"a.pdf", "a"},
                                                                      {"linked.pdf", "o"},
                                                                      {"证据/b.pdf", "old"},
                                                                      {"证据/b_2.pdf", "b"},
                                                                      {"证据/深/c.pdf", "c"}}));
  EXPECT_EQ(n.copied, 3u);
  EXPECT_EQ(n.deduplicated, 1u);
  for (const char* link : {"root", "outside", "证据/loop", "pipe.pdf"}) EXPECT_FALSE(fs::exists(target / link)) << link;
}

TEST(PlacementFolder, ADroppedParentOfTheTargetCopiesEachFileOnce) {
  // The lawyer drops the folder that holds the project folder: the copy goes
  // into the project folder, which the walk never enters, so it ends and
  // nothing already in the project folder is copied again.
  km::test::TempDir t;
  const fs::path parent = t.path() / "案件";
  const fs::path project = parent / "项目";
  write_file(parent / "起诉状.pdf", "1");
  write_file(parent / "证据/合同.pdf", "2");
  write_file(project / "已有.pdf", "3");

  const fs::path target = project / "案件";
  PlacementCounters n;
  auto r = copy_dropped_dir_into_project_folder(parent, target, n);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(files_under(project), (std::map<std::string, std::string>{
                                      {"已有.pdf", "3"}, {"案件/起诉状.pdf", "1"}, {"案件/证据/合同.pdf", "2"}}));
  EXPECT_EQ(n.copied, 2u);

  // A folder copied into itself: its own copy, made meanwhile, is skipped.
  PlacementCounters again;
  r = copy_dropped_dir_into_project_folder(project, project / "项目", again);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(again.copied, 3u);
  EXPECT_EQ(files_under(project / "项目"), (std::map<std::string, std::string>{
                                             {"已有.pdf", "3"}, {"案件/起诉状.pdf", "1"}, {"案件/证据/合同.pdf", "2"}}));
}

TEST(PlacementFolder, AParentTwoLevelsUpPlacesEveryFileBesideTheProjectFolder) {
  // The folders between the dropped one and the project folder are walked;
  // only the project folder (and the copy inside it) are not.
  km::test::TempDir t;
  const fs::path drop = t.path() / "全部";
  const fs::path project = drop / "一审" / "项目";
  write_file(drop / "top.pdf", "1");
  write_file(drop / "一审/other.pdf", "2");
  write_file(drop / "一审/更深/deep.pdf", "3");
  write_file(project / "已有.pdf", "4");
  PlacementCounters n;
  auto r = copy_dropped_dir_into_project_folder(drop, project / "全部", n);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(n.copied, 3u);
  EXPECT_EQ(files_under(project / "全部"), (std::map<std::string, std::string>{
                                             {"top.pdf", "1"}, {"一审/other.pdf", "2"}, {"一审/更深/deep.pdf", "3"}}));
}

TEST(PlacementFolder, FailuresEndTheDropAndKeepWhatWasPlaced) {
  km::test::TempDir t;
  write_file(t.path() / "blocker", "");
  write_file(t.path() / "drop/a.pdf", "a");
  PlacementCounters n;

  const fs::path blocked = t.path() / "blocker/sub";
  auto r = copy_dropped_dir_into_project_folder(t.path() / "drop", blocked, n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "创建子目录失败 " + blocked.string() + ": Not a directory");

  const fs::path missing = t.path() / "gone";
  r = copy_dropped_dir_into_project_folder(missing, t.path() / "project/gone", n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "读取拖入目录失败 " + missing.string() + ": No such file or directory");

  // A nested folder whose place in the target is taken by a file: the file
  // placed before it stays placed and counted.
  write_file(t.path() / "drop/sub/b.pdf", "b");
  write_file(t.path() / "project/drop/sub", "a file");
  r = copy_dropped_dir_into_project_folder(t.path() / "drop", t.path() / "project/drop", n);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("创建子目录失败 " + (t.path() / "project/drop/sub").string() + ": "))
      << r.error().text;
  EXPECT_EQ(read_file(t.path() / "project/drop/sub"), "a file");
  EXPECT_EQ(n.copied, fs::exists(t.path() / "project/drop/a.pdf") ? 1u : 0u);
}

}  // namespace
}  // namespace km::db
