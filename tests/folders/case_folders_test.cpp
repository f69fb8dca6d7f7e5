// The case folder lookup and the resolution of a document's original: every
// kind of candidate, the allowed roots that keep a stored path from naming
// any file on the disk, and the name and extension of the answer.
#include "db/folders/case_folders.h"

#include <gtest/gtest.h>

#include "db/core/folder_probes.h"
#include "test_support/case_fixture.h"
#include "test_support/vault_fixture.h"
#include "util/text.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using km::db::test::write_file;

TEST(CaseFolders, ReadsTheThreeColumnsAsStored) {
  cases_test::CaseDb db;
  db.exec("INSERT INTO cases (id, name, source_dir, filing_dir, local_mirror_dir) VALUES "
          "('c1', 'a', ' /p ', NULL, x'2f6d'), ('c2', 'b', x'2f70', '/f', '/m')");
  auto c1 = get_case_folders(db.db_path, "c1");
  ASSERT_TRUE(c1) << c1.error().text;
  EXPECT_EQ(c1->source_dir, " /p ");
  EXPECT_EQ(c1->filing_dir, std::nullopt);
  EXPECT_EQ(c1->local_mirror_dir, std::nullopt);  // a value that is not text reads as absent

  auto c2 = get_case_folders(db.db_path, "c2");
  ASSERT_FALSE(c2);
  EXPECT_TRUE(c2.error().text.starts_with("查询案件目录失败: ")) << c2.error().text;
  auto none = get_case_folders(db.db_path, "nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "查询案件目录失败: Query returned no rows");
}

// A vault with a case whose folders and one document the tests fill in.
struct OriginalCase : cases_test::CaseDb {
  fs::path project = dir.path() / "nas/案件";
  fs::path mirror = dir.path() / "mirror";

  OriginalCase() { exec("INSERT INTO cases (id, name) VALUES ('c1', '案')"); }

  void folders(const std::optional<std::string>& source, const std::optional<std::string>& filing,
               const std::optional<std::string>& local_mirror) {
    auto c = open();
    auto st = c.prepare("UPDATE cases SET source_dir = ?1, filing_dir = ?2, local_mirror_dir = ?3 WHERE id = 'c1'");
    ASSERT_TRUE(st);
    st->bind(1, source).bind(2, filing).bind(3, local_mirror);
    ASSERT_TRUE(st->run());
  }
  void document(const std::optional<std::string>& name, const std::string& stored, const std::string& hash,
                const std::optional<std::string>& markdown = std::nullopt, const std::string& title = "文书标题") {
    auto c = open();
    ASSERT_TRUE(c.exec("DELETE FROM documents; DELETE FROM raw_files;"));
    auto rf = c.prepare("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) "
                        "VALUES ('r1', 'c1', ?1, ?2, ?3)");
    ASSERT_TRUE(rf);
    rf->bind(1, name).bind(2, stored).bind(3, hash);
    ASSERT_TRUE(rf->run());
    auto d = c.prepare("INSERT INTO documents (id, case_id, raw_file_id, doc_title, markdown_rel_path) "
                       "VALUES ('d1', 'c1', 'r1', ?1, ?2)");
    ASSERT_TRUE(d);
    d->bind(1, title).bind(2, markdown);
    ASSERT_TRUE(d->run());
  }
  Result<DocumentOriginal> resolve(std::string_view doc = "d1") {
    return resolve_document_original(db_path, vault, "c1", doc);
  }
  fs::path archive(std::string_view hash12) const { return db_path.parent_path() / "sources" / "c1" / hash12; }
};

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(DocumentOriginal, MirrorCopyWhenTheProjectFolderIsOutOfReach) {
  OriginalCase c;
  write_file(c.mirror / "证据/合同.PDF", "m");
  // The project folder is not mounted; the stored path lay inside it.
  c.folders(c.project.string(), std::nullopt, c.mirror.string());
  c.document("合同.PDF", (c.project / "证据/合同.PDF").string(), "");
  auto r = c.resolve();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, fs::canonical(c.mirror / "证据/合同.PDF"));
  EXPECT_EQ(r->file_name, "合同.PDF");
  EXPECT_EQ(r->ext, "pdf");

  // Stored with backslashes and a project text ending in one.
  c.folders("C:\\nas\\案件\\", std::nullopt, c.mirror.string());
  c.document("x", "C:\\nas\\案件\\证据\\合同.PDF", "");
  r = c.resolve();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, fs::canonical(c.mirror / "证据/合同.PDF"));
  EXPECT_EQ(r->file_name, "x");
  EXPECT_EQ(r->ext, "pdf");  // from the found file: the name has none
}

TEST(DocumentOriginal, StoredPathsOutsideEveryAllowedRootAreNeverTheAnswer) {
  OriginalCase c;
  write_file(c.dir.path() / "elsewhere/secret.txt", "s");
  c.document("secret.txt", (c.dir.path() / "elsewhere/secret.txt").string(), "");
  auto r = c.resolve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未找到文书原件文件: secret.txt");
  // Nor through a name that climbs out of the mirror, or a link out of it.
  write_file(c.mirror / "keep.txt", "k");
  fs::create_symlink(c.dir.path() / "elsewhere/secret.txt", c.mirror / "link.txt");
  c.folders(std::nullopt, std::nullopt, c.mirror.string());
  for (const char* name : {"../elsewhere/secret.txt", "link.txt"}) {
    c.document(name, "", "");
    r = c.resolve();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text, std::string("未找到文书原件文件: ") + name);
  }
  // Inside the vault, relative to it: found.
  write_file(c.vault / "cases/卷宗.pdf", "v");
  c.document("卷宗.pdf", "cases/卷宗.pdf", "");
  r = c.resolve();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, fs::canonical(c.vault / "cases/卷宗.pdf"));
}

TEST(DocumentOriginal, ArchivedCopies) {
  OriginalCase c;
  // Under the name as stored.
  write_file(c.archive(kHash.substr(0, 12)) / "合同.pdf", "a");
  c.document("合同.pdf", "/gone/合同.pdf", kHash);
  auto r = c.resolve();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, fs::canonical(c.archive(kHash.substr(0, 12)) / "合同.pdf"));

  // Under the cleaned name, and any file of the folder as a last resort.
  const std::string h2 = "bbbbbbbbbbbb";
  write_file(c.archive(h2) / "a_b_.pdf", "a");
  c.document("a:b?.pdf", "", h2);
  r = c.resolve();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path.filename(), "a_b_.pdf");
  EXPECT_EQ(r->file_name, "a:b?.pdf");
  const std::string h3 = "cccccccccccc";
  write_file(c.archive(h3) / "renamed.docx", "a");
  c.document("   ", "", h3);
  r = c.resolve();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->file_name, "renamed.docx");
  EXPECT_EQ(r->ext, "docx");

  // A hash of 11 characters names no archive folder.
  write_file(c.archive("ddddddddddd") / "x.pdf", "a");
  c.document("x.pdf", "", "ddddddddddd");
  EXPECT_FALSE(c.resolve());
}

TEST(DocumentOriginal, RunInputAndCaseFolders) {
  OriginalCase c;
  // The engine run's input, with a blank name: the found file names it.
  write_file(c.vault / "runs/r1/qa_report.json",
             R"({"run_config":{"input":"  )" + (c.vault / "imports/扫描件.PDF").string() + R"(  "}})");
  write_file(c.vault / "imports/扫描件.PDF", "p");
  c.document("  ", "", "", "runs/r1/doc.md");
  auto r = c.resolve();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->file_name, "扫描件.PDF");
  EXPECT_EQ(r->ext, "pdf");

  // A document without a raw file: its title in the project and filing folders.
  write_file(c.project / "卷宗/起诉状.docx", "f");
  c.folders(c.project.string(), (c.project / "卷宗").string(), std::nullopt);
  {
    auto conn = c.open();
    ASSERT_TRUE(conn.exec("DELETE FROM documents; DELETE FROM raw_files; INSERT INTO documents (id, case_id, "
                          "doc_title) VALUES ('d2', 'c1', '起诉状.docx');"));
  }
  r = c.resolve("d2");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, fs::canonical(c.project / "卷宗/起诉状.docx"));

  auto unknown = c.resolve("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "无法查询文书原件记录: Query returned no rows");
}

TEST(FilingDetection, StoresTheChosenSubFolderAsValidText) {
  cases_test::CaseDb db;
  const fs::path project = db.dir.path() / "p";
  const std::string odd = "卷宗\xff";
  write_file(project / odd / ".legal-case.json", R"({"case_name":"案"})");
  db.exec("INSERT INTO cases (id, name) VALUES ('c1', '案')");
  auto conn = db.open();
  detect_case_filing_dir(conn, "c1", "案", project.string());
  EXPECT_EQ(db.scalar("SELECT filing_dir FROM cases WHERE id = ?1", "c1"),
            text::to_valid_utf8((fs::canonical(project) / odd).string()));
}

}  // namespace
}  // namespace km::db
