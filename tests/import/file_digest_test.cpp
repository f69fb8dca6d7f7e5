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

TEST(FileDigest, MemoKeyIsPathSizeAndTime) {
  km::test::TempDir dir;
  clear_digest_memo();
  const fs::path f = dir.path() / "sub" / "a.txt";
  write_file(f, "first");
  const auto first = file_sha256_hex(f);
  ASSERT_EQ(first, file_sha256(f));
  EXPECT_EQ(digest_memo_size(), 1u);

  // Same size and time, other bytes: the memo answers without reading.
  const auto stamp = fs::last_write_time(f);
  write_file(f, "FIRST");
  set_mtime(f, stamp);
  EXPECT_EQ(file_sha256_hex(f), first);

  // A doubled separator is the same key; a relative spelling is another.
  const fs::path doubled = fs::path(dir.path().string() + "//sub//a.txt");
  EXPECT_EQ(file_sha256_hex(doubled), first);
  EXPECT_EQ(digest_memo_size(), 1u);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // Read again (a key of its own), so it sees the new bytes.
  EXPECT_EQ(file_sha256_hex("sub/a.txt"), sha256_hex("FIRST"));
  fs::current_path(cwd);
  EXPECT_EQ(digest_memo_size(), 2u);

  // Touching the file makes it be read again.
  set_mtime(f, stamp + std::chrono::seconds(5));
  EXPECT_EQ(file_sha256_hex(f), file_sha256(f));
  EXPECT_NE(file_sha256_hex(f), first);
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
