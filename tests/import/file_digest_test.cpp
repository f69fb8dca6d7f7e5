// The remembered file digest: what yields nothing, what shares a memo entry,
// and when the memo is emptied.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/core/file_digest.h"
#include "db/core/hashes.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using km::test::write_file;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void set_mtime(const fs::path& p, fs::file_time_type t) { fs::last_write_time(p, t); }

TEST(FileDigest, WhatYieldsNothingAndTheEmptyFile) {
  km::test::TempDir dir;
  clear_digest_memo();
  write_file(dir.path() / "empty.txt", "");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.pdf").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "folder.pdf");

  EXPECT_EQ(file_sha256_hex(dir.path() / "empty.txt"), kEmptyDigest);
  EXPECT_EQ(file_sha256_hex(dir.path() / "missing.txt"), std::nullopt);
  EXPECT_EQ(file_sha256_hex(dir.path() / "folder.pdf"), std::nullopt);
  // A pipe is never opened, so this returns instead of waiting for a writer.
  EXPECT_EQ(file_sha256_hex(dir.path() / "pipe.pdf"), std::nullopt);
  EXPECT_EQ(file_sha256_hex(dir.path() / "a.txt"), std::nullopt);
}

TEST(FileDigest, MemoKeyIsPathSizeAndTimes) {
  km::test::TempDir dir;
  clear_digest_memo();
  const fs::path f = dir.path() / "sub" / "a.txt";
  write_file(f, "first");
  const auto first = file_sha256_hex(f);
  ASSERT_EQ(first, file_sha256(f));
  EXPECT_EQ(digest_memo_size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const FileStamp kept = file_stamp_of(st);

  // An edit of the same length whose modification time is put back (what
  // cp -p, rsync -t and unzip leave): the write moved the inode change
  // time, so the file is read again.
  const auto modified = fs::last_write_time(f);
  write_file(f, "FIRST");
  set_mtime(f, modified);
  EXPECT_EQ(file_sha256_hex(f), sha256_hex("FIRST"));
  EXPECT_EQ(digest_memo_size(), 2u);

  // Given a stamp, the memo answers for exactly that key without reading:
  // the old stamp still names the old bytes, any other part of it reads.
  struct Case {
    const char* what;
    FileStamp stamp;
    std::string expected;
  };
  const Case cases[] = {
      {"the remembered stamp", kept, *first},
      {"another size", {kept.size + 1, kept.modified_ns, kept.changed_ns}, sha256_hex("FIRST")},
      {"another modification time", {kept.size, kept.modified_ns + 1, kept.changed_ns}, sha256_hex("FIRST")},
      {"another change time", {kept.size, kept.modified_ns, kept.changed_ns + 1}, sha256_hex("FIRST")},
  };
  for (const Case& c : cases) EXPECT_EQ(file_sha256_hex(f.native(), c.stamp), c.expected) << c.what;

  // A doubled separator is the same key; a relative spelling is another.
  clear_digest_memo();
  ASSERT_EQ(file_sha256_hex(f.native(), kept), sha256_hex("FIRST"));
  const std::string doubled = dir.path().string() + "//sub//a.txt";
  EXPECT_EQ(file_sha256_hex(doubled, kept), sha256_hex("FIRST"));
  EXPECT_EQ(digest_memo_size(), 1u);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(file_sha256_hex("sub/a.txt", kept), sha256_hex("FIRST"));
  fs::current_path(cwd);
  EXPECT_EQ(digest_memo_size(), 2u);

  // Touching the file makes it be read again.
  write_file(f, "third");
  set_mtime(f, modified + std::chrono::seconds(5));
  EXPECT_EQ(file_sha256_hex(f), sha256_hex("third"));
}

TEST(FileDigest, FilesDatedBeforeTheEpochAreNeverRemembered) {
  km::test::TempDir dir;
  clear_digest_memo();
  const fs::path f = dir.path() / "old.txt";
  write_file(f, "old");
  struct timespec times[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(file_sha256_hex(f), file_sha256(f));
  EXPECT_EQ(digest_memo_size(), 0u);
}

TEST(FileDigest, TheMemoIsEmptiedPastItsLimit) {
  km::test::TempDir dir;
  clear_digest_memo();
  for (std::size_t i = 0; i <= kDigestMemoLimit; ++i) {
    const fs::path f = dir.path() / std::to_string(i / 1000) / (std::to_string(i) + ".txt");
    write_file(f, std::to_string(i));
    ASSERT_TRUE(file_sha256_hex(f).has_value());
  }
  EXPECT_EQ(digest_memo_size(), kDigestMemoLimit + 1);
  write_file(dir.path() / "next.txt", "next");
  ASSERT_TRUE(file_sha256_hex(dir.path() / "next.txt").has_value());
  EXPECT_EQ(digest_memo_size(), 1u);
}

}  // namespace
}  // namespace km::db
