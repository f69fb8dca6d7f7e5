// The offline mirror's text rules, baseline file, default folder and status,
// on a temporary case database and real mirror folders.
#include "db/folders/mirror_status.h"

#include "db/folders/offline_mirror.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "test_support/case_fixture.h"
#include "test_support/scoped_env.h"
#include "test_support/vault_fixture.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using km::db::test::read_file;
using km::db::test::write_file;

// Sets HOME (and clears USERPROFILE) for one test.
class HomeEnv {
 public:
  // Passing nullopt stands for a user without a home. USERPROFILE is cleared in both cases, so the
  // only home a test can see is the one it passes in.
  explicit HomeEnv(const std::optional<std::string>& home) {
    env_.set("HOME", home);
    env_.set("USERPROFILE", std::nullopt);
  }

 private:
  // Holds the overrides for as long as this object lives, so a HomeEnv must be declared before the
  // call it is meant to influence and stay in scope until after it.
  km::test::ScopedEnv env_;
};

// Only the text is judged; none of these paths has to exist. A drive other than C: counts as
// external, even the odd "1:", while "D" alone is too short to be a drive. A mount folder needs
// something below it ("/mnt" is false) and must match as a whole name ("/mediaX/a" is false).
// Under /run/user only a numeric id followed by gvfs counts, so both "1000/doc" and "me/gvfs" are
// local.
TEST(ExternalOrNas, ByTheBeginningOfTheText) {
  const struct {
    const char* text;
    bool external;
  } cases[] = {
      {"", false},
      {"D", false},
      {"C:\\案件", false},
      {"c:/案件", false},
      {"D:\\案件", true},
      {"z:/x", true},
      {"1:\\x", true},
      {"\\\\nas\\share\\案件", true},
      {"//nas/share", true},
      {"/Volumes/USB/案件", true},
      {"/Volumes", false},
      {"/Users/me/案件", false},
      {"/home/me/案件", false},
      // Linux mount folders: an unmounted disk or share is never local.
      {"/media/me/USB/案件", true},
      {"/run/media/me/USB/案件", true},
      {"/mnt/nas/案件", true},
      {"/net/server/案件", true},
      {"/run/user/1000/gvfs/smb-share:server=nas,share=cases/案件", true},
      {"/run/user/1000/doc/x", false},
      {"/run/user/me/gvfs/x", false},
      {"/mnt", false},
      {"/mediaX/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_external_or_nas_path(c.text), c.external) << c.text;
}

// A link to a folder counts as the folder, but a plain file does not. Blank or empty text means no
// folder and must not resolve to the current directory.
TEST(FolderAvailable, OnlyExistingFoldersThroughLinks) {
  km::test::TempDir t;
  fs::create_directories(t.path() / "dir");
  write_file(t.path() / "file", "");
  fs::create_directory_symlink(t.path() / "dir", t.path() / "link");
  EXPECT_TRUE(folder_available(t.path() / "dir"));
  EXPECT_TRUE(folder_available(t.path() / "link"));
  EXPECT_FALSE(folder_available(t.path() / "file"));
  EXPECT_FALSE(folder_available(t.path() / "gone"));
  EXPECT_FALSE(folder_available("   "));
  EXPECT_FALSE(folder_available(""));
}

TEST(DefaultMirrorDir, NameAndIdParts) {
  km::test::TempDir t;
  // Documents has to exist here, because without it the expected base would be the home itself.
  fs::create_directories(t.path() / "home/Documents");
  HomeEnv env((t.path() / "home").string());
  const fs::path db = t.path() / "vault/out/vault/kestrelmound.db";
  const fs::path base = t.path() / "home/Documents/Kestrelmound_离线案卷";
  const std::string forty(40, 'x');
  const struct {
    std::string name;
    const char* id;
    std::string folder;
  } cases[] = {
      {"买卖合同纠纷", "case_1a2b3c4d5e6f", "买卖合同纠纷_1a2b3c"},
      {"甲/乙:丙", "case_abcdefgh", "甲_乙_丙_abcdef"},
      {"???", "case_abc", "____abc"},
      {"   ", "case_abc", "案件离线镜像_abc"},
      {forty, "case_abc", std::string(36, 'x') + "_abc"},
      {"案", "case_case_123456789", "案_123456"},
      {"案", "case_", "案"},
      {"  张三\t", "x", "张三__x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_offline_mirror_dir(db, t.path() / "vault", c.id, c.name), base / c.folder) << c.name;
  }
}

// Without a Documents folder the mirror goes to the home; without a home,
// beside the database unless that is inside the vault (a mirror there is
// refused), then beside the vault.
TEST(DefaultMirrorDir, WithoutDocumentsInTheHomeAndOutsideTheVault) {
  km::test::TempDir t;
  const fs::path vault = t.path() / "vault";
  const struct {
    const char* what;
    std::optional<std::string> home;
    fs::path db;
    fs::path want;
  } cases[] = {
      {"a home without Documents", (t.path() / "home").string(), vault / "kestrelmound.db", t.path() / "home/Kestrelmound_离线案卷/案_abc"},
      {"no home, the database in the vault", std::nullopt, vault / "out/kestrelmound.db", t.path() / "offline_mirrors/案_abc"},
      {"no home, a relative database name", std::nullopt, "kestrelmound.db", t.path() / "offline_mirrors/案_abc"},
      {"no home, the database outside the vault", std::nullopt, t.path() / "db/kestrelmound.db", t.path() / "db/offline_mirrors/案_abc"},
      {"a home that does not exist", (t.path() / "gone").string(), vault / "kestrelmound.db", t.path() / "offline_mirrors/案_abc"},
  };
  // Created after the table is built, which is fine because the rows only hold paths. "gone" is
  // never created, so that row shows that a HOME pointing nowhere is treated like no home at all.
  fs::create_directories(t.path() / "home");
  fs::create_directories(vault / "out");
  for (const auto& c : cases) {
    // Built anew for each row, so one row's home cannot leak into the next.
    HomeEnv env(c.home);
    EXPECT_EQ(default_offline_mirror_dir(c.db, vault, "case_abc", "案"), c.want) << c.what;
  }
}

// A new user without a Documents folder takes a mirror with the default folder.
TEST(DefaultMirrorDir, AcceptedByTheMirrorWithoutDocuments) {
  // Runs the real mirror creation, not just the path rule: a default folder that the mirror's own
  // checks refused would leave such a user without any mirror.
  for (const bool with_home : {true, false}) {
    cases_test::CaseDb c;
    const fs::path project = fs::canonical(c.dir.path()) / "项目";
    write_file(project / "合同.pdf", "%PDF");
    c.exec("INSERT INTO cases (id, name) VALUES ('c1', '买卖合同')");
    auto conn = c.open();
    ASSERT_TRUE(conn.execute("UPDATE cases SET source_dir = ?1 WHERE id = 'c1'", project.string()));
    // The folder exists in both rounds; only the environment decides whether it is used as the
    // home.
    fs::create_directories(c.dir.path() / "home");
    HomeEnv env(with_home ? std::optional<std::string>((c.dir.path() / "home").string()) : std::nullopt);
    auto r = create_offline_mirror(c.db_path, c.vault, "c1", std::nullopt);
    ASSERT_TRUE(r) << r.error().text << (with_home ? " (home)" : " (no home)");
    const fs::path mirror = r->status.local_mirror_dir.value_or("");
    EXPECT_EQ(read_file(mirror / "合同.pdf"), "%PDF");
    // Both sides are resolved first, so a link in the temporary path cannot hide a match. The
    // added "/" keeps a sibling such as "vault2" from counting as inside "vault".
    EXPECT_FALSE(fs::weakly_canonical(mirror).string().starts_with(fs::weakly_canonical(c.vault).string() + "/")) << mirror;
  }
}

TEST(MirrorBaseline, RoundTripAndAtomicReplace) {
  km::test::TempDir t;
  // Each stamp is the size in bytes, then the modification time in seconds. The second entry
  // covers a nested non-ASCII key and zero values, which must survive the round trip.
  FileMap files{{"a.pdf", {5, 1700000000}}, {"证据/合同.pdf", {0, 0}}};
  write_mirror_baseline(t.path(), files);
  EXPECT_EQ(read_mirror_baseline(t.path()), files);
  const std::string text = read_file(t.path() / ".km_mirror_baseline.json");
  // Pins the indented layout of the file, which a test of reading back alone would not notice
  // changing.
  EXPECT_TRUE(text.starts_with("{\n  \"files\": {\n")) << text;
  // Writing an empty map must replace the earlier entries, not merge with them.
  write_mirror_baseline(t.path(), {});
  EXPECT_TRUE(read_mirror_baseline(t.path()).empty());
  // Only the baseline is in the folder: the replacement left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
  // A folder that cannot be written is ignored.
  write_mirror_baseline(t.path() / "missing", files);
}

// Reading is all or nothing in these rows: a stamp must be exactly two non-negative integers, so
// even 1.0 is refused. A repeated "files" key gives an empty map in either order, so neither the
// first nor the last one wins. Unknown keys beside "files" do no harm. An empty result errs on the
// careful side, since the status then counts every mirror file as unsynced.
TEST(MirrorBaseline, DamagedFormsReadAsEmpty) {
  const struct {
    const char* what;
    std::string text;
    std::size_t entries;
  } cases[] = {
      {"valid with other keys", R"({"v":1,"files":{"a":[1,2]}})", 1},
      {"no files key", R"({"other":{}})", 0},
      {"negative", R"({"files":{"a":[-1,2]}})", 0},
      {"fractional", R"({"files":{"a":[1.5,2]}})", 0},
      {"integral real", R"({"files":{"a":[1.0,2]}})", 0},
      {"three numbers", R"({"files":{"a":[1,2,3]}})", 0},
      {"one number", R"({"files":{"a":[1]}})", 0},
      {"not an array", R"({"files":{"a":{"size":1}}})", 0},
      {"repeated files key", R"({"files":{"a":[1,2]},"files":{}})", 0},
      {"repeated files key, second full", R"({"files":{},"files":{"a":[1,2]}})", 0},
      {"files not an object", R"({"files":[]})", 0},
      {"not JSON", "{\"files\":", 0},
      {"torn write", "{\n  \"files\": {\n    \"a\": [\n      1,", 0},
      {"not UTF-8", "{\"files\":{\"\xff\":[1,2]}}", 0},
      {"top level array", "[]", 0},
  };
  for (const auto& c : cases) {
    km::test::TempDir t;
    write_file(t.path() / ".km_mirror_baseline.json", c.text);
    EXPECT_EQ(read_mirror_baseline(t.path()).size(), c.entries) << c.what;
  }
  // A folder with no baseline at all reads the same as a damaged one.
  km::test::TempDir none;
  EXPECT_TRUE(read_mirror_baseline(none.path()).empty());
}

// One case whose folder columns start out unset; each test fills in only the columns it needs.
struct StatusCase : cases_test::CaseDb {
  StatusCase() { exec("INSERT INTO cases (id, name) VALUES ('c1', '案')"); }
  // A column name cannot be a bound parameter, so it is joined into the SQL and must be a literal
  // from the test. A failed ASSERT here leaves only this helper, and the calling test carries on.
  void set(std::string_view column, std::string_view value) {
    auto c = open();
    auto st = c.prepare("UPDATE cases SET " + std::string(column) + " = ?1 WHERE id = 'c1'");
    ASSERT_TRUE(st);
    st->bind(1, value);
    ASSERT_TRUE(st->run());
  }
  // An error comes back as text, so a failed status shows up in the comparison instead of
  // dereferencing an empty result.
  std::string status_json() {
    auto s = compute_case_mirror_status(db_path, "c1");
    return s ? dump_compact(to_json(*s)) : "error: " + s.error().text;
  }
};

TEST(MirrorStatus, FolderStatesWithoutAMirror) {
  StatusCase db;
  EXPECT_EQ(db.status_json(),
            R"({"case_id":"c1","source_dir":null,"source_online":false,"is_external_or_nas":false,)"
            R"("local_mirror_dir":null,"mirror_online":false,"mirror_synced_at":null,"mirror_file_count":0,)"
            R"("mirror_total_bytes":0,"unsynced_local_files":0})");
  // A source folder of blanks must report exactly what an unset one does, null included.
  db.set("source_dir", "   ");
  EXPECT_EQ(db.status_json(),
            R"({"case_id":"c1","source_dir":null,"source_online":false,"is_external_or_nas":false,)"
            R"("local_mirror_dir":null,"mirror_online":false,"mirror_synced_at":null,"mirror_file_count":0,)"
            R"("mirror_total_bytes":0,"unsynced_local_files":0})");
  // The source folder is reported without its surrounding blanks, whereas the sync time set next
  // is passed through with its leading space.
  db.set("source_dir", " \\\\nas\\share\\案件 ");
  db.set("mirror_synced_at", " 2026-01-02 03:04:05");
  EXPECT_EQ(db.status_json(),
            R"({"case_id":"c1","source_dir":"\\\\nas\\share\\案件","source_online":false,"is_external_or_nas":true,)"
            R"("local_mirror_dir":null,"mirror_online":false,"mirror_synced_at":" 2026-01-02 03:04:05",)"
            R"("mirror_file_count":0,"mirror_total_bytes":0,"unsynced_local_files":0})");
  // A bound mirror whose folder has gone keeps its path in the status; it is only offline, with a
  // count of zero.
  const std::string gone = (db.dir.path() / "gone").string();
  db.set("local_mirror_dir", gone);
  auto s = compute_case_mirror_status(db.db_path, "c1");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->local_mirror_dir, gone);
  EXPECT_FALSE(s->mirror_online);
  EXPECT_EQ(s->mirror_file_count, 0u);

  auto missing = compute_case_mirror_status(db.db_path, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "案件不存在: Query returned no rows");
}

TEST(MirrorStatus, CountsAgainstTheBaseline) {
  StatusCase db;
  const fs::path source = db.dir.path() / "project";
  const fs::path mirror = db.dir.path() / "mirror";
  fs::create_directories(source);
  db.set("source_dir", source.string());
  // The padding is deliberate: the status must trim it both to find the folder and to report it.
  db.set("local_mirror_dir", "  " + mirror.string() + "  ");
  // These three files make the expected totals: 4 + 2 + 1 = 7 bytes.
  write_file(mirror / "a.pdf", "aaaa");
  write_file(mirror / "证据/b.pdf", "bb");
  write_file(mirror / "证据/c.pdf", "c");
  // Never counted: hidden, skip names, work folders, links, pipes, stubs.
  write_file(mirror / ".hidden", "xxxxxxxx");
  write_file(mirror / "Thumbs.db", "xxxxxxxx");
  write_file(mirror / "work/w.pdf", "xxxxxxxx");
  write_file(mirror / ".报告.pdf.icloud", "x");
  fs::create_symlink(mirror / "a.pdf", mirror / "link.pdf");
  ASSERT_EQ(::mkfifo((mirror / "p.pdf").c_str(), 0644), 0);

  // Without a baseline every file is unsynced.
  auto s = compute_case_mirror_status(db.db_path, "c1");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->source_dir, source.string());
  EXPECT_TRUE(s->source_online);
  EXPECT_FALSE(s->is_external_or_nas);
  EXPECT_EQ(s->local_mirror_dir, mirror.string());
  EXPECT_TRUE(s->mirror_online);
  EXPECT_EQ(s->mirror_file_count, 3u);
  EXPECT_EQ(s->mirror_total_bytes, 7u);
  EXPECT_EQ(s->unsynced_local_files, 3u);

  // A baseline of the walk: nothing unsynced. Then one time change, one
  // new file, one deleted baseline entry (not counted).
  FileMap walked;
  std::uint64_t cloud = 0;
  walk_case_files(mirror, mirror, walked, cloud);
  // An entry with no file behind it, as if the file had been deleted from the mirror since the
  // last sync.
  walked["deleted.pdf"] = {1, 1};
  write_mirror_baseline(mirror, walked);
  s = compute_case_mirror_status(db.db_path, "c1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->unsynced_local_files, 0u);
  // The size of a.pdf stays at 4 bytes, so the time alone must mark it as changed.
  const struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (mirror / "a.pdf").c_str(), later, 0), 0);
  write_file(mirror / "证据/new.pdf", "n");
  s = compute_case_mirror_status(db.db_path, "c1");
  ASSERT_TRUE(s);
  // The three files plus new.pdf make four; the baseline file now lying in the mirror is not
  // counted. Unsynced are a.pdf, by its time, and new.pdf, which has no entry, while b.pdf and
  // c.pdf still match.
  EXPECT_EQ(s->mirror_file_count, 4u);
  EXPECT_EQ(s->unsynced_local_files, 2u);

  // A damaged baseline counts every file.
  write_file(mirror / ".km_mirror_baseline.json", "{not json");
  s = compute_case_mirror_status(db.db_path, "c1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->unsynced_local_files, 4u);
}

}  // namespace
}  // namespace km::db
