// The case folder walk, conflict names, the copy with parents and the mirror
// digest, on real folders in a temporary directory: what enters a file map
// and what never does (links, pipes, sockets, stubs, marked files), and that
// a copy never writes through a link or leaves a partial file.
#include "db/folders/case_walk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <set>

#include "db/core/folder_probes.h"
#include "platform/file_attributes.h"
#include "test_support/temp_dir.h"
#include "test_support/vault_fixture.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using km::db::test::read_file;
using km::db::test::write_file;

std::set<std::string> keys(const FileMap& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

void set_mtime(const fs::path& p, time_t seconds) {
  const struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Marks the paths it is given as online-only for the life of the object.
class MarkedOffline final : public platform::FileAttributeProvider {
 public:
  explicit MarkedOffline(std::set<fs::path> marked) : marked_(std::move(marked)) {}
  std::uint32_t attributes(const fs::path& path) const override { return marked_.contains(path) ? 0x400000 : 0; }

 private:
  std::set<fs::path> marked_;
};

struct ProviderGuard {
  std::shared_ptr<const platform::FileAttributeProvider> previous;
  explicit ProviderGuard(std::shared_ptr<const platform::FileAttributeProvider> p)
      : previous(platform::set_file_attribute_provider(std::move(p))) {}
  ~ProviderGuard() { platform::set_file_attribute_provider(previous); }
};

TEST(CaseWalk, EntersOnlyRegularFilesOutsideSkippedNames) {
  km::test::TempDir t;
  const fs::path root = t.path() / "m";
  for (const char* f : {"a.pdf", "证据/合同.pdf", "证据/深/更深/x.docx", "a\\b.txt"}) write_file(root / f, "12345");
  // Left out: skipped names (files and folders), lock files, hidden names.
  for (const char* f : {".km_mirror_baseline.json", ".DS_Store", "Thumbs.db", "~$合同.docx", ".hidden.pdf",
                        "work/w.pdf", ".git/config", "_pages/p.png", "__pycache__/c.pyc", "隼丘交付/d.docx",
                        "_分类工作/e.pdf", ".secret/s.pdf", "证据/work/x.pdf"}) {
    write_file(root / f, "x");
  }
  // Links (to a file, a folder, nowhere) are neither entered nor followed.
  write_file(t.path() / "outside/o.pdf", "o");
  fs::create_symlink(t.path() / "outside/o.pdf", root / "link.pdf");
  fs::create_directory_symlink(t.path() / "outside", root / "linkdir");
  fs::create_symlink(t.path() / "nowhere", root / "dangling.pdf");
  // A pipe and a socket would block or fail when read: never entered.
  ASSERT_EQ(::mkfifo((root / "p.pdf").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root / "s.sock").string();
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // An iCloud stub and a file marked online-only count as cloud-only.
  write_file(root / "证据/.报告.pdf.icloud", "stub");
  write_file(root / "cloud.pdf", "remote");
  ProviderGuard marked(std::make_shared<MarkedOffline>(std::set<fs::path>{root / "cloud.pdf"}));
  set_mtime(root / "a.pdf", 1700000000);

  FileMap files;
  std::uint64_t cloud_only = 0;
  walk_case_files(root, root, files, cloud_only);
  ::close(sock);

  // "\" is an ordinary name character on Linux: the key keeps it.
  EXPECT_EQ(keys(files), (std::set<std::string>{"a.pdf", "a\\b.txt", "证据/合同.pdf", "证据/深/更深/x.docx"}));
  EXPECT_EQ(cloud_only, 2u);
  EXPECT_EQ(files["a.pdf"], (MirrorFileStamp{5, 1700000000}));
}

TEST(CaseWalk, TimesBefore1970AreZeroAndAStartOutsideTheRootEntersNothing) {
  km::test::TempDir t;
  write_file(t.path() / "m/old.pdf", "ab");
  set_mtime(t.path() / "m/old.pdf", -86400);
  FileMap files;
  std::uint64_t cloud = 0;
  walk_case_files(t.path() / "m", t.path() / "m", files, cloud);
  EXPECT_EQ(files["old.pdf"], (MirrorFileStamp{2, 0}));

  FileMap none;
  walk_case_files(t.path() / "m", t.path() / "elsewhere", none, cloud);
  walk_case_files(t.path() / "m", t.path() / "missing", none, cloud);
  EXPECT_TRUE(none.empty());
}

TEST(CloudPlaceholder, AttributeProviderMarksReadableFiles) {
  km::test::TempDir t;
  write_file(t.path() / "local.pdf", "x");
  write_file(t.path() / "remote.pdf", "x");
  EXPECT_FALSE(is_cloud_only_placeholder(t.path() / "remote.pdf"));
  ProviderGuard marked(std::make_shared<MarkedOffline>(std::set<fs::path>{t.path() / "remote.pdf"}));
  EXPECT_TRUE(is_cloud_only_placeholder(t.path() / "remote.pdf"));
  EXPECT_FALSE(is_cloud_only_placeholder(t.path() / "local.pdf"));
}

TEST(ConflictPath, ProposesTaggedThenNumberedNames) {
  km::test::TempDir t;
  const fs::path d = t.path();
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"证据/合同.pdf", "证据/合同_本机离线保留.pdf"},
      {"a.tar.gz", "a.tar_本机离线保留.gz"},
      {".notes", ".notes_本机离线保留"},
      {"README", "README_本机离线保留"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unique_conflict_path(d / c.file, "本机离线保留"), d / c.want) << c.file;
  }
  // Taken names (a dangling link counts as taken) move on to _1, _2.
  write_file(d / "证据/合同_本机离线保留.pdf", "x");
  fs::create_symlink(d / "nowhere", d / "证据/合同_本机离线保留_1.pdf");
  EXPECT_EQ(unique_conflict_path(d / "证据/合同.pdf", "本机离线保留"), d / "证据/合同_本机离线保留_2.pdf");
  EXPECT_EQ(unique_conflict_path("x.pdf", "外出新增"), fs::path("./x_外出新增.pdf"));
}

TEST(ConflictPath, AfterAThousandTakenNamesFallsBackToBak) {
  km::test::TempDir t;
  write_file(t.path() / "a_t.pdf", "");
  for (int n = 1; n < 1000; ++n) write_file(t.path() / ("a_t_" + std::to_string(n) + ".pdf"), "");
  EXPECT_EQ(unique_conflict_path(t.path() / "a.pdf", "t"), t.path() / "a.t.bak");
}

TEST(CopyWithParents, CreatesFoldersAndKeepsTheModificationTime) {
  km::test::TempDir t;
  write_file(t.path() / "src.pdf", "content");
  set_mtime(t.path() / "src.pdf", 1600000000);
  const fs::path target = t.path() / "m/证据/深/copy.pdf";
  auto r = copy_file_with_parents(t.path() / "src.pdf", target);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 7u);
  EXPECT_EQ(read_file(target), "content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(CopyWithParents, ReplacesFilesAndLinksWithoutWritingThroughThem) {
  km::test::TempDir t;
  write_file(t.path() / "src.pdf", "new");
  write_file(t.path() / "victim.txt", "keep me");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"existing file", [&](const fs::path& p) { write_file(p, "old content"); }},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(t.path() / "victim.txt", p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(t.path() / "created_through", p); }},
  };
  for (const auto& c : cases) {
    const fs::path target = t.path() / "m" / c.name;
    fs::create_directories(target.parent_path());
    c.make(target);
    auto r = copy_file_with_parents(t.path() / "src.pdf", target);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_FALSE(fs::is_symlink(target)) << c.name;
    EXPECT_EQ(read_file(target), "new") << c.name;
  }
  EXPECT_EQ(read_file(t.path() / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(t.path() / "created_through"));
}

TEST(CopyWithParents, KeepModeNeverReplacesAndFailuresLeaveNothing) {
  km::test::TempDir t;
  write_file(t.path() / "src.pdf", "new");
  write_file(t.path() / "m/taken.pdf", "old");
  auto kept = copy_file_with_parents(t.path() / "src.pdf", t.path() / "m/taken.pdf", ExistingTarget::kKeep);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text,
            "复制文件失败 " + (t.path() / "src.pdf").string() + " -> " + (t.path() / "m/taken.pdf").string() +
                ": File exists");
  EXPECT_EQ(read_file(t.path() / "m/taken.pdf"), "old");
  ASSERT_TRUE(copy_file_with_parents(t.path() / "src.pdf", t.path() / "m/free.pdf", ExistingTarget::kKeep));

  // A missing source and a pipe (which would block a reader for ever) fail
  // at once and leave the folder as it was.
  ASSERT_EQ(::mkfifo((t.path() / "pipe.pdf").c_str(), 0644), 0);
  for (const char* src : {"missing.pdf", "pipe.pdf"}) {
    auto r = copy_file_with_parents(t.path() / src, t.path() / "m/out.pdf");
    ASSERT_FALSE(r) << src;
    EXPECT_TRUE(r.error().text.starts_with("复制文件失败 ")) << r.error().text;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "m"), fs::directory_iterator()), 2);

  // A parent that is a file cannot be created.
  write_file(t.path() / "blocker", "");
  auto r = copy_file_with_parents(t.path() / "src.pdf", t.path() / "blocker/sub/x.pdf");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("创建目标子目录失败 " + (t.path() / "blocker/sub").string() + ": "))
      << r.error().text;
}

// A name near the system's 255-byte limit (78 Chinese characters and ".pdf")
// still copies: the temporary name beside it keeps only its beginning.
TEST(CopyWithParents, LongNamesCopyInBothModes) {
  km::test::TempDir t;
  std::string name;
  for (int i = 0; i < 78; ++i) name += "证";
  name += ".pdf";
  ASSERT_EQ(name.size(), 238u);
  write_file(t.path() / "src.pdf", "long");
  for (auto mode : {ExistingTarget::kReplace, ExistingTarget::kKeep}) {
    const fs::path target = t.path() / (mode == ExistingTarget::kKeep ? "keep" : "replace") / name;
    auto r = copy_file_with_parents(t.path() / "src.pdf", target, mode);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(target), "long");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST(MirrorDigest, HashesFilesAndAnswersNoneForPipesAndMissingFiles) {
  km::test::TempDir t;
  write_file(t.path() / "abc", "abc");
  EXPECT_EQ(file_sha256_for_mirror(t.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(::mkfifo((t.path() / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(file_sha256_for_mirror(t.path() / "pipe"), std::nullopt);
  EXPECT_EQ(file_sha256_for_mirror(t.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace km::db
