// The import scan and its walk over real folders and a real case database;
// archives go through a fake unpacker that writes what it is told.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/cases/folder_rules.h"
#include "db/core/file_digest.h"
#include "db/core/hashes.h"
#include "db/import/import_scan.h"
#include "test_support/case_fixture.h"
#include "test_support/files.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using km::test::write_file;

struct ScanFixture : ::testing::Test {
  cases_test::CaseDb db;
  fs::path drop = db.dir.path() / "drop";
  std::vector<fs::path> unpacked_archives;
  // Members the fake unpacker reports for an archive, by archive file name.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> members;

  void SetUp() override {
    clear_digest_memo();
    fs::create_directories(drop);
    db.exec("INSERT INTO cases (id, name) VALUES ('case_1', '甲诉乙')");
  }

  ArchiveContext archives() {
    ArchiveContext a;
    a.staging_dir = db.root / "out" / "vault" / "zip_staging" / "case_1";
    a.unpack = [this](const fs::path& zip, const fs::path& staging) {
      unpacked_archives.push_back(zip);
      std::vector<UnpackedZipFile> out;
      for (const auto& [name, content] : members[zip.filename().string()]) {
        const fs::path p = staging / zip.stem() / name;
        write_file(p, content);
        out.push_back({p, fs::path(name).filename().string(), content.size(), "", name});
      }
      return out;
    };
    return a;
  }

  std::vector<ScannedImportFile> scan(const std::vector<std::string>& paths,
                                      std::optional<std::string> case_id = std::string("case_1")) {
    return scan_import_paths(paths, db.db_path, case_id, archives());
  }

  static std::vector<std::string> names(const std::vector<ScannedImportFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.file_name);
    return out;
  }

  void add_raw_file(const std::string& id, const std::string& hash, std::int64_t size) {
    db.exec("INSERT INTO raw_files (id, case_id, file_name, file_hash, file_size) VALUES ('" + id + "', 'case_1', 'x', '" +
            hash + "', " + std::to_string(size) + ")");
  }
};

TEST_F(ScanFixture, ProgramFilesAreLeftOutOfFolderWalksOnly) {
  for (const char* p : {"a.pdf", "README.md", "笔录_转录.md", "x_VLM转录.md", "归位报告_1.md", "_案件索引.md",
                        "work/w.pdf", "deep/_pages/p.png", "deep/__pycache__/c.txt", "隼丘交付/d.docx",
                        "97_归档/05_工作/skip.pdf", "other/05_工作/keep.pdf", "report.pdf", "report_转录.md",
                        "sub/b.txt", "sub/.hidden.pdf", "sub/tool.exe"}) {
    write_file(drop / p, std::string("content of ") + p);
  }
  EXPECT_EQ(names(scan({drop.string()})),
            (std::vector<std::string>{"a.pdf", "keep.pdf", "b.txt"}));
  // Given directly, the same files are offered.
  EXPECT_EQ(names(scan({(drop / "README.md").string(), (drop / "report.pdf").string(),
                        (drop / "笔录_转录.md").string()})),
            (std::vector<std::string>{"README.md", "report.pdf", "笔录_转录.md"}));
  // A skipped folder given to the scan itself is skipped too.
  EXPECT_TRUE(scan({(drop / "work").string()}).empty());
}

TEST_F(ScanFixture, ExportManifestsByPathAndByContent) {
  write_file(drop / "exports" / "brief.docx", "our export");
  write_file(drop / "exports" / "note.txt", "lawyer's own note");
  write_file(drop / "elsewhere" / "copy.docx", "copied export");
  write_file(drop / "exports" / kExportManifestName,
             R"({"exports":{"brief.docx":{},"gone.pdf":{"sha256":")" + sha256_hex("copied export") + R"("}}})");
  EXPECT_EQ(names(scan({(drop / "exports").string(), (drop / "elsewhere").string()})),
            (std::vector<std::string>{"note.txt"}));
}

TEST_F(ScanFixture, ImportedIgnoredAndRepeatedFilesAreOfferedOnce) {
  write_file(drop / "imported.pdf", "already in the case");
  write_file(drop / "ignored.pdf", "ignored by path");
  write_file(drop / "ignored_by_hash.pdf", "ignored by content");
  write_file(drop / "twice.pdf", "reached twice");
  write_file(drop / "empty.txt", "");
  add_raw_file("raw_1", sha256_hex("already in the case"), 19);
  db.exec("INSERT INTO case_ignored_files (case_id, file_hash, file_name, file_path) VALUES ('case_1', 'meta_x', "
          "'ignored.pdf', '" + (drop / "ignored.pdf").string() + "'), ('case_1', '" +
          sha256_hex("ignored by content") + "', 'i.pdf', '')");

  auto files = scan({drop.string(), (drop / "twice.pdf").string()});
  EXPECT_EQ(names(files), (std::vector<std::string>{"empty.txt", "twice.pdf"}));
  EXPECT_EQ(files[0].sha256, "");  // an empty file has no digest
  EXPECT_EQ(files[1].sha256, sha256_hex("reached twice"));
  EXPECT_EQ(files[1].cloud_status, "local");
  // Without a case nothing is left out as imported or ignored.
  EXPECT_EQ(scan({drop.string()}, std::nullopt).size(), 5u);
}

TEST_F(ScanFixture, ASameSizeEditKeepingItsTimeIsOfferedOnTheNextScan) {
  // Scanned once (its digest remembered), then imported, then edited to
  // other bytes of the same length with its modification time put back, as
  // cp -p or rsync -t leave it: the next scan in the same process reads it.
  const fs::path f = drop / "合同.pdf";
  write_file(f, "version one");
  ASSERT_EQ(names(scan({drop.string()})), (std::vector<std::string>{"合同.pdf"}));
  add_raw_file("raw_1", sha256_hex("version one"), 11);
  EXPECT_TRUE(scan({drop.string()}).empty());

  const auto modified = fs::last_write_time(f);
  write_file(f, "version two");
  fs::last_write_time(f, modified);
  const auto files = scan({drop.string()});
  ASSERT_EQ(names(files), (std::vector<std::string>{"合同.pdf"}));
  EXPECT_EQ(files[0].sha256, sha256_hex("version two"));
}

TEST_F(ScanFixture, HashingBudgetAndTheDuplicatePass) {
  // 5 MiB, no imported file of that size, no content-ignored file: unhashed.
  write_file(drop / "big" / "large.pdf", std::string(5 * 1024 * 1024, 'L'));
  auto files = scan({(drop / "big").string()});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sha256, "");

  // Twenty distinct 4 MiB files: sixteen fill the 64 MiB budget in the walk,
  // the four left share their size and are hashed afterwards.
  for (int i = 0; i < 20; ++i) {
    write_file(drop / "four" / (std::to_string(100 + i) + ".pdf"), std::string(4 * 1024 * 1024, static_cast<char>('a' + i)));
  }
  files = scan({(drop / "four").string()});
  ASSERT_EQ(files.size(), 20u);
  for (const auto& f : files) EXPECT_EQ(f.sha256.size(), 64u) << f.file_name;

  // Two unhashed copies of one large file: the one met first is kept.
  write_file(drop / "dups" / "a.pdf", std::string(5 * 1024 * 1024, 'D'));
  write_file(drop / "dups" / "b.pdf", std::string(5 * 1024 * 1024, 'D'));
  files = scan({(drop / "dups").string()});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].file_name, "a.pdf");
  EXPECT_EQ(files[0].sha256, sha256_hex(std::string(5 * 1024 * 1024, 'D')));

  // A large file whose size equals an imported file's is always hashed.
  add_raw_file("raw_big", sha256_hex(std::string(5 * 1024 * 1024, 'L')), 5 * 1024 * 1024);
  EXPECT_TRUE(scan({(drop / "big").string()}).empty());
}

TEST_F(ScanFixture, ArchivesOfferTheirImportableMembers) {
  write_file(drop / "a" / "证据.zip", "zip one");
  write_file(drop / "b" / "证据.zip", "zip two");
  members["证据.zip"] = {{"合同.pdf", "member"}, {"tool.exe", "binary"}};
  auto files = scan({drop.string()});
  // The fake unpacker lays both archives into one folder: the second
  // archive's member is the same file, so it is offered once. The real
  // unpack tool names each archive's folder by its digest.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].file_name, "合同.pdf");
  EXPECT_EQ(files[0].zip_source, "合同.pdf");  // as the (fake) tool reported it
  EXPECT_EQ(files[0].ext, "pdf");
  EXPECT_EQ(files[0].sha256, sha256_hex("member"));
  EXPECT_TRUE(files[0].path.starts_with((db.root / "out" / "vault" / "zip_staging" / "case_1").string()));
  EXPECT_EQ(unpacked_archives.size(), 2u);

  // A pipe named like an archive is never handed to the unpacker.
  ASSERT_EQ(::mkfifo((drop / "pipe.zip").c_str(), 0600), 0);
  unpacked_archives.clear();
  scan({(drop / "pipe.zip").string()});
  EXPECT_TRUE(unpacked_archives.empty());
}

TEST_F(ScanFixture, ALooseFileAndAnArchiveMemberWithTheSameBytesAreOfferedOnceAsTheLooseFile) {
  // Too large to be hashed in the walk, so only the duplicate pass can see
  // that the loose copy and the member (whose digest the tool reports) are
  // one file. The loose one, which the lawyer sees in the folder, is kept,
  // whichever of the two the walk met first.
  const std::string bytes(5 * 1024 * 1024, 'Z');
  write_file(drop / "a_zip" / "卷宗.zip", "zip");
  write_file(drop / "b_loose" / "借条.pdf", bytes);
  write_file(drop / "b_loose" / "other.pdf", std::string(5 * 1024 * 1024, 'O'));  // same size, other bytes
  ArchiveContext a = archives();
  a.unpack = [&](const fs::path&, const fs::path& staging) {
    const fs::path p = staging / "卷宗" / "借条副本.pdf";
    write_file(p, bytes);
    return std::vector<UnpackedZipFile>{{p, "借条副本.pdf", bytes.size(), sha256_hex(bytes), "借条副本.pdf"}};
  };
  auto files = scan_import_paths({drop.string()}, db.db_path, std::string("case_1"), a);
  ASSERT_EQ(names(files), (std::vector<std::string>{"other.pdf", "借条.pdf"}));
  for (const auto& f : files) EXPECT_FALSE(f.zip_source) << f.file_name;
  EXPECT_EQ(files[1].sha256, sha256_hex(bytes));

  // The member alone is offered.
  fs::remove_all(drop / "b_loose");
  files = scan_import_paths({drop.string()}, db.db_path, std::string("case_1"), a);
  ASSERT_EQ(names(files), (std::vector<std::string>{"借条副本.pdf"}));
}

TEST_F(ScanFixture, HostileManifestsAndUnpackedPathsOutsideStaging) {
  // A manifest too large to be one of ours, and one that is a pipe: both
  // are passed over, and the files beside them are offered.
  write_file(drop / "big" / "a.pdf", "a");
  {
    std::ofstream(drop / "big" / kExportManifestName) << "{}";
    fs::resize_file(drop / "big" / kExportManifestName, kMaxExportManifestBytes + 1);
  }
  write_file(drop / "pipe" / "b.pdf", "b");
  ASSERT_EQ(::mkfifo((drop / "pipe" / kExportManifestName).c_str(), 0600), 0);
  EXPECT_EQ(names(scan({(drop / "big").string(), (drop / "pipe").string()})),
            (std::vector<std::string>{"a.pdf", "b.pdf"}));

  // An unpacker that reports a file outside the staging folder: not offered.
  write_file(drop / "z" / "x.zip", "zip");
  write_file(drop / "elsewhere.pdf", "not a member");
  ArchiveContext a = archives();
  a.unpack = [&](const fs::path&, const fs::path&) {
    return std::vector<UnpackedZipFile>{{drop / "elsewhere.pdf", "elsewhere.pdf", 12, "", "x.zip"}};
  };
  EXPECT_TRUE(scan_import_paths({(drop / "z").string()}, db.db_path, std::string("case_1"), a).empty());
}

TEST_F(ScanFixture, CloudStubsAreOfferedWithoutDownloading) {
  write_file(drop / ".report.pdf.icloud", "stub");
  write_file(drop / ".卷宗.zip.icloud", "stub");
  auto files = scan({drop.string()});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].file_name, "report.pdf");
  EXPECT_EQ(files[0].cloud_status, "cloud_only");
  EXPECT_EQ(files[0].cloud_stub_path, (drop / ".report.pdf.icloud").string());
  EXPECT_EQ(files[0].sha256, file_fingerprint(drop / ".report.pdf.icloud"));
  EXPECT_EQ(files[1].file_name, "卷宗.zip");
  EXPECT_EQ(files[1].ext, "zip");
  EXPECT_EQ(files[1].cloud_status, "cloud_only");
  EXPECT_TRUE(unpacked_archives.empty());
}

TEST_F(ScanFixture, LinksPipesAndCyclesEndTheWalk) {
  write_file(drop / "case" / "a.pdf", "a");
  fs::create_directory_symlink(drop / "case", drop / "case" / "loop");
  fs::create_directory_symlink("/", drop / "case" / "root");
  fs::create_symlink(drop / "case" / "a.pdf", drop / "case" / "alias.pdf");
  ASSERT_EQ(::mkfifo((drop / "case" / "pipe.pdf").c_str(), 0600), 0);
  auto files = scan({(drop / "case").string()});
  // The file link resolves to a.pdf, already met; the folder links are not entered.
  EXPECT_EQ(names(files), (std::vector<std::string>{"a.pdf"}));
  // A folder link given directly is walked.
  EXPECT_EQ(names(scan({(drop / "case" / "loop").string()})), (std::vector<std::string>{"a.pdf"}));
}

TEST_F(ScanFixture, OfferedPathsAreCanonicalWhicheverSpellingReachedTheFolder) {
  write_file(drop / "real" / "sub" / "a.pdf", "a");
  fs::create_directory_symlink(drop / "real", drop / "via_link");
  const std::string want = fs::canonical(drop / "real" / "sub" / "a.pdf").string();
  const std::vector<std::vector<std::string>> given = {
      {(drop / "via_link").string()},
      {(drop / "via_link" / "sub").string()},
      {(drop / "real" / "sub" / ".." / "sub").string()},
      {(drop / "via_link" / "sub").string(), (drop / "real" / "sub" / "a.pdf").string(), drop.string()},
  };
  for (const auto& paths : given) {
    const auto files = scan(paths);
    ASSERT_EQ(files.size(), 1u) << paths.front();
    EXPECT_EQ(files[0].path, want) << paths.front();
  }
}

TEST_F(ScanFixture, AFileReachedAgainByAnyRoadIsOfferedOnce) {
  // Empty, so no digest can tell the second meeting: only the path does.
  const fs::path tree = drop / "tree";
  write_file(tree / "a.pdf", "");
  write_file(tree / "sub" / "b.pdf", "");
  fs::create_directories(drop / "elsewhere");
  fs::create_symlink(tree / "sub" / "b.pdf", drop / "elsewhere" / "link_to_b.pdf");
  const std::string d = tree.string();
  const std::string sub = (tree / "sub").string();
  const std::string b = (tree / "sub" / "b.pdf").string();
  const std::string link = (drop / "elsewhere" / "link_to_b.pdf").string();
  const std::vector<std::vector<std::string>> given = {
      {d, d}, {sub, d}, {d, sub}, {d, b}, {b, d}, {sub, link}, {link, sub},
  };
  for (const auto& paths : given) {
    clear_digest_memo();
    std::vector<std::string> got = names(scan(paths, std::nullopt));
    std::sort(got.begin(), got.end());
    const bool whole = std::find(paths.begin(), paths.end(), d) != paths.end();
    const std::vector<std::string> want = whole ? std::vector<std::string>{"a.pdf", "b.pdf"}
                                                : std::vector<std::string>{"b.pdf"};
    EXPECT_EQ(got, want) << paths[0] << " then " << paths[1];
  }
}

TEST_F(ScanFixture, ARescanTellsChangedRenamedAddedAndRemovedFilesFromUnchangedOnes) {
  // Folders given out of byte order ("卷10" sorts before "卷2"), all their
  // files imported, scanned once so the digest memo is warm; then, between
  // two scans: one file grows, one keeps its length but gets other bytes and
  // a later time, one is rewritten with the same bytes and a later time, one
  // is renamed, one added and one removed.
  std::map<std::string, std::string> content = {
      {"卷2/c.pdf", "third, same length"}, {"卷2/d.pdf", "fourth, to rename"}, {"卷10/b.pdf", "second file"},
      {"卷1/a.pdf", "first file"},         {"卷1/gone.pdf", "removed later"},  {"卷1/kept.pdf", "never touched"}};
  int n = 0;
  for (const auto& [rel, body] : content) {
    write_file(drop / rel, body);
    add_raw_file("raw_" + std::to_string(n++), sha256_hex(body), static_cast<std::int64_t>(body.size()));
  }
  const std::vector<std::string> given = {(drop / "卷2").string(), (drop / "卷10").string(), (drop / "卷1").string()};
  const std::string root = fs::canonical(drop).string() + "/";
  const auto listed = [&](const std::vector<ScannedImportFile>& files) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : files) out.emplace_back(f.path.substr(root.size()), f.sha256);
    return out;
  };
  const auto on_disk = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [rel, body] : content) out.emplace_back(rel, sha256_hex(body));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(scan(given).empty());
  ASSERT_EQ(listed(scan(given, std::nullopt)), on_disk());

  const auto later = [](const fs::path& f) { fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5)); };
  content["卷1/a.pdf"] = "first file, grown";
  write_file(drop / "卷1" / "a.pdf", content["卷1/a.pdf"]);
  content["卷2/c.pdf"] = "THIRD, SAME LENGTH";
  write_file(drop / "卷2" / "c.pdf", content["卷2/c.pdf"]);
  later(drop / "卷2" / "c.pdf");
  write_file(drop / "卷10" / "b.pdf", content["卷10/b.pdf"]);
  later(drop / "卷10" / "b.pdf");
  fs::rename(drop / "卷2" / "d.pdf", drop / "卷2" / "e.pdf");
  content["卷2/e.pdf"] = content["卷2/d.pdf"];
  content.erase("卷2/d.pdf");
  content["卷10/new.pdf"] = "added between scans";
  write_file(drop / "卷10" / "new.pdf", content["卷10/new.pdf"]);
  fs::remove(drop / "卷1" / "gone.pdf");
  content.erase("卷1/gone.pdf");

  // The case is offered what it does not hold, each with its new digest.
  EXPECT_EQ(listed(scan(given)), (std::vector<std::pair<std::string, std::string>>{
                                     {"卷1/a.pdf", sha256_hex("first file, grown")},
                                     {"卷10/new.pdf", sha256_hex("added between scans")},
                                     {"卷2/c.pdf", sha256_hex("THIRD, SAME LENGTH")}}));
  // Without a case every file is listed with the digest of what it holds now.
  EXPECT_EQ(listed(scan(given, std::nullopt)), on_disk());
}

TEST_F(ScanFixture, AnUnhashedCopyDroppedAfterTheWalkLeavesTheAnswerInOrder) {
  // "b" is walked first, so the copy in "a" is the one dropped, and it is
  // the first file met of "a": the files after it still sort before "b"'s.
  const std::string large(5 * 1024 * 1024, 'D');
  write_file(drop / "b" / "1.pdf", large);
  write_file(drop / "b" / "2.pdf", "b two");
  write_file(drop / "a" / "1.pdf", large);
  write_file(drop / "a" / "2.pdf", "a two");
  const std::string root = fs::canonical(drop).string() + "/";
  std::vector<std::string> tails;
  for (const auto& f : scan({(drop / "b").string(), (drop / "a").string()})) tails.push_back(f.path.substr(root.size()));
  EXPECT_EQ(tails, (std::vector<std::string>{"a/2.pdf", "b/1.pdf", "b/2.pdf"}));
}

TEST_F(ScanFixture, TheAnswerIsSortedByPathBytes) {
  for (const char* p : {"b.pdf", "B.pdf", "a/z.pdf", "a-z.pdf"}) write_file(drop / p, p);
  auto files = scan({(drop / "b.pdf").string(), drop.string()});
  std::vector<std::string> tails;
  for (const auto& f : files) tails.push_back(f.path.substr(fs::canonical(drop).string().size()));
  EXPECT_EQ(tails, (std::vector<std::string>{"/B.pdf", "/a-z.pdf", "/a/z.pdf", "/b.pdf"}));
}

TEST_F(ScanFixture, WithinAFolderLocalFilesComeFirstThenNamesInByteOrder) {
  // Met in that order: the first of two equal files is the one offered, and
  // a local file wins over its stub, whose name sorts before it.
  write_file(drop / "same" / "b.pdf", "same bytes");
  write_file(drop / "same" / "a.pdf", "same bytes");
  write_file(drop / "same" / "B.pdf", "same bytes too");
  write_file(drop / "cloud" / ".r.pdf.icloud", "stub");
  write_file(drop / "cloud" / "r.pdf", "local");
  const std::string root = fs::canonical(drop).string();
  struct Want {
    std::string tail, name, sha256, cloud_status;
    std::uint64_t size;
  };
  const std::vector<Want> want = {
      {"/cloud/r.pdf", "r.pdf", *file_sha256(drop / "cloud" / "r.pdf"), "local", 5},
      {"/same/B.pdf", "B.pdf", *file_sha256(drop / "same" / "B.pdf"), "local", 14},
      {"/same/a.pdf", "a.pdf", *file_sha256(drop / "same" / "a.pdf"), "local", 10},
  };
  auto files = scan({(drop / "same").string(), (drop / "cloud").string()});
  ASSERT_EQ(files.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].tail);
    EXPECT_EQ(files[i].path, root + want[i].tail);
    EXPECT_EQ(files[i].file_name, want[i].name);
    EXPECT_EQ(files[i].ext, "pdf");
    EXPECT_EQ(files[i].size_bytes, want[i].size);
    EXPECT_EQ(files[i].sha256, want[i].sha256);
    EXPECT_EQ(files[i].cloud_status, want[i].cloud_status);
    EXPECT_FALSE(files[i].cloud_stub_path);
    EXPECT_FALSE(files[i].zip_source);
  }
}

// --- The project folder derived from the scanned paths ------------------------

struct SourceDirFixture : ScanFixture {
  FolderRules rules{[](const fs::path& f, const fs::path& vault) {
    return fs::path(f).filename() == "Desktop" || is_forbidden_project_folder(f, vault);
  }};
  std::optional<std::string> derive(const std::vector<std::string>& paths) {
    return ensure_case_source_dir(db.db_path, db.root, "case_1", paths, rules);
  }
  std::string stored() { return db.scalar("SELECT source_dir FROM cases WHERE id = 'case_1'"); }
};

TEST_F(SourceDirFixture, DerivedFromFoldersFirstThenFromParents) {
  const std::string root = fs::canonical(drop).string();
  write_file(drop / "cases" / "a" / "1.pdf", "1");
  write_file(drop / "cases" / "b" / "2.pdf", "2");
  write_file(drop / "other" / "3.pdf", "3");
  write_file(drop / "Desktop" / "4.pdf", "4");

  EXPECT_EQ(derive({"  ", (drop / "missing").string()}), std::nullopt);
  EXPECT_EQ(stored(), "<null>");
  EXPECT_EQ(derive({(drop / "Desktop" / "4.pdf").string()}), std::nullopt);  // forbidden parent
  EXPECT_EQ(derive({(drop / "cases" / "a" / "1.pdf").string(), (drop / "cases" / "b" / "2.pdf").string()}),
            root + "/cases");
  EXPECT_EQ(stored(), root + "/cases");

  // A stored folder is kept; white space alone counts as none.
  EXPECT_EQ(derive({(drop / "other").string()}), root + "/cases");
  db.exec("UPDATE cases SET source_dir = '   ' WHERE id = 'case_1'");
  EXPECT_EQ(derive({(drop / "other" / "3.pdf").string(), (drop / "cases" / "a").string()}), root + "/cases/a");
}

TEST_F(SourceDirFixture, NothingInsideTheFilingFolderOrForAnUnknownCase) {
  write_file(drop / "filing" / "sub" / "1.pdf", "1");
  db.exec("UPDATE cases SET filing_dir = '" + drop.string() + "/filing' WHERE id = 'case_1'");
  EXPECT_EQ(derive({(drop / "filing" / "sub").string()}), std::nullopt);
  EXPECT_EQ(stored(), "<null>");
  EXPECT_EQ(ensure_case_source_dir(db.db_path, db.root, "case_none", {drop.string()}, rules), std::nullopt);
}

}  // namespace
}  // namespace km::db
