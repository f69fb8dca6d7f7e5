// Every branch of the default export folder of deliverables, on folders made
// in a temporary tree (with a temporary home for the forbidden-folder rule).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "db/review/deliverables.h"
#include "test_support/review_fixture.h"
#include "test_support/scoped_env.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;

class ExportDir : public ::testing::Test, public review_test::ReviewDb {
 protected:
  fs::path root = dir.path() / "tree";
  fs::path home = dir.path() / "home";
  km::test::ScopedEnv env;

  ExportDir() {
    fs::create_directories(root);
    fs::create_directories(home / "Desktop");
    env.home(home);
  }

  fs::path folder(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
  // Adds a raw file of case_1 at `path` (text as stored), created in order.
  void raw(const std::string& path, int order) {
    exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, created_at) VALUES ('raw_" +
         std::to_string(order) + "', 'case_1', 'f', '" + path + "', '2026-01-01 00:00:0" + std::to_string(order) +
         "')");
  }
  void source_dir(const std::string& value) {
    exec("UPDATE cases SET source_dir = '" + value + "' WHERE id = 'case_1'");
  }
  fs::path resolve(std::string_view case_id = "case_1") {
    return resolve_deliverable_export_dir(db_path, vault, case_id);
  }
  fs::path fallback() const { return vault / "out" / "exports" / "deliverables"; }
};

TEST_F(ExportDir, ProjectFolder) {
  const fs::path project = folder(root / "项目");
  source_dir(" " + project.string() + "\u3000");
  EXPECT_EQ(resolve(), project / "隼丘交付");  // the subfolder need not exist
  EXPECT_FALSE(fs::exists(project / "隼丘交付"));
}

TEST_F(ExportDir, UnusableProjectFolderFallsToRawFiles) {
  const fs::path a = folder(root / "a");
  raw((a / "1.pdf").string(), 1);
  std::ofstream(root / "file.txt") << "x";
  for (const std::string value : {std::string("  "), (root / "file.txt").string(), (root / "gone").string()}) {
    source_dir(value);
    EXPECT_EQ(resolve(), a) << value;
  }
}

TEST_F(ExportDir, RawFileFolders) {
  const fs::path a = folder(root / "cases" / "a");
  const fs::path b = folder(root / "cases" / "b");
  const fs::path a_sub = folder(a / "sub");
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    fs::path want;
  } cases[] = {
      {"one folder", {a / "1.pdf", a / "2.pdf"}, a},
      {"siblings", {a / "1.pdf", b / "2.pdf"}, root / "cases" / "隼丘交付"},
      {"folder and its sub-folder", {a_sub / "1.pdf", a / "2.pdf"}, a / "隼丘交付"},
      {"no common folder but the root", {a / "1.pdf", "/usr/share/x.pdf"}, a},
      {"common folder is the home", {home / "Desktop" / "1.pdf", home / "2.pdf"}, home / "Desktop"},
      {"common folder is the desktop", {folder(home / "Desktop" / "x") / "1.pdf", folder(home / "Desktop" / "y") / "2.pdf"},
       home / "Desktop" / "x"},
      {"missing parent folders are passed over", {root / "gone" / "1.pdf", b / "2.pdf"}, b},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM raw_files");
    int order = 0;
    for (const auto& f : c.files) raw(f.string(), ++order);
    EXPECT_EQ(resolve(), c.want) << c.name;
  }
}

TEST_F(ExportDir, RelativePathsAreUnderTheVault) {
  const fs::path in_vault = folder(vault / "cases" / "c1");
  raw("cases/c1/1.pdf", 1);
  EXPECT_EQ(resolve(), in_vault);
  // Two folders inside the vault share a folder that lies in the vault: refused.
  folder(vault / "cases" / "c2");
  raw("cases/c2/2.pdf", 2);
  EXPECT_EQ(resolve(), in_vault);
}

TEST_F(ExportDir, Fallback) {
  EXPECT_EQ(resolve(), fallback());                 // no project folder, no raw files
  EXPECT_EQ(resolve("case_none"), fallback());      // unknown case
  raw((root / "gone" / "1.pdf").string(), 1);       // only files whose folder is gone
  EXPECT_EQ(resolve(), fallback());
  const fs::path bad = dir.path() / "bad.db";       // a database that cannot be opened
  fs::create_directories(bad);
  EXPECT_EQ(resolve_deliverable_export_dir(bad, vault, "case_1"), fallback());
  EXPECT_FALSE(fs::exists(fallback()));             // nothing is created
}

}  // namespace
}  // namespace km::db
