// Binding cases to folders in a temporary tree: the project folder's checks,
// creation and canonical form, the filing folder as given, and the search for
// the filing folder by its marker and its rank rules.
#include "db/cases/case_dirs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/case_fixture.h"
#include "db/cases/cases.h"
#include "db/core/folder_probes.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using cases_test::CaseDb;

void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

struct Fixture {
  CaseDb db;
  fs::path tree = db.dir.path() / "tree";
  std::string id;
  FolderRules rules{
      .is_forbidden = [](const fs::path& f, const fs::path&) { return f.filename() == "Desktop"; },
  };
  Fixture() {
    fs::create_directories(tree);
    auto c = create_case(db.db_path, {.name = "张三案", .security_level = "byok"});
    EXPECT_TRUE(c);
    id = c ? c->id : "";
  }
  std::string filing() const { return db.scalar("SELECT filing_dir FROM cases WHERE id = ?1", id); }
  std::string source() const { return db.scalar("SELECT source_dir FROM cases WHERE id = ?1", id); }
};

std::string marker_of(std::string_view name) { return std::string("{\"case_name\":\"") + std::string(name) + "\"}"; }

TEST(CaseDirs, ProjectFolderCreatedCheckedAndStoredCanonical) {
  Fixture f;
  const fs::path fresh = f.tree / "a" / "b";
  auto c = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, "  " + (f.tree / "a" / ".." / "a" / "b").string() + " ",
                                 f.rules);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(c->source_dir, std::optional<std::string>(fs::canonical(fresh).string()));

  // None changes nothing; blank clears.
  c = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, std::nullopt, f.rules);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source_dir, std::optional<std::string>(fs::canonical(fresh).string()));
  c = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, " \u3000", f.rules);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source_dir, std::nullopt);
}

TEST(CaseDirs, ProjectFolderRefusals) {
  Fixture f;
  write(f.tree / "file.txt", "x");
  const std::string file = (f.tree / "file.txt").string();
  auto r = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, " " + file, f.rules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "所选路径不是有效文件夹: " + file);

  const fs::path desktop = f.tree / "Desktop";
  r = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, desktop.string(), f.rules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kForbiddenProjectFolderText);
  EXPECT_FALSE(fs::exists(desktop));  // refused before it was made

  write(f.tree / "blocker", "x");
  const std::string below_file = (f.tree / "blocker" / "sub").string();
  r = apply_case_source_dir(f.db.db_path, f.db.vault, f.id, below_file, f.rules);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("无法创建项目文件夹 " + below_file + ": ")) << r.error().text;

  fs::create_directories(f.tree / "ok");
  r = apply_case_source_dir(f.db.db_path, f.db.vault, "case_none", (f.tree / "ok").string(), f.rules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "案件不存在: case_none");
  EXPECT_EQ(f.source(), "<null>");
}

TEST(CaseDirs, FilingFolderIsStoredAsGiven) {
  Fixture f;
  auto c = store_case_filing_dir(f.db.db_path, f.id, "  /no/such/folder ");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->filing_dir, std::optional<std::string>("/no/such/folder"));
  for (const auto& none : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
    c = store_case_filing_dir(f.db.db_path, f.id, none);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->filing_dir, std::nullopt);
  }
  auto missing = store_case_filing_dir(f.db.db_path, "case_none", "/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "案件不存在: case_none");
}

TEST(CaseDirs, FilingFolderFoundByItsMarker) {
  struct Entry {
    std::string folder;
    std::optional<std::string> marker;  // none: no marker file
  };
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
    Fixture f;
    const fs::path project = f.tree / "project";
    fs::create_directories(project);
    if (c.marker_in_project) write(project / kFilingMarkerName, "{}");
    for (const auto& e : c.entries) {
      fs::create_directories(project / e.folder);
      if (e.marker) write(project / e.folder / kFilingMarkerName, *e.marker);
    }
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
  fs::path first;
  for (const auto& e : fs::directory_iterator(project)) {
    first = e.path();
    break;
  }
  ASSERT_TRUE(apply_case_source_dir(f.db.db_path, f.db.vault, f.id, project.string(), f.rules));
  EXPECT_EQ(f.filing(), fs::canonical(first).string());

  // A filing folder already set is kept when the project folder changes.
  const fs::path other = f.tree / "other";
  write(other / "x" / kFilingMarkerName, marker_of("张三案"));
  ASSERT_TRUE(apply_case_source_dir(f.db.db_path, f.db.vault, f.id, other.string(), f.rules));
  EXPECT_EQ(f.filing(), fs::canonical(first).string());
}

TEST(CaseDirs, StoredPathText) {
  EXPECT_EQ(stored_path_text("\\\\?\\UNC\\server\\share\\x"), "\\\\server\\share\\x");
  EXPECT_EQ(stored_path_text("\\\\?\\C:\\cases"), "C:\\cases");
  EXPECT_EQ(stored_path_text("/home/u/cases"), "/home/u/cases");
  EXPECT_EQ(stored_path_text(std::string("/a/\xff")), "/a/\xef\xbf\xbd");
}

}  // namespace
}  // namespace km::db
