// Hash, fingerprint, LIKE-escape and token-code helpers.
#include "db/core/hashes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "test_support/temp_dir.h"

namespace km::db {
namespace {

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FileSha256, HashesContentAndRefusesWhatCannotBeRead) {
  test::TempDir dir;
  const auto empty = dir.path() / "empty.bin";
  std::ofstream(empty).close();
  EXPECT_EQ(file_sha256(empty), kEmptySha);
  EXPECT_EQ(sha256_hex(""), kEmptySha);

  // Larger than one 64 KiB block, so chunking is exercised.
  const auto big = dir.path() / "big.bin";
  std::string content(200000, 'x');
  std::ofstream(big, std::ios::binary) << content;
  EXPECT_EQ(file_sha256(big), sha256_hex(content));

  EXPECT_EQ(file_sha256(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(file_sha256(dir.path()), std::nullopt);  // a folder
}

// Files that would keep a reader busy or blocked for ever: a kernel file that
// reports size 0 and never ends, a FIFO without writer, an endless device.
// Each is hashed on its own thread so a regression fails here instead of
// hanging the suite.
TEST(FileSha256, EndsOnFilesThatNeverEnd) {
  test::TempDir dir;
  const auto fifo = dir.path() / "no_writer.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/proc/self/pagemap", kEmptySha},  // regular, reports 0: read as empty
      {"/proc/self/status", kEmptySha},   // same, though it has text
      {fifo, std::nullopt},
      {"/dev/zero", std::nullopt},
  };
  for (const Case& c : cases) {
    std::promise<std::optional<std::string>> done;
    auto answer = done.get_future();
    // Detached: should it spin, it must not keep the test from reporting.
    std::thread([p = c.path, done = std::move(done)]() mutable { done.set_value(file_sha256(p)); }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.path;
    EXPECT_EQ(answer.get(), c.want) << c.path;
  }
}

TEST(FileFingerprint, MissingFileHashesPathWithZeroSizeAndTime) {
  const std::string path = "/no/such/file.pdf";
  const std::string fp = file_fingerprint(path);
  EXPECT_EQ(fp, "meta_" + sha256_hex(path + "|0|0").substr(0, 59));
  EXPECT_EQ(fp.size(), 64u);
}

TEST(FileFingerprint, DependsOnSpellingAndContent) {
  test::TempDir dir;
  const auto f = dir.path() / "a.txt";
  std::ofstream(f) << "one";
  const auto other_spelling = dir.path() / "." / "a.txt";
  EXPECT_NE(file_fingerprint(f), file_fingerprint(other_spelling));
  const auto before = file_fingerprint(f);
  std::ofstream(f, std::ios::app) << "two";
  EXPECT_NE(file_fingerprint(f), before);
}

TEST(EscapeLike, EscapesBackslashFirst) {
  EXPECT_EQ(escape_like("a%b_c\\d"), "a\\%b\\_c\\\\d");
  EXPECT_EQ(escape_like("合同 2024"), "合同 2024");
  EXPECT_EQ(escape_like(""), "");
}

TEST(TokenCode, UsesLowFiveBits) {
  std::array<unsigned char, 16> b{};
  b[0] = 0, b[1] = 32, b[2] = 64, b[3] = 224, b[4] = 31, b[5] = 255;
  EXPECT_EQ(token_code_from_bytes(b, 0, 4), "2222");
  EXPECT_EQ(token_code_from_bytes(b, 4, 6), "ZZ");
  EXPECT_EQ(token_code_from_bytes(b, 3, 3), "");
}

}  // namespace
}  // namespace km::db
