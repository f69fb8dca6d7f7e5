// The data repairs of init_db on fixture vaults: stray raw files and page
// images brought inside the vault, party columns cleaned, seal-edge checks
// ignored, filing folders detected.
#include "db/core/repairs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "db/core/connection.h"
#include "db/core/hashes.h"
#include "test_support/vault_fixture.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using test::exec_ok;
using test::read_file;
using test::scalar;
using test::write_file;

// Each test gets a fresh vault with the real schema, inserts rows as an earlier run might have
// left them, calls repair() and reads the rows and files back. Calling the repair stage directly
// allows several rounds on one open connection, which stand for later starts.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema has to exist before the connection is used. An ASSERT in SetUp also keeps the
    // test body from running on a vault that failed to initialise.
    ASSERT_TRUE(init_db(v.db_path, v.root).has_value());
    c = v.open();
    exec_ok(c, "INSERT INTO cases (id, name) VALUES ('case_1', '甲诉乙')");
    outside = v.dir.path() / "outside";
  }

  // Runs the repair stage the way init_db does.
  void repair() { run_data_repairs(c, v.db_path, v.root); }

  // Stores the path and the hash exactly as given, without looking at the file, so a test can
  // insert rows that do not match the disk. project_path is left unset, as in a row from an older
  // database.
  void add_raw(const std::string& id, const std::string& name, const std::string& rel, const std::string& hash,
               const std::string& type = "pdf", const std::string& case_id = "case_1") {
    auto st = c.prepare("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_type) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    // A failed ASSERT in a helper leaves the helper and not the calling test, which then goes on
    // without the row.
    ASSERT_TRUE(st.has_value());
    st->bind_all(id, case_id, name, rel, hash, type);
    ASSERT_TRUE(st->run().has_value());
  }

  // Returns the stored text as it is, without resolving it, so a test can tell a vault-relative
  // path from an absolute one.
  std::string raw_path(const std::string& id) {
    return scalar(c, "SELECT file_rel_path FROM raw_files WHERE id = '" + id + "'");
  }
  std::string page_image(const std::string& id) {
    return scalar(c, "SELECT image_rel_path FROM pages WHERE id = '" + id + "'");
  }

  // Declared before the connection on purpose: members are destroyed in reverse order, so the
  // connection goes before the vault it has open.
  test::Vault v;
  Connection c;
  fs::path outside;
};

// --- Repair 1: raw files -------------------------------------------------------

TEST_F(RepairTest, StrayRawFileGetsAVerifiedCopyUnderSources) {
  write_file(outside / "a.pdf", "contract bytes");
  const std::string hash = *file_sha256(outside / "a.pdf");
  add_raw("raw_1", "a.pdf", (outside / "a.pdf").string(), hash);
  repair();
  // The database lies in out/vault under the root, and the copy goes to a sources folder beside
  // it: case id, the first 12 characters of the hash, then the file name. The stored path is
  // relative to the vault root.
  const std::string want = "out/vault/sources/case_1/" + hash.substr(0, 12) + "/a.pdf";
  EXPECT_EQ(raw_path("raw_1"), want);
  EXPECT_EQ(read_file(v.root / want), "contract bytes");
  EXPECT_TRUE(fs::exists(outside / "a.pdf"));  // the source stays

  // The repaired row is not selected again: a changed source does not matter.
  write_file(outside / "a.pdf", "changed");
  // The source no longer matches the stored hash at this point. If the row were picked up again,
  // its path or the copy could change; both must stay as they were.
  repair();
  EXPECT_EQ(raw_path("raw_1"), want);
  EXPECT_EQ(read_file(v.root / want), "contract bytes");
}

// The copy is where the stored path points; the project file keeps its
// identity beside it, through every later start, so re-import, the filing
// folder's transcripts and the folder rebases still find the file the
// lawyer sees.
TEST_F(RepairTest, TheProjectFileKeepsItsIdentityBesideTheCopy) {
  // raw_1 already has a project path and raw_2 has none. Both must end with the path of the
  // outside file, so for raw_2 the old stored path has to be kept before the path of the copy
  // replaces it.
  write_file(outside / "a.pdf", "contract bytes");
  const std::string hash = *file_sha256(outside / "a.pdf");
  add_raw("raw_1", "a.pdf", (outside / "a.pdf").string(), hash);
  exec_ok(c, "UPDATE raw_files SET project_path = file_rel_path WHERE id = 'raw_1'");
  // A row of an older database: no project path yet.
  write_file(outside / "b.pdf", "other bytes");
  add_raw("raw_2", "b.pdf", (outside / "b.pdf").string(), *file_sha256(outside / "b.pdf"));
  // The second round is the real check. By then file_rel_path names the copy, and filling
  // project_path from it again would lose the outside file.
  for (int start = 0; start < 2; ++start) {
    repair();
    EXPECT_EQ(raw_path("raw_1"), "out/vault/sources/case_1/" + hash.substr(0, 12) + "/a.pdf");
    EXPECT_EQ(scalar(c, "SELECT project_path FROM raw_files WHERE id = 'raw_1'"), (outside / "a.pdf").string());
    EXPECT_EQ(scalar(c, "SELECT project_path FROM raw_files WHERE id = 'raw_2'"), (outside / "b.pdf").string());
  }
}

// A name of blanks counts as missing and the name of the source file is used. Otherwise the row's
// name wins over the name on disk: the file b.pdf is stored under its row name, with ':' and '?'
// each replaced by '_', which gives 合同_草稿_.pdf.
TEST_F(RepairTest, RawFileNamesComeFromTheRowOrTheSourceAndAreCleaned) {
  write_file(outside / "x" / "扫描件.pdf", "one");
  write_file(outside / "y" / "b.pdf", "two");
  const auto h1 = *file_sha256(outside / "x" / "扫描件.pdf");
  const auto h2 = *file_sha256(outside / "y" / "b.pdf");
  add_raw("raw_blank", "  ", (outside / "x" / "扫描件.pdf").string(), h1);
  add_raw("raw_odd", "合同:草稿?.pdf", (outside / "y" / "b.pdf").string(), h2);
  repair();
  EXPECT_EQ(raw_path("raw_blank"), "out/vault/sources/case_1/" + h1.substr(0, 12) + "/扫描件.pdf");
  EXPECT_EQ(raw_path("raw_odd"), "out/vault/sources/case_1/" + h2.substr(0, 12) + "/合同_草稿_.pdf");
}

TEST_F(RepairTest, RawFileWithoutAMatchingSourceKeepsItsPath) {
  write_file(outside / "a.pdf", "bytes");
  const auto hash = *file_sha256(outside / "a.pdf");
  const std::string stored = (outside / "a.pdf").string();
  // Fifteen characters of the right hash are a true prefix, yet too little to prove that the file
  // is the same one.
  add_raw("raw_short", "a.pdf", stored, hash.substr(0, 15));
  // This hash has the full length but belongs to other content, so a file that merely exists at
  // the stored path is not enough.
  add_raw("raw_other", "a.pdf", stored, std::string(64, 'f'));
  add_raw("raw_gone", "a.pdf", (outside / "gone.pdf").string(), hash);
  // The hash is right, but no file is found under this drive path. The text has to come back
  // unchanged, backslashes included.
  add_raw("raw_drive", "a.pdf", "C:\\Cases\\a.pdf", hash);
  repair();
  EXPECT_EQ(raw_path("raw_short"), stored);
  EXPECT_EQ(raw_path("raw_other"), stored);
  EXPECT_EQ(raw_path("raw_gone"), (outside / "gone.pdf").string());
  EXPECT_EQ(raw_path("raw_drive"), "C:\\Cases\\a.pdf");
  // With no row accepted, even the empty folder must be absent: the source is checked before
  // anything is created.
  EXPECT_FALSE(fs::exists(v.db_path.parent_path() / "sources"));
}

TEST_F(RepairTest, ExistingTargetIsReusedOnlyWhenItHoldsTheSameBytes) {
  write_file(outside / "a.pdf", "full content of the source");
  const auto hash = *file_sha256(outside / "a.pdf");
  // Builds the path by the repair's own rule, so that the test can place a file there first. It
  // has to follow any change to that layout.
  const fs::path target = v.db_path.parent_path() / "sources" / "case_1" / hash.substr(0, 12) / "a.pdf";

  // Identical bytes already there: used as they are, not copied again.
  write_file(target, "full content of the source");
  // The content alone could not show a second copy, since the bytes are the same. Replacing the
  // file with a new one would change its inode number, so that is compared.
  struct stat before {};
  ::stat(target.c_str(), &before);
  add_raw("raw_same", "a.pdf", (outside / "a.pdf").string(), hash);
  repair();
  struct stat after {};
  ::stat(target.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(raw_path("raw_same"), "out/vault/sources/case_1/" + hash.substr(0, 12) + "/a.pdf");

  // A partial copy left behind by a failed copy is not trusted: replaced.
  write_file(target, "full con");
  // A new row is needed, because raw_same already points at the target and is settled. Same case,
  // hash and name lead to the same target, where the eight bytes "full con" fail the hash and are
  // replaced by the whole source.
  add_raw("raw_partial", "a.pdf", (outside / "a.pdf").string(), hash);
  repair();
  EXPECT_EQ(read_file(target), "full content of the source");
  EXPECT_EQ(raw_path("raw_partial"), "out/vault/sources/case_1/" + hash.substr(0, 12) + "/a.pdf");
}

// The stored path leads nowhere, so the source is found by a detour: raw file to its document, the
// document's transcript to its folder, and the report in that folder to run_config.input. The file
// named there still has the stored hash.
TEST_F(RepairTest, RawFileFoundThroughTheEngineRunReport) {
  write_file(outside / "orig.pdf", "run input bytes");
  const auto hash = *file_sha256(outside / "orig.pdf");
  write_file(v.root / "runs" / "r1" / "doc.md", "# doc");
  write_file(v.root / "runs" / "r1" / "qa_report.json",
             R"({"run_config": {"input": ")" + (outside / "orig.pdf").string() + R"("}})");
  add_raw("raw_run", "orig.pdf", "../moved/orig.pdf", hash);
  exec_ok(c, "INSERT INTO documents (id, case_id, raw_file_id, doc_title, markdown_rel_path) "
             "VALUES ('doc_1', 'case_1', 'raw_run', 't', 'runs/r1/doc.md')");
  repair();
  EXPECT_EQ(raw_path("raw_run"), "out/vault/sources/case_1/" + hash.substr(0, 12) + "/orig.pdf");
}

// Only the path argument changes; the rows are still those of the fixture's own database. The
// copies go beside the given database path, but that place is outside the root, so no
// vault-relative path can name the copy and the row keeps its old one.
TEST_F(RepairTest, DatabaseOutsideTheVaultCopiesButKeepsThePath) {
  write_file(outside / "a.pdf", "bytes");
  const auto hash = *file_sha256(outside / "a.pdf");
  add_raw("raw_1", "a.pdf", (outside / "a.pdf").string(), hash);
  const fs::path elsewhere = v.dir.path() / "elsewhere" / "case.db";
  run_data_repairs(c, elsewhere, v.root);
  EXPECT_TRUE(fs::exists(elsewhere.parent_path() / "sources" / "case_1" / hash.substr(0, 12) / "a.pdf"));
  EXPECT_EQ(raw_path("raw_1"), (outside / "a.pdf").string());
}

// With ".." as the case id, sources/../<hash part> would land next to the database instead of
// below sources. The last check looks at exactly that place.
TEST_F(RepairTest, CaseIdThatWouldLeaveTheSourcesFolderIsRefused) {
  write_file(outside / "a.pdf", "bytes");
  const auto hash = *file_sha256(outside / "a.pdf");
  exec_ok(c, "INSERT INTO cases (id, name) VALUES ('..', 'x')");
  add_raw("raw_1", "a.pdf", (outside / "a.pdf").string(), hash, "pdf", "..");
  repair();
  EXPECT_EQ(raw_path("raw_1"), (outside / "a.pdf").string());
  EXPECT_FALSE(fs::exists(v.db_path.parent_path() / hash.substr(0, 12)));
}

// --- Repair 2: page images -----------------------------------------------------

class PageRepairTest : public RepairTest {
 protected:
  // The base SetUp comes first because it creates the vault and the connection. The transcript
  // written here is what gives the page images a folder to be placed in.
  void SetUp() override {
    RepairTest::SetUp();
    write_file(v.root / "runs" / "r1" / "doc.md", "# one");
  }
  // The image must already be on disk, since its real hash is read here. The raw row then matches
  // an existing file inside the vault, so its own path needs no repair. A markdown of nullopt
  // stores NULL: a document without a transcript.
  void add_image_doc(const std::string& raw, const std::string& doc, const fs::path& image_rel,
                     const std::optional<std::string>& markdown) {
    add_raw(raw, image_rel.filename().string(), image_rel.string(), *file_sha256(v.root / image_rel), "image");
    auto st = c.prepare("INSERT INTO documents (id, case_id, raw_file_id, doc_title, markdown_rel_path) "
                        "VALUES (?1, 'case_1', ?2, 't', ?3)");
    st->bind_all(doc, raw, markdown);
    ASSERT_TRUE(st->run().has_value());
  }
  // The sequence number and the image path go in unchecked, so a test can store a page 0 or an
  // image that does not exist.
  void add_page(const std::string& id, const std::string& doc, const std::string& raw, std::int64_t seq,
                const std::string& image) {
    auto st = c.prepare("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path) "
                        "VALUES (?1, 'case_1', ?2, ?3, ?4, ?5)");
    st->bind_all(id, doc, raw, seq, image);
    ASSERT_TRUE(st->run().has_value());
  }
};

// Page numbers are padded to four digits as a minimum: 12345 keeps its five. Page 0 is named as
// page 1, and the extension is written in lower case, so scan.PNG gives page-0001.png. The empty
// path and the path to a missing file are both treated as stray.
TEST_F(PageRepairTest, StrayPageImageIsCopiedBesideTheTranscript) {
  write_file(v.root / "src" / "scan.PNG", "png bytes");
  add_image_doc("raw_1", "doc_1", "src/scan.PNG", "runs/r1/doc.md");
  add_page("pg_0", "doc_1", "raw_1", 0, "../elsewhere/p.png");
  add_page("pg_big", "doc_1", "raw_1", 12345, "");
  repair();
  EXPECT_EQ(page_image("pg_0"), "runs/r1/_pages/page-0001.png");
  EXPECT_EQ(page_image("pg_big"), "runs/r1/_pages/page-12345.png");
  EXPECT_EQ(read_file(v.root / "runs" / "r1" / "_pages" / "page-0001.png"), "png bytes");
}

// Three outcomes: the .JPG is copied beside the transcript, the .tiff is not taken and its page
// keeps the stored path, and the .webp has no transcript folder, so its page points at the source
// file itself.
TEST_F(PageRepairTest, ExtensionDecidesAndNoTranscriptMeansTheSourceItself) {
  write_file(v.root / "src" / "a.JPG", "jpg");
  write_file(v.root / "src" / "b.tiff", "tiff");
  write_file(v.root / "src" / "c.webp", "webp");
  add_image_doc("raw_a", "doc_a", "src/a.JPG", "runs/r1/doc.md");
  add_image_doc("raw_b", "doc_b", "src/b.tiff", "runs/r1/doc.md");
  add_image_doc("raw_c", "doc_c", "src/c.webp", std::nullopt);
  add_page("pg_a", "doc_a", "raw_a", 3, "missing.jpg");
  add_page("pg_b", "doc_b", "raw_b", 1, "missing.tiff");
  add_page("pg_c", "doc_c", "raw_c", 1, "");
  repair();
  EXPECT_EQ(page_image("pg_a"), "runs/r1/_pages/page-0003.jpg");
  EXPECT_EQ(page_image("pg_b"), "missing.tiff");
  EXPECT_EQ(page_image("pg_c"), "src/c.webp");
}

// All three documents have a page 1 and share runs/r1/_pages, so each asks for page-0001.png. The
// names other.md and third.md need no files behind them, because the shared folder is what matters
// here.
TEST_F(PageRepairTest, DocumentsSharingATranscriptFolderKeepTheirOwnPageImages) {
  write_file(v.root / "src" / "first.png", "first document page");
  write_file(v.root / "src" / "second.png", "second document page");
  write_file(v.root / "src" / "same.png", "first document page");
  add_image_doc("raw_1", "doc_1", "src/first.png", "runs/r1/doc.md");
  add_image_doc("raw_2", "doc_2", "src/second.png", "runs/r1/other.md");
  add_image_doc("raw_3", "doc_3", "src/same.png", "runs/r1/third.md");
  add_page("pg_1", "doc_1", "raw_1", 1, "");
  // Repairing pg_1 alone first settles who gets the plain name. With all three pages added at
  // once, the result would depend on the order in which the rows are visited.
  repair();
  add_page("pg_2", "doc_2", "raw_2", 1, "");
  add_page("pg_3", "doc_3", "raw_3", 1, "");
  repair();
  EXPECT_EQ(page_image("pg_1"), "runs/r1/_pages/page-0001.png");
  EXPECT_EQ(read_file(v.root / page_image("pg_1")), "first document page");
  // The name chosen for the second image is left open; the test asks that it differs and that it
  // leads to the second document's bytes. Overwriting the first file would fail the content check
  // on pg_1.
  EXPECT_NE(page_image("pg_2"), page_image("pg_1"));
  EXPECT_EQ(read_file(v.root / page_image("pg_2")), "second document page");
  // Byte-identical images may share one file.
  EXPECT_EQ(page_image("pg_3"), "runs/r1/_pages/page-0001.png");
  // Another run changes nothing.
  const auto before = page_image("pg_2");
  repair();
  EXPECT_EQ(page_image("pg_2"), before);
}

// The image exists but lies outside the transcript folder. Being present is enough: it is not
// moved, and no _pages folder is created.
TEST_F(PageRepairTest, PageWithAnExistingImageIsLeft) {
  write_file(v.root / "src" / "a.png", "a");
  write_file(v.root / "kept.png", "kept");
  add_image_doc("raw_1", "doc_1", "src/a.png", "runs/r1/doc.md");
  add_page("pg_1", "doc_1", "raw_1", 1, "kept.png");
  repair();
  EXPECT_EQ(page_image("pg_1"), "kept.png");
  EXPECT_FALSE(fs::exists(v.root / "runs" / "r1" / "_pages"));
}

// --- Repair 3: party columns ---------------------------------------------------

TEST_F(RepairTest, PartyColumnsAreCleanedAndInherited) {
  // The signature rows d_sig and d_sig_keep_role hold '' and NULL as bundle_parent, because both
  // mean that the document belongs to no bundle. The b and c rows are grouped by their shared raw
  // file, and the signature rows have none, so a withdrawn party cannot be inherited back.
  exec_ok(c, R"sql(
    INSERT INTO raw_files (id, case_id, file_name) VALUES ('raw_b', 'case_1', 'bundle.pdf'), ('raw_c', 'case_1', 'c.pdf');
    INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, submitting_party, party_reason,
                           material_role, evidence_no, bundle_parent) VALUES
      -- pair 1: a signature hit outside a bundle is withdrawn
      ('d_sig', 'case_1', NULL, 't', 'contract', 1, 'plaintiff', '落款命中：张三', 'submitted_evidence', '', ''),
      ('d_sig_keep_role', 'case_1', NULL, 't', 'contract', 1, 'plaintiff', '落款命中', 'other_role', '', NULL),
      ('d_sig_bundle', 'case_1', NULL, 't', 'contract', 1, 'plaintiff', '落款命中', 'submitted_evidence', '', 'd_x'),
      ('d_sig_list', 'case_1', NULL, 't', 'pleading', 1, 'plaintiff', '落款命中', 'submitted_evidence', '', ''),
      -- pair 2: lists and pleadings carry no evidence number
      ('d_notice', 'case_1', NULL, 't', 'court_notice', 1, '', '', '', '证1', ''),
      ('d_ev', 'case_1', NULL, 't', 'contract', 1, '', '', '', '证2', ''),
      -- pair 3: documents of a bundle inherit its first evidence list's party
      ('b_list2', 'case_1', 'raw_b', 't', 'evidence_list', 9, 'plaintiff', '', '', '', ''),
      ('b_list1', 'case_1', 'raw_b', 't', 'evidence_list', NULL, 'plaintiff', '', '', '', ''),
      ('b_doc', 'case_1', 'raw_b', 't', 'contract', 2, '', '', '', '', ''),
      -- a bundle with lists of two different parties inherits nothing
      ('c_list1', 'case_1', 'raw_c', 't', 'evidence_list', 1, 'plaintiff', '', '', '', ''),
      ('c_plead', 'case_1', 'raw_c', 't', 'pleading', 2, 'defendant', '', '', '', ''),
      ('c_doc', 'case_1', 'raw_c', 't', 'contract', 3, '', '', '', '', '');
  )sql");
  repair();
  // Joins party, reason, role and evidence number with '|'. In SQL a single NULL would make the
  // whole joined text NULL, so it is spelled out as 'NULL'; an empty field therefore means stored
  // empty text.
  auto row = [&](const char* id) {
    return scalar(c, std::string("SELECT COALESCE(submitting_party, 'NULL') || '|' || COALESCE(party_reason, 'NULL') "
                                 "|| '|' || COALESCE(material_role, 'NULL') || '|' || COALESCE(evidence_no, 'NULL') "
                                 "FROM documents WHERE id = '") + id + "'");
  };
  EXPECT_EQ(row("d_sig"), "|||");
  // The party and its reason are withdrawn, but the role is cleared just when it is
  // submitted_evidence; a different role is kept.
  EXPECT_EQ(row("d_sig_keep_role"), "||other_role|");
  EXPECT_EQ(row("d_sig_bundle"), "plaintiff|落款命中|submitted_evidence|");
  // The reason is the same signature hit, but a pleading keeps its party even outside a bundle.
  EXPECT_EQ(row("d_sig_list"), "plaintiff|落款命中|submitted_evidence|");
  EXPECT_EQ(row("d_notice"), "|||");
  EXPECT_EQ(row("d_ev"), "|||证2");
  // Both lists of the bundle name the plaintiff, though one has no start page. The document takes
  // the party, a reason that names the evidence list as its origin, and the role
  // submitted_evidence.
  EXPECT_EQ(row("b_doc"), "plaintiff|继承母包《证据目录》归属|submitted_evidence|");
  // A list is the source of the party and takes nothing itself: its reason and role stay empty.
  EXPECT_EQ(row("b_list1"), "plaintiff|||");
  // The evidence list says plaintiff and the pleading in the same file says defendant. With two
  // parties in one bundle, the document is left without one.
  EXPECT_EQ(row("c_doc"), "|||");
}

// --- Repair 4: seal-edge checks ------------------------------------------------

TEST(SealEdgeRule, DecisionTable) {
  struct Case {
    const char* text;
    bool seal_edge_only;
  };
  // The text counts when its doubt concerns marks at the edge and nothing else. A mention of a
  // signature rules it out even when that signature is clear, and a blurred edge without a mark is
  // not enough. A seal said to press on the body text is a real overlap, while the negated 未压在 is
  // not. Both lines of the two-line text concern edge marks, so it passes.
  for (const Case& t : std::vector<Case>{
           {"骑缝章印迹无法辨认", true},
           {"骑缝章无法辨认；落款签名（存疑", false},
           {"边缘残迹无法辨认", true},
           {"边缘模糊无法辨认", false},
           {"骑缝章无法辨认，签名清晰", false},
           {"印章清晰", false},
           {"骑缝章无法辨认\n侧边残印(存疑", true},
           {"骑缝章压在正文上，无法辨认", false},
           {"骑缝章未压在正文上，无法辨认", true},
       }) {
    // The text is added to the message because the loop runs all rows through one line, which
    // could not show which row failed.
    EXPECT_EQ(is_seal_edge_only_doubt(t.text), t.seal_edge_only) << t.text;
  }
  EXPECT_FALSE(has_overlap_wording("骑缝章未压在正文上，无法辨认"));
  EXPECT_TRUE(has_overlap_wording("骑缝章压在正文上，无法辨认"));
  EXPECT_FALSE(has_overlap_wording("印章未遮挡文字"));
  // The negation covers its own verb alone: 并未遮挡 is denied, but the later 叠压签名 stands and makes
  // the answer true.
  EXPECT_TRUE(has_overlap_wording("印章并未遮挡，但叠压签名"));
}

TEST_F(RepairTest, SealEdgeChecksAreIgnoredAndLawyerNotesKept) {
  // Each block isolates one condition. b1 has its doubt in the markdown and just 'x' as text,
  // while b2 has no markdown and is read from its text. b5 is blank and gives nothing to judge, b6
  // lies in a section that does not describe seals, and b7 mentions a signature. v8 shares b1 with
  // v1 but is already confirmed, so it must stay.
  exec_ok(c, R"sql(
    INSERT INTO blocks (id, case_id, section_key, content_text, content_markdown) VALUES
      ('b1', 'case_1', 'stamp_signature', 'x', '骑缝章印迹无法辨认'),
      ('b2', 'case_1', ' key_points ', '边缘残迹无法辨认', NULL),
      ('b3', 'case_1', 'layout_overview', '印章未遮挡文字', NULL),
      ('b4', 'case_1', 'layout_overview', '印章遮挡文字', NULL),
      ('b5', 'case_1', 'stamp_signature', '   ', NULL),
      ('b6', 'case_1', 'verbatim_text', '骑缝章印迹无法辨认', NULL),
      ('b7', 'case_1', 'stamp_signature', '骑缝章无法辨认，签名清晰', NULL);
    INSERT INTO pending_verifications (id, case_id, block_id, item_category, status, lawyer_note) VALUES
      ('v1', 'case_1', 'b1', 'low_confidence', 'pending', NULL),
      ('v2', 'case_1', 'b2', 'low_confidence', 'pending', '律师已看过'),
      ('v3', 'case_1', 'b3', 'stamp_overlap', 'pending', ''),
      ('v4', 'case_1', 'b4', 'stamp_overlap', 'pending', NULL),
      ('v5', 'case_1', 'b5', 'stamp_overlap', 'pending', NULL),
      ('v6', 'case_1', 'b6', 'low_confidence', 'pending', NULL),
      ('v7', 'case_1', 'b7', 'low_confidence', 'pending', NULL),
      ('v8', 'case_1', 'b1', 'low_confidence', 'confirmed', NULL);
  )sql");
  repair();
  // The time of the change differs from run to run, so the check asks whether verified_at is set,
  // as 1 or 0.
  auto state = [&](const char* id) {
    return scalar(c, std::string("SELECT status || '|' || COALESCE(lawyer_note, '') || '|' || (verified_at IS NOT NULL) "
                                 "FROM pending_verifications WHERE id = '") + id + "'");
  };
  const std::string note(kSealEdgeIgnoreNote);
  EXPECT_EQ(state("v1"), "ignored|" + note + "|1");
  EXPECT_EQ(state("v2"), "pending|律师已看过|0");  // the stored section key " key_points " is not a seal section
  // An overlap check is dropped when the text denies the overlap; b4, without the negation, keeps
  // its check open. The empty note counts as no note and is filled in.
  EXPECT_EQ(state("v3"), "ignored|" + note + "|1");
  EXPECT_EQ(state("v4"), "pending||0");
  EXPECT_EQ(state("v5"), "pending||0");
  EXPECT_EQ(state("v6"), "pending||0");
  EXPECT_EQ(state("v7"), "pending||0");
  EXPECT_EQ(state("v8"), "confirmed||0");

  // With the blanks gone from the key, the same row now qualifies. It was left pending, so the
  // next round sees it again; the status and time change, but the lawyer's own note is not
  // replaced.
  exec_ok(c, "UPDATE blocks SET section_key = 'key_points' WHERE id = 'b2'");
  repair();
  EXPECT_EQ(state("v2"), "ignored|律师已看过|1");
}

// --- Repair 5: filing folders --------------------------------------------------

TEST_F(RepairTest, FilingFoldersAreDetectedForCasesWithAProjectFolder) {
  const auto project = v.dir.path() / "project";
  // The marker file inside the subfolder is what the detection finds, and its content can be an
  // empty object.
  write_file(project / "卷宗_kESTRELmOUND" / ".legal-case.json", "{}");
  // One case should gain a folder, one has a source_dir of blanks and so nowhere to search, and
  // one already has a value that must win although the same project would match. Both uses of ?1
  // share the single bind below.
  auto st = c.prepare("INSERT INTO cases (id, name, source_dir, filing_dir) VALUES "
                      "('c_new', 'n', ?1, NULL), ('c_blank', 'n', '   ', NULL), ('c_set', 'n', ?1, 'kept')");
  st->bind(1, project.string());
  ASSERT_TRUE(st->run().has_value());
  repair();
  EXPECT_EQ(scalar(c, "SELECT filing_dir FROM cases WHERE id = 'c_new'"),
            fs::canonical(project / "卷宗_kESTRELmOUND").string());
  // The helper scalar returns SQL NULL as the text "<null>", so this means the column was left
  // unset and not filled with empty text.
  EXPECT_EQ(scalar(c, "SELECT filing_dir FROM cases WHERE id = 'c_blank'"), "<null>");
  EXPECT_EQ(scalar(c, "SELECT filing_dir FROM cases WHERE id = 'c_set'"), "kept");
}

// The raw file would qualify, with its source present and its hash right, so the missing vault
// folder alone stops it. The pleading's evidence number is still cleared, which shows that the
// repairs working on columns alone go on.
TEST_F(RepairTest, UnresolvableVaultSkipsOnlyTheFileRepairs) {
  write_file(outside / "a.pdf", "bytes");
  add_raw("raw_1", "a.pdf", (outside / "a.pdf").string(), *file_sha256(outside / "a.pdf"));
  exec_ok(c, "INSERT INTO documents (id, case_id, doc_title, doc_type, evidence_no) "
             "VALUES ('d', 'case_1', 't', 'pleading', '证1')");
  run_data_repairs(c, v.db_path, v.dir.path() / "no_such_vault");
  EXPECT_EQ(raw_path("raw_1"), (outside / "a.pdf").string());
  EXPECT_EQ(scalar(c, "SELECT evidence_no FROM documents WHERE id = 'd'"), "");
}

}  // namespace
}  // namespace km::db
