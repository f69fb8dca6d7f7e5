// The offline mirror's life cycle and the relocation of a project folder on
// a temporary case database and real folders: counters, conflict names,
// baseline contents, raw-file rebases, refusals, and that nothing the lawyer
// made is ever lost (files appearing between a check and a placement, taken
// conflict names, exported documents and hidden files at release, a project
// folder inside the mirror, pipes in either folder).
#include "db/folders/offline_mirror.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "db/folders/mirror_status.h"
#include "test_support/case_fixture.h"
#include "test_support/vault_fixture.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using km::db::test::read_file;
using km::db::test::write_file;

// Removes the placement hook when a test ends.
struct HookGuard {
  ~HookGuard() { set_mirror_placement_hook(nullptr); }
};

void set_mtime(const fs::path& p, std::int64_t seconds) {
  const struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

std::string err_of(const auto& r) { return r ? std::string("<ok>") : r.error().text; }

// A case "c1" with a project folder and a mirror folder outside the vault.
struct MirrorCase : cases_test::CaseDb {
  fs::path project = fs::canonical(dir.path()) / "项目";
  fs::path mirror = fs::canonical(dir.path()) / "镜像";

  MirrorCase() {
    fs::create_directories(project);
    exec("INSERT INTO cases (id, name) VALUES ('c1', '买卖合同')");
    set("source_dir", project.string());
  }
  void set(std::string_view column, const std::optional<std::string>& value) {
    auto c = open();
    auto st = c.prepare("UPDATE cases SET " + std::string(column) + " = ?1 WHERE id = 'c1'");
    ASSERT_TRUE(st);
    st->bind(1, value);
    ASSERT_TRUE(st->run());
  }
  void add_raw(std::string_view id, const std::string& path) {
    auto c = open();
    ASSERT_TRUE(c.execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) "
                          "VALUES (?1, 'c1', 'f', ?2, '')",
                          std::string(id), path));
  }
  Result<MirrorSyncResult> take() { return create_offline_mirror(db_path, vault, "c1", mirror.string()); }
  Result<MirrorSyncResult> refresh() { return create_offline_mirror(db_path, vault, "c1", std::nullopt); }
  Result<MirrorSyncResult> sync() { return sync_offline_mirror(db_path, vault, "c1"); }
  Result<CaseSummary> release() { return release_offline_mirror(db_path, vault, "c1"); }
  FileMap baseline() const { return read_mirror_baseline(mirror); }
};

TEST(OfflineMirror, FirstRunRefreshAndLocalEdits) {
  MirrorCase c;
  write_file(c.project / "证据/合同.pdf", "contract");
  write_file(c.project / "起诉状.docx", "claim");
  write_file(c.project / ".hidden", "never copied");
  write_file(c.project / "work/w.txt", "never copied");
  write_file(c.project / ".报告.pdf.icloud", "stub");
  ASSERT_EQ(::mkfifo((c.project / "pipe.pdf").c_str(), 0644), 0);

  auto r = c.take();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(r->copied_files, 2u);
  EXPECT_EQ(r->pulled_from_source, 2u);
  EXPECT_EQ(r->unchanged_files, 0u);
  EXPECT_EQ(r->skipped_cloud_only, 1u);
  EXPECT_EQ(r->copied_bytes, 13u);
  EXPECT_EQ(r->case_summary.local_mirror_dir, c.mirror.string());
  EXPECT_TRUE(r->case_summary.mirror_synced_at.has_value());
  EXPECT_EQ(r->status.unsynced_local_files, 0u);
  EXPECT_EQ(read_file(c.mirror / "证据/合同.pdf"), "contract");
  EXPECT_FALSE(fs::exists(c.mirror / ".hidden"));
  EXPECT_EQ(c.baseline().size(), 2u);
  EXPECT_EQ(fs::last_write_time(c.mirror / "起诉状.docx"), fs::last_write_time(c.project / "起诉状.docx"));

  // Nothing changed: all unchanged. Then a project change over an untouched
  // copy, a local edit (moved aside), a local edit equal to the project's,
  // and a mirror-only file.
  r = c.refresh();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(r->copied_files, 0u);
  EXPECT_EQ(r->unchanged_files, 2u);

  write_file(c.project / "起诉状.docx", "claim v2");
  set_mtime(c.project / "起诉状.docx", 2000000000);
  write_file(c.mirror / "证据/合同.pdf", "lawyer's edit");
  write_file(c.mirror / "本机.txt", "only here");
  r = c.refresh();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(r->copied_files, 2u);
  EXPECT_EQ(r->conflict_renamed, 1u);
  EXPECT_EQ(r->unchanged_files, 0u);
  EXPECT_EQ(read_file(c.mirror / "起诉状.docx"), "claim v2");
  EXPECT_EQ(read_file(c.mirror / "证据/合同.pdf"), "contract");
  EXPECT_EQ(read_file(c.mirror / "证据/合同_本机离线保留.pdf"), "lawyer's edit");
  EXPECT_EQ(read_file(c.mirror / "本机.txt"), "only here");
  EXPECT_FALSE(c.baseline().contains("证据/合同_本机离线保留.pdf"));
  EXPECT_FALSE(c.baseline().contains("本机.txt"));
  EXPECT_EQ(r->status.unsynced_local_files, 2u);

  write_file(c.mirror / "起诉状.docx", "claim v2");  // same content, new time
  set_mtime(c.mirror / "起诉状.docx", 1000000000);
  r = c.refresh();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(r->conflict_renamed, 0u);
  EXPECT_EQ(r->unchanged_files, 2u);
}

TEST(OfflineMirror, CreateRefusals) {
  MirrorCase c;
  const std::string inside = (c.project / "镜像").string();
  c.set("source_dir", std::nullopt);
  EXPECT_EQ(err_of(c.take()), "当前案件尚未绑定主项目文件夹，请先选择项目文件夹后再建立本机离线镜像。");
  EXPECT_FALSE(fs::exists(c.mirror));
  c.set("source_dir", "/nonexistent/nas/案件 ");
  EXPECT_EQ(err_of(c.take()), "当前无法访问主项目文件夹（可能 NAS 或外置盘尚未挂载）：/nonexistent/nas/案件");
  c.set("source_dir", c.project.string());
  EXPECT_EQ(err_of(create_offline_mirror(c.db_path, c.vault, "c1", "/media/usb/镜像")),
            "本机离线镜像目录必须位于电脑内置本机磁盘（请勿选择 /Volumes 外置盘或网络共享盘）。");
  EXPECT_EQ(err_of(create_offline_mirror(c.db_path, c.vault, "c1", inside)),
            "本机离线镜像目录不能与原项目文件夹相同或互相嵌套。");
  EXPECT_TRUE(fs::is_directory(inside));  // made before the check, as chosen
  EXPECT_EQ(err_of(create_offline_mirror(c.db_path, c.vault, "nope", std::nullopt)),
            "查询案件失败: Query returned no rows");
}

// The local version is moved aside without replacing anything: a name that
// appears after the free-name test is skipped, and with every name taken
// (the last resort too) the run stops before the copy and writes no baseline.
TEST(OfflineMirror, MovingALocalEditAsideNeverReplaces) {
  MirrorCase c;
  HookGuard guard;
  write_file(c.project / "a.pdf", "project");
  ASSERT_TRUE(c.take());
  write_file(c.mirror / "a.pdf", "local edit");
  set_mirror_placement_hook([&](const fs::path& target) {
    if (target.filename() == "a_本机离线保留.pdf" && !fs::exists(target)) write_file(target, "colleague");
  });
  auto r = c.refresh();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(read_file(c.mirror / "a_本机离线保留.pdf"), "colleague");
  EXPECT_EQ(read_file(c.mirror / "a_本机离线保留_1.pdf"), "local edit");
  set_mirror_placement_hook(nullptr);

  write_file(c.mirror / "a.pdf", "second edit");
  for (int n = 2; n < 1000; ++n) write_file(c.mirror / ("a_本机离线保留_" + std::to_string(n) + ".pdf"), "x");
  write_file(c.mirror / "a.本机离线保留.bak", "last resort");
  const FileMap before = c.baseline();
  r = c.refresh();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("无法保留本机离线修改的文件 " + (c.mirror / "a.pdf").string() + ": "))
      << r.error().text;
  EXPECT_EQ(read_file(c.mirror / "a.pdf"), "second edit");
  EXPECT_EQ(read_file(c.mirror / "a.本机离线保留.bak"), "last resort");
  EXPECT_EQ(c.baseline(), before);
}

TEST(OfflineMirror, SyncBackPushesPullsAndRebases) {
  MirrorCase c;
  write_file(c.project / "证据/合同.pdf", "contract");
  write_file(c.project / "b.txt", "b");
  ASSERT_TRUE(c.take());
  write_file(c.mirror / "外出/笔录.docx", "new offline");          // pushed
  write_file(c.mirror / "证据/合同.pdf", "mirror edit");            // conflict
  write_file(c.project / "证据/合同.pdf", "colleague edit");
  set_mtime(c.project / "证据/合同.pdf", 2000000000);
  fs::remove(c.mirror / "b.txt");                                   // pulled back
  ASSERT_EQ(::mkfifo((c.mirror / "pipe.pdf").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((c.project / "pipe2.pdf").c_str(), 0644), 0);
  c.add_raw("r1", (c.mirror / "外出/笔录.docx").string());
  c.add_raw("r2", c.mirror.string());
  c.add_raw("r3", (c.mirror / "../镜像/外出/笔录.docx").string());

  auto r = c.sync();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(r->pushed_to_source, 2u);
  EXPECT_EQ(r->conflict_renamed, 1u);
  EXPECT_EQ(r->pulled_from_source, 1u);
  EXPECT_EQ(r->copied_files, 3u);
  EXPECT_EQ(r->unchanged_files, 2u);  // 笔录 and the conflict copy; b.txt is pulled
  EXPECT_EQ(r->status.unsynced_local_files, 0u);
  EXPECT_EQ(read_file(c.project / "证据/合同.pdf"), "colleague edit");
  EXPECT_EQ(read_file(c.project / "证据/合同_外出新增.pdf"), "mirror edit");
  EXPECT_EQ(read_file(c.mirror / "证据/合同_外出新增.pdf"), "mirror edit");
  EXPECT_EQ(read_file(c.mirror / "证据/合同.pdf"), "mirror edit");
  EXPECT_EQ(read_file(c.project / "外出/笔录.docx"), "new offline");
  EXPECT_EQ(read_file(c.mirror / "b.txt"), "b");
  EXPECT_EQ(c.scalar("SELECT file_rel_path FROM raw_files WHERE id = 'r1'"), (c.project / "外出/笔录.docx").string());
  EXPECT_EQ(c.scalar("SELECT file_rel_path FROM raw_files WHERE id = 'r2'"), c.mirror.string());
  // A ".." in the stored rest never leads out of the project folder.
  EXPECT_EQ(c.scalar("SELECT file_rel_path FROM raw_files WHERE id = 'r3'"),
            (c.mirror / "../镜像/外出/笔录.docx").string());
}

TEST(OfflineMirror, SyncBackRefusals) {
  MirrorCase c;
  EXPECT_EQ(err_of(c.sync()), "当前案件尚未建立本机离线镜像。");
  c.set("local_mirror_dir", (c.dir.path() / "gone").string());
  EXPECT_EQ(err_of(c.sync()), "本机离线镜像目录不存在：" + (c.dir.path() / "gone").string());
  c.set("source_dir", "/nonexistent/nas");
  EXPECT_EQ(err_of(c.sync()), "主项目文件夹当前仍处于离线未连接状态（请先接入律所网络或挂载 NAS 磁盘）：/nonexistent/nas");
  c.set("source_dir", "  ");
  EXPECT_EQ(err_of(c.sync()), "当前案件尚未绑定主项目文件夹（NAS）。");
  EXPECT_EQ(err_of(sync_offline_mirror(c.db_path, c.vault, "nope")), "查询案件失败: Query returned no rows");
}

// A file a colleague saves in the project folder between the check and the
// copy stays; the mirror's version goes to the conflict name. The mirror's
// own file of the conflict name is never replaced by the mirror-side copy.
TEST(OfflineMirror, SyncBackNeverReplacesWhatAppeared) {
  MirrorCase c;
  HookGuard guard;
  ASSERT_TRUE(c.take());
  write_file(c.mirror / "新.pdf", "mine");
  write_file(c.mirror / "x.pdf", "mirror x");
  write_file(c.mirror / "x_外出新增.pdf", "my own file of that name");
  write_file(c.project / "x.pdf", "project x");
  set_mirror_placement_hook([&](const fs::path& target) {
    if (target == c.project / "新.pdf" && !fs::exists(target)) write_file(target, "colleague");
  });
  auto r = c.sync();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(read_file(c.project / "新.pdf"), "colleague");
  EXPECT_EQ(read_file(c.project / "新_外出新增.pdf"), "mine");
  EXPECT_EQ(read_file(c.mirror / "x_外出新增.pdf"), "my own file of that name");
  EXPECT_EQ(read_file(c.project / "x_外出新增.pdf"), "mirror x");
  EXPECT_EQ(read_file(c.project / "x_外出新增_外出新增.pdf"), "my own file of that name");
  EXPECT_EQ(read_file(c.project / "x.pdf"), "project x");
}

TEST(OfflineMirror, ReleaseDeletesOnlyWhatIsKept) {
  MirrorCase c;
  write_file(c.project / "a.pdf", "a");
  ASSERT_TRUE(c.take());

  // Unsynced work: the count refusal; the folder and binding stay.
  write_file(c.mirror / "新增.pdf", "new");
  auto r = c.release();
  EXPECT_EQ(err_of(r),
            "检测到本机离线镜像中有 1 份外出新增或修改的文件尚未同步回原项目文件夹（NAS）。请先连接原目录点击「回所同步」，以免误删新材料。");
  ASSERT_TRUE(c.sync());

  // Exported court documents and hidden files the walk never sees block it.
  write_file(c.mirror / "隼丘交付/起诉状.docx", "court document");
  write_file(c.mirror / ".notes", "private notes");
  r = c.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("本机离线镜像中有 2 份文件")) << r.error().text;
  EXPECT_EQ(read_file(c.mirror / "隼丘交付/起诉状.docx"), "court document");
  EXPECT_EQ(c.scalar("SELECT local_mirror_dir FROM cases WHERE id = 'c1'"), c.mirror.string());

  // Identical copies in the project folder, junk names and our temporaries
  // do not block: the mirror goes.
  write_file(c.project / "隼丘交付/起诉状.docx", "court document");
  write_file(c.project / ".notes", "private notes");
  write_file(c.mirror / "Thumbs.db", "x");
  write_file(c.mirror / "~$lock.docx", "x");
  write_file(c.mirror / ".a.pdf.km-copy-0123456789ab", "x");
  r = c.release();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_FALSE(fs::exists(c.mirror));
  EXPECT_FALSE(r->local_mirror_dir.has_value());
  EXPECT_FALSE(r->mirror_synced_at.has_value());
  EXPECT_EQ(read_file(c.project / "a.pdf"), "a");
}

TEST(OfflineMirror, ReleaseKeepsFoldersItMustNotDelete) {
  // A project folder moved inside the mirror later: only the binding goes.
  MirrorCase c;
  ASSERT_TRUE(c.take());
  const fs::path inner = c.mirror / "项目2";
  write_file(inner / "证据.pdf", "evidence");
  c.set("source_dir", inner.string());
  FileMap all;
  std::uint64_t cloud = 0;
  walk_case_files(c.mirror, c.mirror, all, cloud);
  write_mirror_baseline(c.mirror, all);
  auto r = c.release();
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(read_file(inner / "证据.pdf"), "evidence");
  EXPECT_FALSE(r->local_mirror_dir.has_value());

  // No baseline file (or a folder of that name): kept, unbound. A missing
  // mirror and no mirror: unbound. An unknown case: the status text.
  const fs::path other = c.dir.path() / "other";
  fs::create_directories(other / ".km_mirror_baseline.json");
  c.set("local_mirror_dir", other.string());
  ASSERT_TRUE(c.release());
  EXPECT_TRUE(fs::exists(other));
  c.set("local_mirror_dir", (c.dir.path() / "gone").string());
  ASSERT_TRUE(c.release());
  ASSERT_TRUE(c.release());
  EXPECT_EQ(err_of(release_offline_mirror(c.db_path, c.vault, "nope")), "案件不存在: Query returned no rows");

  // An empty mirror with only its baseline: deleted.
  fs::remove_all(inner);
  c.set("source_dir", c.project.string());
  ASSERT_TRUE(c.take());
  ASSERT_TRUE(c.release());
  EXPECT_FALSE(fs::exists(c.mirror));
}

// A release asked for while a sync back of the same case is running waits
// for it, so it sees the new baseline instead of half-pushed work (and never
// deletes a file the sync is still placing).
TEST(OfflineMirror, ReleaseWaitsForARunningSync) {
  MirrorCase c;
  HookGuard guard;
  ASSERT_TRUE(c.take());
  write_file(c.mirror / "a.pdf", "offline");
  std::thread releaser;
  Result<CaseSummary> released = fail("not run");
  set_mirror_placement_hook([&](const fs::path&) {
    if (!releaser.joinable()) releaser = std::thread([&] { released = c.release(); });
  });
  auto r = c.sync();
  ASSERT_TRUE(releaser.joinable());
  releaser.join();
  ASSERT_TRUE(r) << err_of(r);
  ASSERT_TRUE(released) << err_of(released);
  EXPECT_EQ(read_file(c.project / "a.pdf"), "offline");
  EXPECT_FALSE(fs::exists(c.mirror));
}

TEST(Relocation, CopiesRebasesAndKeepsExistingFiles) {
  MirrorCase c;
  HookGuard guard;
  const fs::path target = fs::canonical(c.dir.path()) / "新项目";
  write_file(c.project / "证据/合同.pdf", "contract");
  write_file(c.project / "已有.pdf", "old");
  write_file(c.project / "抢先.pdf", "ours");
  write_file(c.project / ".hidden", "x");
  write_file(c.project / "卷宗/目录.txt", "filing");
  write_file(c.project / ".x.pdf.icloud", "stub");
  ASSERT_EQ(::mkfifo((c.project / "pipe.pdf").c_str(), 0644), 0);
  write_file(target / "已有.pdf", "theirs");
  c.set("filing_dir", (c.project / "卷宗").string());
  c.add_raw("r1", (c.project / "证据/合同.pdf").string());
  c.add_raw("r2", (c.project / "不存在.pdf").string());
  set_mirror_placement_hook([&](const fs::path& p) {
    if (p == target / "抢先.pdf" && !fs::exists(p)) write_file(p, "appeared");
  });

  auto r = move_case_folder(c.db_path, c.vault, "c1", "  " + target.string() + "  ");
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(r->new_source_dir, target.string());
  EXPECT_EQ(r->copied_files, 2u);  // 合同 and 目录; 已有 and 抢先 kept theirs
  EXPECT_EQ(r->copied_bytes, 14u);
  EXPECT_EQ(r->skipped_cloud_only, 1u);
  EXPECT_EQ(read_file(target / "已有.pdf"), "theirs");
  EXPECT_EQ(read_file(target / "抢先.pdf"), "appeared");
  EXPECT_FALSE(fs::exists(target / ".hidden"));
  EXPECT_EQ(read_file(c.project / "证据/合同.pdf"), "contract");
  EXPECT_EQ(r->case_summary.source_dir, target.string());
  EXPECT_EQ(r->case_summary.filing_dir, (target / "卷宗").string());
  EXPECT_EQ(c.scalar("SELECT file_rel_path FROM raw_files WHERE id = 'r1'"), (target / "证据/合同.pdf").string());
  EXPECT_EQ(c.scalar("SELECT file_rel_path FROM raw_files WHERE id = 'r2'"), (c.project / "不存在.pdf").string());
}

TEST(Relocation, Refusals) {
  MirrorCase c;
  ASSERT_TRUE(c.take());
  const auto move = [&](const std::string& to) { return err_of(move_case_folder(c.db_path, c.vault, "c1", to)); };
  EXPECT_EQ(move("   "), "请选择新的目标项目文件夹。");
  write_file(c.dir.path() / "file.txt", "x");
  EXPECT_TRUE(move((c.dir.path() / "file.txt").string()).starts_with("无法创建目标文件夹 "));
  EXPECT_EQ(move(c.project.string() + "/"), "所选目标文件夹与当前项目文件夹相同，无需迁移。");
  EXPECT_EQ(move((c.project / "子").string()),
            "新的项目文件夹不能嵌套在旧项目文件夹内部（或包含旧文件夹），请选择并列或独立的新目录。");
  EXPECT_TRUE(fs::is_directory(c.project / "子"));
  // Inside the bound mirror: a later release would delete the project.
  EXPECT_EQ(move((c.mirror / "项目").string()), "新的项目文件夹不能与本机离线镜像目录相同或互相嵌套，请选择独立的新目录。");
  EXPECT_EQ(move(c.mirror.string()), "新的项目文件夹不能与本机离线镜像目录相同或互相嵌套，请选择独立的新目录。");
  EXPECT_EQ(move((c.dir.path() / "x").string()), "<ok>");
  EXPECT_EQ(err_of(move_case_folder(c.db_path, c.vault, "nope", (c.dir.path() / "y").string())),
            "查询案件目录失败: Query returned no rows");
}

// A refused target is judged before anything is made: no folder is left in
// a system folder, in the working folder, or anywhere a NUL would cut to.
TEST(Relocation, RefusedTargetsLeaveNoFolder) {
  MirrorCase c;
  ASSERT_TRUE(c.take());
  const auto move = [&](const std::string& to) { return err_of(move_case_folder(c.db_path, c.vault, "c1", to)); };
  const fs::path probe = "/etc/km-relocation-probe";
  const std::string system_text = "请勿直接将整个「桌面」「下载」或系统公共目录选为项目文件夹，请选择或新建案件专属文件夹。";
  EXPECT_EQ(move(probe.string()), system_text);
  EXPECT_EQ(move((c.dir.path() / "x" / ".." / ".." / ".." / ".." / ".." / ".." / probe.relative_path()).string()),
            system_text);
  EXPECT_FALSE(fs::exists(probe));
  EXPECT_EQ(move("relative/案件"), "项目文件夹必须是绝对路径: relative/案件");
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_EQ(move((c.dir.path() / "a").string() + std::string(1, '\0') + "b"), "路径包含无效字符");
  EXPECT_FALSE(fs::exists(c.dir.path() / "a"));
  const std::string mirror_text = "请勿直接将整个「桌面」「下载」或系统根目录设为镜像目录，请选择专属子文件夹。";
  EXPECT_EQ(err_of(create_offline_mirror(c.db_path, c.vault, "c1", probe.string())), mirror_text);
  EXPECT_FALSE(fs::exists(probe));
}

TEST(Relocation, FromTheMirrorWhenTheProjectIsGone) {
  MirrorCase c;
  write_file(c.project / "a.pdf", "a");
  ASSERT_TRUE(c.take());
  fs::remove_all(c.project);
  c.add_raw("r1", (c.mirror / "a.pdf").string());
  const fs::path target = fs::canonical(c.dir.path()) / "新";
  auto r = move_case_folder(c.db_path, c.vault, "c1", target.string());
  ASSERT_TRUE(r) << err_of(r);
  EXPECT_EQ(r->copied_files, 1u);
  EXPECT_EQ(read_file(target / "a.pdf"), "a");
  EXPECT_EQ(c.scalar("SELECT file_rel_path FROM raw_files WHERE id = 'r1'"), (target / "a.pdf").string());
  EXPECT_EQ(r->case_summary.local_mirror_dir, c.mirror.string());
}

}  // namespace
}  // namespace km::db
