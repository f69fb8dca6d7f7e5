// Whose folder a mirror may be: a case's mirror is an empty folder or one its
// own mirror made, never another case's project, filing or mirror folder nor
// any folder already holding work; a release deletes only the copies and
// keeps a folder that is someone's; a sync back stopped midway and run
// again places no second conflict copy and leaves no temporary behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "db/folders/mirror_status.h"
#include "db/folders/offline_mirror.h"
#include "test_support/case_fixture.h"
#include "test_support/vault_fixture.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using km::db::test::read_file;
using km::db::test::write_file;

std::string err_of(const auto& r) { return r ? std::string("<ok>") : r.error().text; }

// Names of the regular files below `root`, relative, sorted.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Two cases: 甲 (c1) and 乙 (c2), each with a project folder holding files;
// 乙 has a filing folder and a mirror of its own.
struct TwoCases : cases_test::CaseDb {
  fs::path base = fs::canonical(dir.path());
  fs::path p1 = base / "甲项目";
  fs::path p2 = base / "乙项目";
  fs::path filing2 = base / "乙归档";
  fs::path mirror2 = base / "乙镜像";

  TwoCases() {
    write_file(p1 / "甲证据.pdf", "jia");
    write_file(p2 / "乙证据.pdf", "yi evidence");
    write_file(p2 / "卷宗/笔录.docx", "yi record");
    fs::create_directories(filing2);
    exec("INSERT INTO cases (id, name) VALUES ('c1', '甲'), ('c2', '乙')");
    set("c1", "source_dir", p1.string());
    set("c2", "source_dir", p2.string());
    set("c2", "filing_dir", filing2.string());
    EXPECT_TRUE(create_offline_mirror(db_path, vault, "c2", mirror2.string()));
  }
  void set(std::string_view id, std::string_view column, const std::optional<std::string>& value) {
    auto c = open();
    auto st = c.prepare("UPDATE cases SET " + std::string(column) + " = ?1 WHERE id = ?2");
    ASSERT_TRUE(st);
    st->bind(1, value);
    st->bind(2, id);
    ASSERT_TRUE(st->run());
  }
  Result<MirrorSyncResult> take(const fs::path& folder) { return create_offline_mirror(db_path, vault, "c1", folder.string()); }
  Result<CaseSummary> release() { return release_offline_mirror(db_path, vault, "c1"); }
};

TEST(MirrorOwnership, AnotherCasesFolderOrAFolderWithWorkIsRefused) {
  TwoCases t;
  const std::vector<std::string> p2_files = files_below(t.p2);
  const std::string clash = "本机离线镜像目录不能与{}相同或互相嵌套，请选择专属的空文件夹。";
  auto clash_text = [&](std::string_view who) {
    std::string s = clash;
    return s.replace(s.find("{}"), 2, who);
  };
  const fs::path unrelated = t.base / "别的资料";
  write_file(unrelated / "私人.txt", "private");
  const fs::path t_nonempty = unrelated;

  struct Row {
    fs::path folder;
    std::string expected;
  };
  const Row rows[] = {
      {t.p2, clash_text("案件「乙」的项目文件夹")},
      {t.p2 / "卷宗", clash_text("案件「乙」的项目文件夹")},
      {t.filing2, clash_text("案件「乙」的归档文件夹")},
      {t.mirror2, clash_text("案件「乙」的本机离线镜像目录")},
      {t.mirror2 / "子", clash_text("案件「乙」的本机离线镜像目录")},
      {t_nonempty, "本机离线镜像目录须为空文件夹或本案此前建立的离线镜像，所选文件夹中已有其他内容：" + t_nonempty.string()},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(err_of(t.take(r.folder)), r.expected) << r.folder;
  }
  t.set("c1", "filing_dir", (t.base / "甲归档").string());
  EXPECT_EQ(err_of(t.take(t.base / "甲归档" / "镜像")), clash_text("本案的归档文件夹"));

  EXPECT_EQ(files_below(t.p2), p2_files);
  EXPECT_EQ(read_file(unrelated / "私人.txt"), "private");
  EXPECT_EQ(t.scalar("SELECT COALESCE(local_mirror_dir, '<none>') FROM cases WHERE id = 'c1'"), "<none>");

  // An empty folder (desktop litter aside) is taken; so is a folder this
  // case's own mirror made earlier, while a baseline of 乙's is refused.
  const fs::path fresh = t.base / "甲镜像";
  write_file(fresh / ".DS_Store", "litter");
  auto r = t.take(fresh);
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(read_file(fresh / "甲证据.pdf"), "jia");
  EXPECT_EQ(read_mirror_baseline_owner(fresh), "c1");
  ASSERT_TRUE(t.take(t.base / "甲镜像2"));
  r = t.take(fresh);
  EXPECT_TRUE(r) << err_of(r);

  const fs::path copied_yi = t.base / "乙旧镜像";
  fs::create_directories(copied_yi);
  fs::copy_file(t.mirror2 / kMirrorBaselineName, copied_yi / kMirrorBaselineName);
  EXPECT_TRUE(err_of(t.take(copied_yi)).starts_with("本机离线镜像目录须为空文件夹")) << err_of(t.take(copied_yi));
}

// Data bound before these rules (甲's mirror is 乙's project folder and its
// baseline lists every file, as after a sync back): a refresh is refused and
// a release only unbinds; 乙's folder keeps every file.
TEST(MirrorOwnership, ReleaseNeverDeletesAnotherCasesFolder) {
  TwoCases t;
  t.set("c1", "local_mirror_dir", t.p2.string());
  FileMap all;
  std::uint64_t cloud = 0;
  walk_case_files(t.p2, t.p2, all, cloud);
  write_mirror_baseline(t.p2, all);
  const std::vector<std::string> p2_files = files_below(t.p2);
  EXPECT_TRUE(err_of(create_offline_mirror(t.db_path, t.vault, "c1", std::nullopt))
                  .starts_with("本机离线镜像目录不能与案件「乙」的项目文件夹相同或互相嵌套"));

  auto r = t.release();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_FALSE(r->local_mirror_dir.has_value());
  EXPECT_EQ(read_file(t.p2 / "乙证据.pdf"), "yi evidence");
  EXPECT_EQ(read_file(t.p2 / "卷宗/笔录.docx"), "yi record");

  // 甲 bound to 乙's mirror folder: 乙's mirror stays too.
  t.set("c1", "local_mirror_dir", t.mirror2.string());
  ASSERT_TRUE(t.release());
  EXPECT_EQ(read_file(t.mirror2 / "乙证据.pdf"), "yi evidence");

  // A folder whose baseline names 乙, bound to 甲 by hand: kept, unbound.
  const fs::path foreign = t.base / "外来";
  write_file(foreign / "a.pdf", "a");
  FileMap one;
  walk_case_files(foreign, foreign, one, cloud);
  write_mirror_baseline(foreign, one, "c2");
  t.set("c1", "local_mirror_dir", foreign.string());
  ASSERT_TRUE(t.release());
  EXPECT_EQ(read_file(foreign / "a.pdf"), "a");
  EXPECT_EQ(files_below(t.p2), p2_files);
}

// A release deletes the copies and the folders they leave empty; a folder
// that still holds something else (here a link the lawyer put there) stays
// under its name with that entry, and the binding is cleared.
TEST(MirrorOwnership, ReleaseDeletesOnlyTheCopies) {
  TwoCases t;
  const fs::path m = t.base / "甲镜像";
  ASSERT_TRUE(t.take(m));
  write_file(t.p1 / "子/深.pdf", "deep");
  ASSERT_TRUE(create_offline_mirror(t.db_path, t.vault, "c1", std::nullopt));
  ASSERT_EQ(::symlink((t.p2 / "乙证据.pdf").c_str(), (m / "子/链接.pdf").c_str()), 0);
  auto r = t.release();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_FALSE(r->local_mirror_dir.has_value());
  EXPECT_FALSE(fs::exists(m / "甲证据.pdf"));
  EXPECT_FALSE(fs::exists(m / "子/深.pdf"));
  EXPECT_FALSE(fs::exists(m / kMirrorBaselineName));
  EXPECT_TRUE(fs::is_symlink(m / "子/链接.pdf"));
  EXPECT_EQ(read_file(t.p2 / "乙证据.pdf"), "yi evidence");
  EXPECT_EQ(read_file(t.p1 / "子/深.pdf"), "deep");
}

// A sync back stopped after it placed its conflict copies but before it
// wrote the baseline (a kill), then run again: no second copy of the same
// content, in either folder; the temporaries of a stopped copy are removed
// once stale, a fresh one (a copy still under way) is left alone.
TEST(MirrorOwnership, SyncBackRunAgainMakesNoSecondConflictCopy) {
  TwoCases t;
  const fs::path m = t.base / "甲镜像";
  write_file(t.p1 / "x.pdf", "project x");
  write_file(t.p1 / "y.pdf", "project y");
  ASSERT_TRUE(t.take(m));
  write_file(m / "x.pdf", "mirror edit of x");
  write_file(m / "y.pdf", "mirror edit of y");
  write_file(t.p1 / "x.pdf", "colleague edit of x");
  write_file(t.p1 / "y.pdf", "colleague edit of y");
  const std::string before = read_file(m / kMirrorBaselineName);

  auto r = sync_offline_mirror(t.db_path, t.vault, "c1");
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(r->conflict_renamed, 2u);
  write_file(m / kMirrorBaselineName, before);  // as if killed before the baseline
  write_file(t.p1 / ".x.pdf.km-copy-0123456789ab", "half");
  write_file(m / "子/.y.pdf.km-copy-abcdef012345", "half");

  set_stale_copy_age(0);
  r = sync_offline_mirror(t.db_path, t.vault, "c1");
  set_stale_copy_age(-1);
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(r->conflict_renamed, 0u);
  EXPECT_EQ(files_below(t.p1), (std::vector<std::string>{"x.pdf", "x_外出新增.pdf",
                                                         "y.pdf", "y_外出新增.pdf", "甲证据.pdf"}));
  EXPECT_EQ(read_file(t.p1 / "x_外出新增.pdf"), "mirror edit of x");
  EXPECT_EQ(files_below(m), (std::vector<std::string>{std::string(kMirrorBaselineName), "x.pdf", "x_外出新增.pdf",
                                                      "y.pdf", "y_外出新增.pdf", "甲证据.pdf"}));
  EXPECT_EQ(r->status.unsynced_local_files, 0u);

  // With the default age a fresh temporary stays.
  write_file(t.p1 / ".z.pdf.km-copy-fedcba987654", "under way");
  ASSERT_TRUE(sync_offline_mirror(t.db_path, t.vault, "c1"));
  EXPECT_TRUE(fs::exists(t.p1 / ".z.pdf.km-copy-fedcba987654"));
}

}  // namespace
}  // namespace km::db
