// File naming, the safe copy, relative path texts and the folder probes.
#include "db/core/file_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "db/core/folder_probes.h"
#include "test_support/vault_fixture.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The tab row pins the order of the steps: forbidden and control characters become underscores
// first, then outer white space is cut, then an empty rest becomes "source_file". So "\t" is
// already "_" when trimming starts, while "   " trims to nothing and takes the fallback name.
TEST(SanitizeFileName, ReplacesForbiddenCharactersAndTrims) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"a/b:c", "a_b_c"},
           {"起诉状（草稿）.docx", "起诉状（草稿）.docx"},
           {"   ", "source_file"},
           {"", "source_file"},
           {"\t", "_"},
           {"  报告.pdf  ", "报告.pdf"},
           {"\u3000报告.pdf\u00a0", "报告.pdf"},
           {"合同:草稿?.pdf", "合同_草稿_.pdf"},
           {"a\"b*c<d>e|f\\g", "a_b_c_d_e_f_g"},
           {"x\u0085y\u007fz", "x_y_z"},  // C1 control and DEL
           {"..", ".."},
       }) {
    EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
  }
}

TEST(CopyFileWithFallback, CopiesAndReplacesWithoutLeavingTemporaries) {
  km::test::TempDir dir;
  write_file(dir.path() / "src.bin", "new content");
  write_file(dir.path() / "dst" / "t.bin", "old");
  ASSERT_TRUE(copy_file_with_fallback(dir.path() / "src.bin", dir.path() / "dst" / "t.bin").has_value());
  EXPECT_EQ(read_file(dir.path() / "dst" / "t.bin"), "new content");
  EXPECT_EQ(read_file(dir.path() / "src.bin"), "new content");
  // A temporary left beside the target would make this count two.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "dst")) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

TEST(CopyFileWithFallback, FailureLeavesNoTargetAndKeepsAnEarlierOne) {
  km::test::TempDir dir;
  fs::create_directories(dir.path() / "dst");
  auto missing = copy_file_with_fallback(dir.path() / "nope", dir.path() / "dst" / "t.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().text.empty());
  EXPECT_TRUE(fs::is_empty(dir.path() / "dst"));

  // A source that cannot be read at all (a folder) fails both attempts and
  // the earlier target stays whole.
  write_file(dir.path() / "dst" / "t.bin", "earlier");
  fs::create_directories(dir.path() / "a_folder");
  EXPECT_FALSE(copy_file_with_fallback(dir.path() / "a_folder", dir.path() / "dst" / "t.bin").has_value());
  EXPECT_EQ(read_file(dir.path() / "dst" / "t.bin"), "earlier");
  int entries = 0;
  // Counts entries of every kind, not regular files alone, so a folder left behind by the failed
  // copy would show too.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path() / "dst")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(RelativePathUnderRoot, GivesSlashJoinedComponentsInsideTheRootOnly) {
  km::test::TempDir dir;
  const auto root = fs::canonical(dir.path());
  write_file(root / "out" / "vault" / "sources" / "合同.pdf", "x");
  EXPECT_EQ(relative_path_under_root(root / "out" / "vault" / "sources" / "合同.pdf", root),
            "out/vault/sources/合同.pdf");
  // Dot-dot steps are resolved before the text is made. The root itself gives nullopt, and so does
  // a path where nothing exists, although it is spelled inside the root.
  EXPECT_EQ(relative_path_under_root(root / "out" / ".." / "out" / "vault", root), "out/vault");
  EXPECT_EQ(relative_path_under_root(root, root), std::nullopt);
  EXPECT_EQ(relative_path_under_root(root / "missing.pdf", root), std::nullopt);
  EXPECT_EQ(relative_path_under_root("/usr", root), std::nullopt);
  // A sibling whose name begins with the root's name is not inside it.
  fs::create_directories(root.string() + "-other");
  EXPECT_EQ(relative_path_under_root(root.string() + "-other", root), std::nullopt);
  // The sibling lies outside the TempDir folder, so it is removed by hand; the check above is an
  // EXPECT, which lets this line run even when it fails.
  fs::remove(root.string() + "-other");
}

TEST(FolderProbes, CloudPlaceholders) {
  // A stub name is a dot, the real name and the suffix .icloud in any letter case. The part
  // between must not be empty or begin with a dot itself: ".a.ICLOUD" gives "a", but "..a.icloud"
  // would leave ".a" and is refused.
  EXPECT_EQ(icloud_placeholder_target_name(".report.pdf.icloud"), "report.pdf");
  EXPECT_EQ(icloud_placeholder_target_name(".a.ICLOUD"), "a");
  EXPECT_EQ(icloud_placeholder_target_name("..a.icloud"), std::nullopt);
  EXPECT_EQ(icloud_placeholder_target_name(".icloud"), std::nullopt);
  EXPECT_EQ(icloud_placeholder_target_name("report.pdf"), std::nullopt);

  km::test::TempDir dir;
  write_file(dir.path() / "local.pdf", "x");
  write_file(dir.path() / ".remote.pdf.icloud", "");
  EXPECT_FALSE(is_cloud_only_placeholder(dir.path() / "local.pdf"));
  EXPECT_TRUE(is_cloud_only_placeholder(dir.path() / ".remote.pdf.icloud"));
  EXPECT_TRUE(is_cloud_only_placeholder(dir.path() / "remote.pdf"));  // missing, its stub beside it
  EXPECT_FALSE(is_cloud_only_placeholder(dir.path() / "gone.pdf"));
}

TEST(FolderProbes, RunInputPath) {
  km::test::TempDir dir;
  const auto root = dir.path();
  write_file(root / "runs" / "r1" / "doc.md", "# t");
  // The answer comes from run_config.input in the qa_report.json beside the document. Outer blanks
  // are cut from both the argument and the stored value, while the blank inside "a b.pdf"
  // survives.
  write_file(root / "runs" / "r1" / "qa_report.json", R"({"run_config": {"input": "  /cases/a b.pdf  "}})");
  write_file(root / "runs" / "r2" / "qa_report.json", R"({"run_config": {"input": 5}})");
  write_file(root / "runs" / "r3" / "qa_report.json", R"({"run_config": "x"})");
  write_file(root / "runs" / "r4" / "qa_report.json", "not json");
  EXPECT_EQ(read_run_input_path(root, std::string(" runs/r1/doc.md ")), fs::path("/cases/a b.pdf"));
  // A wrong JSON type, unparsable text, a missing run folder, a step out of the root, a blank text
  // and an absolute path all end as nullopt rather than as an error.
  for (const char* rel : {"runs/r2/doc.md", "runs/r3/doc.md", "runs/r4/doc.md", "runs/none/doc.md", "../r1/doc.md",
                          "   ", "/abs/doc.md"}) {
    EXPECT_EQ(read_run_input_path(root, std::string(rel)), std::nullopt) << rel;
  }
  EXPECT_EQ(read_run_input_path(root, std::nullopt), std::nullopt);
}

TEST(FolderProbes, FilingFolderDetection) {
  test::Vault v;
  ASSERT_TRUE(init_db(v.db_path, v.root).has_value());
  auto c = v.open();
  const auto project = v.dir.path() / "project";
  // Sub-folders: one named like ours, one whose marker names the case, one plain.
  write_file(project / "plain" / ".legal-case.json", "{}");
  write_file(project / "卷宗_kESTRELmOUND" / ".legal-case.json", "{}");
  write_file(project / "matched" / ".legal-case.json", R"({"case_name": "张三借款案"})");
  write_file(project / "no_marker_kESTRELmOUND" / "x.txt", "");
  test::exec_ok(c, "INSERT INTO cases (id, name, source_dir) VALUES ('c1', '张三借款案', ' " + project.string() +
                       " '), ('c2', '其他案', '" + project.string() + "')");
  // A marker naming the case beats a folder name: c1 takes matched although 卷宗_kESTRELmOUND also
  // qualifies. No marker names c2, so the folder name decides, and the marker file is still
  // required there, which rules out no_marker_kESTRELmOUND.
  detect_case_filing_dir(c, "c1", "张三借款案", " " + project.string() + " ");
  detect_case_filing_dir(c, "c2", "其他案", project.string());
  EXPECT_EQ(test::scalar(c, "SELECT filing_dir FROM cases WHERE id = 'c1'"),
            fs::canonical(project / "matched").string());
  EXPECT_EQ(test::scalar(c, "SELECT filing_dir FROM cases WHERE id = 'c2'"),
            fs::canonical(project / "卷宗_kESTRELmOUND").string());

  // A marker in the project folder itself wins, stored as the trimmed text.
  write_file(project / ".legal-case.json", "{}");
  // c2 already has a filing_dir from the call above, and this call replaces it. The expected value
  // is the spelling passed in without its blanks, not the canonical path that a sub-folder match
  // stores.
  detect_case_filing_dir(c, "c2", "其他案", "  " + project.string());
  EXPECT_EQ(test::scalar(c, "SELECT filing_dir FROM cases WHERE id = 'c2'"), project.string());
}

}  // namespace
}  // namespace km::db
