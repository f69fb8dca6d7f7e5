// Binding cases to folders in a temporary tree: the project folder's checks,
// creation and canonical form, what a folder text may be (normalised before
// it is judged; relative, NUL-holding and refused texts make nothing), the
// filing folder's checks, and the search for the filing folder by its marker
// and its rank rules.
#include "db/cases/case_dirs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/case_fixture.h"
#include "db/cases/cases.h"
#include "db/core/folder_probes.h"
#include "db/cases/folder_rules.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using cases_test::CaseDb;

// The parent folders are made first because `ofstream` does not create them; without that, the
// write would fail silently. An existing file is replaced.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// One database with one case and an empty folder tree beside it. `tree` is initialised from `db`,
// so `db` has to stay declared above it.
struct Fixture {
  CaseDb db;
  fs::path tree = db.dir.path() / "tree";
  std::string id;
  FolderRules rules{
      .is_forbidden = [](const fs::path& f, const fs::path&) { return f.filename() == "Desktop"; },
  };
  Fixture() {
    fs::create_directories(tree);
    // The name matters later: the marker tests look for exactly this text. A failed creation
    // leaves `id` empty, since gtest's `ASSERT_` macros cannot be used in a constructor.
    auto c = create_case(db.db_path, {.name = "张三案", .security_level = "byok"});
    EXPECT_TRUE(c);
    id = c ? c->id : "";
  }
  // Reads the column itself, so a test can compare what was stored with what the call returned. A
  // NULL column reads as "<null>".
  std::string filing() const { return db.scalar("SELECT filing_dir FROM cases WHERE id = ?1", id); }
  std::string source() const { return db.scalar("SELECT source_dir FROM cases WHERE id = ?1", id); }
};

// The name goes in without escaping, so it must not contain quotes or backslashes.
std::string marker_of(std::string_view name) { return std::string("{\"case_name\":\"") + std::string(name) + "\"}"; }

TEST(CaseDirs, ProjectFolderCreatedCheckedAndStoredCanonical) {
  Fixture f;
  const fs::path fresh = f.tree / "a" / "b";
  // The text has spaces around it and a detour through "..", and neither `a` nor `b` exists yet.
  // Trimmed and normalised it is `tree/a/b`, which is then created.
  auto c = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, "  " + (f.tree / "a" / ".." / "a" / "b").string() + " ",
                                 f.rules);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_TRUE(fs::is_directory(fresh));
  // The expected value goes through `canonical` as well, because the temporary folder may itself
  // be reached through a link.
  EXPECT_EQ(c->source_dir, std::optional<std::string>(fs::canonical(fresh).string()));

  // None changes nothing; blank clears.
  c = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, std::nullopt, f.rules);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source_dir, std::optional<std::string>(fs::canonical(fresh).string()));
  c = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, " \u3000", f.rules);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source_dir, std::nullopt);
}

// Each refusal comes from a different step: an existing file, the folder rules, the creation of
// the folder and the lookup of the case.
TEST(CaseDirs, ProjectFolderRefusals) {
  Fixture f;
  write(f.tree / "file.txt", "x");
  const std::string file = (f.tree / "file.txt").string();
  auto r = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, " " + file, f.rules);
  ASSERT_FALSE(r);
  // The space put in front of the path is absent from the message, so the text is trimmed before
  // it is judged.
  EXPECT_EQ(r.error().text, "所选路径不是有效文件夹: " + file);

  const fs::path desktop = f.tree / "Desktop";
  r = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, desktop.string(), f.rules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kForbiddenProjectFolderText);
  EXPECT_FALSE(fs::exists(desktop));  // refused before it was made

  // A file stands where a parent folder is needed, so creation fails whatever the permissions are.
  // The system's own reason follows the colon, hence the check of the beginning alone.
  write(f.tree / "blocker", "x");
  const std::string below_file = (f.tree / "blocker" / "sub").string();
  r = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, below_file, f.rules);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("无法创建项目文件夹 " + below_file + ": ")) << r.error().text;

  fs::create_directories(f.tree / "ok");
  // The folder exists and passes the rules, so the unknown case is the one thing left to refuse.
  r = apply_case_source_dir(f.db.db_path, f.db.vault, "case_none", (f.tree / "ok").string(), f.rules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "案件不存在: case_none");
  EXPECT_EQ(f.source(), "<null>");
}

// What a project folder text may be, judged with the built-in folder rules
// before anything is created: a refused text leaves no folder anywhere (not
// in the vault through "..", a link or a missing folder, not below the
// working folder for a relative text, not at a NUL-cut path).
TEST(CaseDirs, ProjectFolderTextsAreNormalisedAndCheckedBeforeAnythingIsMade) {
  Fixture f;
  const fs::path run = f.db.dir.path();
  fs::create_directories(f.tree / "existing");
  // The path through this link looks harmless as text; only following the link shows that it leads
  // into the vault.
  fs::create_symlink(f.db.vault, f.tree / "to_vault");
  // Relative texts would be made below the working folder: make that one we
  // can look into.
  const fs::path work = run / "work";
  fs::create_directories(work);
  // Puts the old working folder back when the test ends, also when an assertion returns early. The
  // working folder belongs to the whole process, so later tests would otherwise run in a deleted
  // place.
  struct Cwd {
    fs::path before = fs::current_path();
    explicit Cwd(const fs::path& to) { fs::current_path(to); }
    ~Cwd() { fs::current_path(before); }
  } cwd(work);
  const FolderRules built_in{.is_forbidden = is_forbidden_project_folder};

  // `never_made` lists the paths that would appear if a text were acted on too early or cut short.
  struct Case {
    std::string text;
    std::string want;  // the refusal, or "" when accepted
    std::vector<fs::path> never_made;
    fs::path stored;  // when accepted
  };
  // The length 2 is needed: built from the bare literal, the string would end at the NUL and be
  // empty. Code that cut the path there would create `run/a`, which is what `never_made` looks
  // for.
  const std::string nul_inside = (run / "a").string() + std::string("\0b", 2);
  // `tree/gone/../../vault` shows why normalising comes first: as text it is the vault, yet
  // creating it step by step would leave `gone` behind. The last row is accepted as `tree/made`,
  // and the `new` it passes through is not created. "~" is not expanded and counts as a relative
  // path.
  const Case cases[] = {
      {(run / "x" / ".." / "vault" / "made").string(), kForbiddenProjectFolderText,
       {run / "x", f.db.vault / "made"}, {}},
      {(f.tree / "to_vault" / "made").string(), kForbiddenProjectFolderText, {f.db.vault / "made"}, {}},
      {(f.tree / "gone" / ".." / ".." / "vault").string(), kForbiddenProjectFolderText, {f.tree / "gone"}, {}},
      {"relative/dir", "项目文件夹必须是绝对路径: relative/dir", {work / "relative"}, {}},
      {"~", "项目文件夹必须是绝对路径: ~", {work / "~"}, {}},
      {"..\\..\\windows", "项目文件夹必须是绝对路径: ..\\..\\windows", {}, {}},
      {std::string("a\0b", 3), kPathInvalidCharsText, {work / "a"}, {}},
      {nul_inside, kPathInvalidCharsText, {run / "a"}, {}},
      {(f.tree / "existing").string(), "", {}, f.tree / "existing"},
      {(f.tree / "." / "new" / ".." / "made" / "").string(), "", {f.tree / "new"}, f.tree / "made"},
  };
  for (const Case& c : cases) {
    auto r = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, c.text, built_in);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text;
      EXPECT_EQ(r->source_dir, std::optional<std::string>(fs::canonical(c.stored).string())) << c.text;
      // Clears the folder again, so the next row starts from NULL and the "<null>" check of a
      // refusal stays meaningful.
      ASSERT_TRUE(apply_case_source_dir(f.db.db_path, f.db.vault, f.id, "", built_in));
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text, c.want) << c.text;
      EXPECT_EQ(f.source(), "<null>") << c.text;
    }
    // `symlink_status` looks at the entry itself, so even a link leading nowhere would count as
    // something made.
    for (const fs::path& p : c.never_made) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << c.text << ": " << p;
  }
  // Catches leftovers under any name, including those of the backslash text, which has no
  // `never_made` path of its own.
  EXPECT_TRUE(fs::is_empty(work));
}

// The filing folder is checked like the project folder as far as its text goes, but it is not
// created. It may be missing; what must not be there is something that is not a folder, such as a
// file or a device.
TEST(CaseDirs, FilingFolderTextsAreCheckedAndStoredNormal) {
  Fixture f;
  const fs::path run = f.db.dir.path();
  write(f.tree / "file.txt", "x");
  struct Case {
    std::optional<std::string> text;
    std::string want;  // the stored column, or the refusal
    bool refused;
  };
  // In the first row the text is trimmed, `later/..` cancels out and the trailing slash goes,
  // which leaves `tree/dossier`.
  const Case cases[] = {
      {" " + (f.tree / "later" / ".." / "dossier" / "").string() + " ", (f.tree / "dossier").string(), false},
      {"relative/dir", "标准案卷目录必须是绝对路径: relative/dir", true},
      {"~", "标准案卷目录必须是绝对路径: ~", true},
      {(run / "a").string() + std::string("\0b", 2), kPathInvalidCharsText, true},
      {(f.tree / "file.txt").string(), "所选路径不是有效文件夹: " + (f.tree / "file.txt").string(), true},
      {"/dev/zero", "所选路径不是有效文件夹: /dev/zero", true},
      {std::nullopt, "<null>", false},
  };
  for (const Case& c : cases) {
    // Starts each row from a known value, so that a refusal can be seen to leave it alone and
    // `nullopt` to clear it.
    ASSERT_TRUE(store_case_filing_dir(f.db.db_path, f.id, "/kept"));
    auto r = store_case_filing_dir(f.db.db_path, f.id, c.text);
    const std::string shown = c.text.value_or("<none>");
    if (c.refused) {
      ASSERT_FALSE(r) << shown;
      EXPECT_EQ(r.error().text, c.want) << shown;
      EXPECT_EQ(f.filing(), "/kept") << shown;
    } else {
      ASSERT_TRUE(r) << shown << ": " << r.error().text;
      EXPECT_EQ(f.filing(), c.want) << shown;
      EXPECT_EQ(r->filing_dir.value_or("<null>"), c.want) << shown;
    }
  }
  EXPECT_FALSE(fs::exists(f.tree / "dossier"));  // stored, never made
  EXPECT_FALSE(fs::exists(f.tree / "later"));
}

// An absolute path that does not exist is accepted, with just the spaces around it removed.
TEST(CaseDirs, FilingFolderIsStoredAsGiven) {
  Fixture f;
  auto c = store_case_filing_dir(f.db.db_path, f.id, "  /no/such/folder ");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->filing_dir, std::optional<std::string>("/no/such/folder"));
  // Here a missing value clears the column just as a blank one does. For the project folder a
  // missing value means no change, so the two calls must not be mixed up.
  for (const auto& none : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
    c = store_case_filing_dir(f.db.db_path, f.id, none);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->filing_dir, std::nullopt);
  }
  auto missing = store_case_filing_dir(f.db.db_path, "case_none", "/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "案件不存在: case_none");
}

// The ranks, from the top: a marker in the project folder itself, a marker below it that names the
// case, a marked folder with the exact program ending, and then any marked folder. A folder
// without a marker has no rank at all, whatever its name.
TEST(CaseDirs, FilingFolderFoundByItsMarker) {
  struct Entry {
    std::string folder;
    std::optional<std::string> marker;  // none: no marker file
  };
  // `want` is a folder name, or one of two placeholders that are turned into the expected column
  // value further down.
  struct Case {
    const char* what;
    bool marker_in_project;
    std::vector<Entry> entries;
    std::string want;  // folder name chosen, "<project>", or "<null>"
  } cases[] = {
      {"own marker wins", true, {{"x", marker_of("张三案")}}, "<project>"},
      {"marker naming the case beats the program's ending",
       false, {{"a_kESTRELmOUND", marker_of("别的案")}, {"plain", marker_of("张三案")}}, "plain"},
      {"ending in another letter case ranks like any marker",
       false, {{"a_kestrelmound", marker_of("别的案")}, {"b_kESTRELmOUND", marker_of("别的案")}}, "b_kESTRELmOUND"},
      {"ending without a marker is never chosen", false, {{"a_kESTRELmOUND", std::nullopt}}, "<null>"},
      {"a trailing space does not name the case", false, {{"a", marker_of("张三案 ")}}, "a"},
      {"broken marker still counts as one", false, {{"a", std::string("not json")}}, "a"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, because a filing folder once set is kept and would hide the
    // result of the next search.
    Fixture f;
    const fs::path project = f.tree / "project";
    fs::create_directories(project);
    // This marker names no case and still wins over one that does, so its place alone decides.
    if (c.marker_in_project) write(project / kFilingMarkerName, "{}");
    for (const auto& e : c.entries) {
      fs::create_directories(project / e.folder);
      if (e.marker) write(project / e.folder / kFilingMarkerName, *e.marker);
    }
    // The search runs as part of setting the project folder; the test never asks for it
    // separately.
    auto s = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, project.string(), f.rules);
    ASSERT_TRUE(s) << c.what << ": " << s.error().text;
    const std::string want = c.want == "<project>" ? fs::canonical(project).string()
                             : c.want == "<null>"  ? "<null>"
                                                   : fs::canonical(project / c.want).string();
    EXPECT_EQ(f.filing(), want) << c.what;
    EXPECT_EQ(s->filing_dir.value_or("<null>"), want) << c.what;
  }
}

TEST(CaseDirs, TwoMarkersNamingTheCaseTakeTheFirstListedAndAnExistingFilingFolderStays) {
  Fixture f;
  const fs::path project = f.tree / "project";
  write(project / "one" / kFilingMarkerName, marker_of("张三案"));
  write(project / "two" / kFilingMarkerName, marker_of("张三案"));
  // The order in which a folder lists its entries is unspecified, so the test finds out which of
  // the two comes first instead of assuming "one".
  fs::path first;
  for (const auto& e : fs::directory_iterator(project)) {
    first = e.path();
    break;
  }
  ASSERT_TRUE(apply_case_source_dir(f.db.db_path, f.db.vault, f.id, project.string(), f.rules));
  EXPECT_EQ(f.filing(), fs::canonical(first).string());

  // A filing folder already set is kept when the project folder changes.
  const fs::path other = f.tree / "other";
  // This marker names the case and would be chosen if the search ran afresh, so keeping the
  // earlier folder cannot be an accident.
  write(other / "x" / kFilingMarkerName, marker_of("张三案"));
  ASSERT_TRUE(apply_case_source_dir(f.db.db_path, f.db.vault, f.id, other.string(), f.rules));
  EXPECT_EQ(f.filing(), fs::canonical(first).string());
}

// The Windows long-path prefix is removed: `\\?\C:\cases` becomes `C:\cases`, and the UNC form
// gets back its two leading backslashes. Other paths pass unchanged.
TEST(CaseDirs, StoredPathText) {
  EXPECT_EQ(stored_path_text("\\\\?\\UNC\\server\\share\\x"), "\\\\server\\share\\x");
  EXPECT_EQ(stored_path_text("\\\\?\\C:\\cases"), "C:\\cases");
  EXPECT_EQ(stored_path_text("/home/u/cases"), "/home/u/cases");
  // A lone 0xff byte is not valid UTF-8 and becomes U+FFFD, the three bytes ef bf bd, so the text
  // can be stored but no longer names the same file.
  EXPECT_EQ(stored_path_text(std::string("/a/\xff")), "/a/\xef\xbf\xbd");
}

}  // namespace
}  // namespace km::db
