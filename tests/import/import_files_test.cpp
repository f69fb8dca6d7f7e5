// The import's file rules: which files are import kinds, how a folder is
// listed and ordered, export manifests and the staging folder of archives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "db/import/import_files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using km::test::write_file;

TEST(ImportFiles, ImportableExtension) {
  km::test::TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "A.PDF", "x");
  write_file(d / "a.doc", "x");
  write_file(d / "a.ods", "x");
  write_file(d / "scan.Tiff", "x");
  write_file(d / ".hidden.pdf", "x");
  write_file(d / "noext", "x");
  write_file(d / "trailing.", "x");
  write_file(d / std::string("bad\xff.pdf"), "x");
  write_file(d / ".report.pdf.icloud", "stub");
  fs::create_directories(d / "x.pdf");
  fs::create_symlink(d / "A.PDF", d / "link.pdf");
  ASSERT_EQ(::mkfifo((d / "pipe.pdf").c_str(), 0600), 0);

  const struct {
    const char* name;
    std::optional<std::string> kind;
  } cases[] = {
      {"A.PDF", "pdf"},        {"a.doc", std::nullopt},      {"a.ods", std::nullopt},
      {"scan.Tiff", "tiff"},   {".hidden.pdf", std::nullopt}, {"noext", std::nullopt},
      {"trailing.", std::nullopt}, {"bad\xff.pdf", std::nullopt}, {"x.pdf", std::nullopt},
      {"link.pdf", "pdf"},     {"pipe.pdf", std::nullopt},   {"missing.pdf", std::nullopt},
      // The file an iCloud stub stands for counts although it is not on disk.
      {"report.pdf", "pdf"},   {".report.pdf.icloud", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(importable_extension(d / c.name), c.kind) << c.name;
}

TEST(ImportFiles, ListingKeepsStubsAndPutsThemLast) {
  km::test::TempDir dir;
  const fs::path d = dir.path();
  for (const char* name : {"b.pdf", ".a.pdf.icloud", ".hidden", "a.pdf", "sub"}) write_file(d / name, "x");
  write_file(d / std::string("bad\xfe.pdf"), "x");

  std::vector<fs::path> entries = collect_dir_entries(d);
  std::sort(entries.begin(), entries.end(), cmp_local_before_icloud_stub);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.pdf", "b.pdf", "sub", ".a.pdf.icloud"}));
  EXPECT_TRUE(collect_dir_entries(d / "missing").empty());
  // Components are compared, so "a/b" sorts before "a-b" ('/' ends a name).
  EXPECT_TRUE(cmp_local_before_icloud_stub("/x/a/b", "/x/a-b"));
}

TEST(ImportFiles, ExportManifest) {
  km::test::TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "kept.docx", "x");
  write_file(d / kExportManifestName,
             R"({"exports":{"kept.docx":{"sha256":"  ABCDEF  "},"gone.md":{"sha256":"   "},"sub/x.md":{}},"other":1})");
  std::set<fs::path> paths;
  std::unordered_set<std::string> hashes;
  read_export_manifest(d, paths, hashes);
  EXPECT_EQ(paths, (std::set<fs::path>{fs::canonical(d / "kept.docx"), d / "gone.md", d / "sub/x.md"}));
  EXPECT_EQ(hashes, (std::unordered_set<std::string>{"abcdef"}));

  for (const char* bad : {"not json", R"({"exports":[1]})", R"([1,2])", ""}) {
    write_file(d / kExportManifestName, bad);
    std::set<fs::path> p;
    std::unordered_set<std::string> h;
    read_export_manifest(d, p, h);
    EXPECT_TRUE(p.empty() && h.empty()) << bad;
  }
}

TEST(ImportFiles, StagingFolderIsAlwaysDirectlyInZipStaging) {
  const fs::path vault = "/v";
  const fs::path base = vault / "out" / "vault" / "zip_staging";
  const struct {
    std::optional<std::string> id;
    const char* folder;
  } cases[] = {
      {std::nullopt, "_manual"}, {"", "_manual"},      {"  ", "_manual"},      {".", "_manual"},
      {"..", "_manual"},         {"a/b", "_manual"},    {"a\\b", "_manual"},    {"C:x", "_manual"},
      {" case_1 ", "case_1"},    {"case_abc", "case_abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(zip_staging_dir(vault, c.id), base / c.folder) << c.id.value_or("<none>");
}

}  // namespace
}  // namespace km::db
