// The permanent ignore list: what identifies an item (given hash, content
// hash, fingerprint for large, missing, placeholder or non-regular files),
// names, repeats, order, all-or-nothing storage with hashing outside the
// write lock, the un-ignore by any letter case, and the import scan's four
// lookups.
#include "db/review/ignored_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

#include "db/core/hashes.h"
#include "test_support/review_fixture.h"
#include "util/crypto.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;

// Checks which key the ignore list stores for an item and how the stored rows are read back. An
// item's key is its given hash, otherwise the content hash of its file, otherwise a fingerprint
// where the content is not to be read. Most rows arrive through `ignore`, which also returns the
// case's resulting list, and `hash_of` then reads the key from the table by file name. Other rows
// are inserted by plain SQL, which skips that clean-up and shows how the lookups treat untidy
// values.
class IgnoredFiles : public ::testing::Test, public review_test::ReviewDb {
 protected:
  fs::path files = dir.path() / "files";
  IgnoredFiles() { fs::create_directories(files); }

  fs::path write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is handed out.
    std::ofstream(files / name, std::ios::binary) << content;
    return files / name;
  }
  fs::path sized(const std::string& name, std::uintmax_t size) {
    const fs::path p = files / name;
    std::ofstream(p, std::ios::binary).put('x');
    // Growing the file fills it with zero bytes, which reaches an exact size without writing them
    // one by one.
    fs::resize_file(p, size);
    return p;
  }

  std::vector<IgnoredFile> ignore(std::vector<IgnoreFileInput> items, std::string_view case_id = "case_1") {
    auto r = ignore_case_files(db_path, case_id, items);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? *r : std::vector<IgnoredFile>{};
  }
  std::string hash_of(std::string_view name) {
    // Rows are found by name, so items checked this way need distinct names.
    return scalar("SELECT file_hash FROM case_ignored_files WHERE file_name = ?1", name);
  }
};

TEST_F(IgnoredFiles, WhatIdentifiesAnItem) {
  const fs::path small = write("small.pdf", std::string(1024, 'a'));
  // The limit is inclusive: a file of exactly kMaxHashedFileBytes is hashed by content, and one
  // byte more switches to the fingerprint.
  const fs::path at_limit = sized("at_limit.bin", kMaxHashedFileBytes);
  const fs::path over = sized("over.bin", kMaxHashedFileBytes + 1);
  // The placeholder is recognised by its name. It is small and readable, yet hashing it would
  // identify the stub's text and not the document it stands for.
  const fs::path stub = write(".remote.pdf.icloud", "stub");
  const fs::path pipe = files / "slow.pipe";
  // Opening a pipe for reading waits until a writer opens it, and none does here, so the file type
  // must be settled before any open or this test hangs.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto list = ignore({
      {.file_hash = "  ABCDEF0123  ", .file_name = "given"},
      {.file_name = "small", .file_path = small.string()},
      {.file_name = "at_limit", .file_path = " " + at_limit.string() + " "},
      {.file_name = "over", .file_path = over.string()},
      {.file_name = "missing", .file_path = (files / "gone.pdf").string()},
      {.file_name = "stub", .file_path = stub.string()},
      {.file_name = "pipe", .file_path = pipe.string()},  // would block a reader
      {.file_name = "device", .file_path = "/dev/zero"},  // would never end
      {.file_name = "skipped"},
  });
  // Nine items go in and eight rows come out: the one with neither hash nor path has nothing to
  // identify it and is skipped without an error.
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(hash_of("given"), "abcdef0123");
  EXPECT_EQ(hash_of("small"), crypto::sha256_hex(std::string(1024, 'a')));
  EXPECT_EQ(hash_of("at_limit"), *file_sha256(at_limit));
  EXPECT_EQ(hash_of("over"), file_fingerprint(over));
  // The prefix holds letters that are not hex digits, so a fingerprint cannot equal a SHA-256 text
  // although both are 64 characters long.
  EXPECT_TRUE(hash_of("over").starts_with("meta_"));
  EXPECT_EQ(hash_of("over").size(), 64u);
  EXPECT_EQ(hash_of("missing"), file_fingerprint(files / "gone.pdf"));
  EXPECT_EQ(hash_of("stub"), file_fingerprint(stub));
  EXPECT_EQ(hash_of("pipe"), file_fingerprint(pipe));
  EXPECT_EQ(hash_of("device"), file_fingerprint("/dev/zero"));
  // The path is trimmed before it is used and before it is stored.
  EXPECT_EQ(scalar("SELECT file_path FROM case_ignored_files WHERE file_name = 'at_limit'"), at_limit.string());
  EXPECT_EQ(count("case_ignored_files", "file_name = 'skipped'"), 0);
}

TEST_F(IgnoredFiles, NamesRepeatsAndOrder) {
  const fs::path contract = write("合同.pdf", "c");
  // A missing name is taken from the path's last part; with no path either, a fixed name is
  // stored.
  ignore({{.file_path = contract.string()}, {.file_hash = "h_only"}});
  EXPECT_EQ(hash_of("合同.pdf"), crypto::sha256_hex("c"));
  // In SQL, joining with NULL gives NULL, so this also shows that a missing path is stored as
  // empty text.
  EXPECT_EQ(scalar("SELECT file_name || '|' || file_path FROM case_ignored_files WHERE file_hash = 'h_only'"),
            "ignored_file|");

  // The same hash twice, in one call and across calls: one row, the later name.
  ignore({{.file_hash = "dup", .file_name = "first"}, {.file_hash = "DUP", .file_name = "second"}});
  // A repeat replaces the path along with the name. Hashes are compared after lowercasing, which
  // is why DUP met dup above.
  ignore({{.file_hash = "dup", .file_name = "third", .file_path = "/p/third"}});
  EXPECT_EQ(count("case_ignored_files", "file_hash = 'dup'"), 1);
  EXPECT_EQ(scalar("SELECT file_name || '|' || file_path FROM case_ignored_files WHERE file_hash = 'dup'"),
            "third|/p/third");

  // Newest first; the same second by name.
  exec("UPDATE case_ignored_files SET created_at = '2026-01-01 00:00:00'");
  // h_only is now the newest. The other two tie, and "third" comes before the Chinese name because
  // its first byte, 0x74, is below 0xE5.
  exec("UPDATE case_ignored_files SET created_at = '2026-01-02 00:00:00' WHERE file_hash = 'h_only'");
  auto list = list_case_ignored_files(db_path, "case_1");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].file_name, "ignored_file");
  EXPECT_EQ((*list)[1].file_name, "third");
  EXPECT_EQ((*list)[2].file_name, "合同.pdf");
  EXPECT_EQ((*list)[1].created_at, "2026-01-01 00:00:00");
}

TEST_F(IgnoredFiles, AFailingItemStoresNothing) {
  // ABORT undoes just the failing insert, so h1, stored before it, disappears only if the whole
  // call runs in one transaction that is rolled back.
  exec(R"sql(
    CREATE TRIGGER refuse_bad BEFORE INSERT ON case_ignored_files WHEN NEW.file_name = 'bad'
    BEGIN SELECT RAISE(ABORT, 'refused by test'); END;
  )sql");
  auto r = ignore_case_files(db_path, "case_1",
                             {{.file_hash = "h1", .file_name = "one"},
                              {.file_hash = "h2", .file_name = "bad"},
                              {.file_hash = "h3", .file_name = "three"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "记录永久忽略文件失败: refused by test");
  EXPECT_EQ(count("case_ignored_files"), 0);

  auto unknown_case = ignore_case_files(db_path, "case_none", {{.file_hash = "h1", .file_name = "one"}});
  ASSERT_FALSE(unknown_case.has_value());
  EXPECT_TRUE(unknown_case.error().text.starts_with("记录永久忽略文件失败: ")) << unknown_case.error().text;
}

// A file that is slow to hash must not keep other writers out of the
// database while it is read.
TEST_F(IgnoredFiles, HashingHoldsNoWriteLock) {
  // Two signals order the threads: `hashing` tells the test that the hasher has been entered, and
  // `release` lets the hasher return.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> hashing;
  IgnoreFileHasher slow = [&](const fs::path& p) {
    // A promise can be set once and throws the second time, so this hasher must run for a single
    // item. The first item brings its own hash and does not need it.
    hashing.set_value();
    released.wait();
    return "slow_" + p.filename().string();
  };
  auto pending = std::async(std::launch::async, [&] {
    // The item with a given hash comes first on purpose: code that stored items one by one would
    // already hold the write lock while hashing the second.
    return ignore_case_files(db_path, "case_1",
                             {{.file_hash = "first", .file_name = "first"},
                              {.file_name = "slow", .file_path = "/x/slow.pdf"}},
                             slow);
  });
  // Lets the call go on, also when an assertion below ends the test early.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void now() {
      // The flag allows both the explicit call and the destructor, since setting the promise twice
      // would throw.
      if (!done) p.set_value();
      done = true;
    }
    // The guard is declared after `pending` and so is destroyed first. The future's destructor
    // waits for the task, which waits for this release; in the opposite order an early return
    // would hang.
    ~Release() { now(); }
  } guard{release};
  hashing.get_future().wait();

  // Another writer gets the lock at once (no busy wait allowed) and commits.
  {
    auto other = open();
    // With no busy timeout a held lock shows up as an immediate error and not as a delay the test
    // would miss.
    ASSERT_TRUE(other.exec("PRAGMA busy_timeout = 0").has_value());
    // IMMEDIATE asks for the write lock now; a plain BEGIN would put that off until the first
    // write and prove nothing at this point.
    auto began = other.exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(began.has_value()) << began.error().text;
    ASSERT_TRUE(other.exec("UPDATE cases SET name = '改名' WHERE id = 'case_2'; COMMIT").has_value());
  }

  guard.now();
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(hash_of("slow"), "slow_slow.pdf");
}

TEST_F(IgnoredFiles, Unignore) {
  ignore({{.file_hash = "aa11", .file_name = "a"}, {.file_hash = "bb22", .file_name = "b"}});
  // Inserted by SQL because `ignore` would have stored the hash in lower case.
  exec("INSERT INTO case_ignored_files (case_id, file_hash, file_name) VALUES ('case_1', 'CC33', 'c')");
  // The hash argument is trimmed and matched without regard to case.
  auto r = unignore_case_file(db_path, "case_1", " AA11 ");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);  // the whole remaining list
  r = unignore_case_file(db_path, "case_1", "cc33");  // stored in capitals
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].file_hash, "bb22");
  r = unignore_case_file(db_path, "case_1", "unknown");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
  // The removal is limited to the named case: the answer is case_2's empty list, and bb22 stays in
  // case_1, as the count shows.
  r = unignore_case_file(db_path, "case_2", "bb22");  // another case's list
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(count("case_ignored_files"), 1);
}

TEST_F(IgnoredFiles, ListWithoutTheTable) {
  exec("DROP TABLE case_ignored_files");
  auto r = list_case_ignored_files(db_path, "case_1");
  // A missing table reads as an empty list and not as an error.
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(list_ignored_file_paths(db_path, "case_1").empty());
  auto hashes = list_ignored_file_hashes(db_path, "case_1");
  ASSERT_TRUE(hashes.has_value());
  EXPECT_TRUE(hashes->empty());
}

TEST_F(IgnoredFiles, Lookups) {
  const fs::path real = write("real.pdf", "r");
  fs::create_directories(files / "sub");
  const fs::path dotted = files / "sub" / ".." / "real.pdf";  // resolves to `real`
  exec("INSERT INTO case_ignored_files (case_id, file_hash, file_name, file_path) VALUES "
       "('case_1', 'AB', 'x', '  " + dotted.string() + " '), ('case_1', 'cd', 'y', '/gone/file.pdf'), "
       "('case_1', 'Ef ', 'z', ''), ('case_1', '', 'w', '  '), ('case_2', 'zz', 'q', '/other.pdf')");
  auto paths = list_ignored_file_paths(db_path, "case_1");
  // An existing file yields its stored path and its resolved path, so a scan can match either
  // spelling. The missing file yields its stored form alone, and blank paths yield nothing.
  EXPECT_EQ(paths, (std::set<fs::path>{dotted, fs::canonical(real), "/gone/file.pdf"}));

  auto hashes = list_ignored_file_hashes(db_path, "case_1");
  ASSERT_TRUE(hashes.has_value());
  // Stored hashes are lowercased but not trimmed, so "Ef " keeps its blank, and the empty hash is
  // left out.
  EXPECT_EQ(*hashes, (std::unordered_set<std::string>{"ab", "cd", "ef "}));

  exec(R"sql(
    INSERT INTO raw_files (id, case_id, file_name, file_hash, file_size) VALUES
      ('r1', 'case_1', 'a', 'AA', 10), ('r2', 'case_1', 'b', 'bb', 10), ('r3', 'case_1', 'c', 'cc', 0),
      ('r4', 'case_1', 'd', 'dd', NULL), ('r5', 'case_1', 'e', NULL, 99), ('r6', 'case_1', 'f', '', -1),
      ('r7', 'case_2', 'g', 'gg', 5);
  )sql");
  // r1 and r2 share the size 10, giving one entry. r3 with 0 and r4 with NULL have a hash but no
  // usable size and set the flag, while r5 and r6 have no hash and are passed over.
  auto sizes = list_raw_file_sizes(db_path, "case_1");
  EXPECT_EQ(sizes.sizes, (std::unordered_set<std::int64_t>{10}));
  EXPECT_TRUE(sizes.has_unsized_file);
  auto none = list_raw_file_sizes(db_path, "case_none");
  EXPECT_TRUE(none.sizes.empty());
  EXPECT_FALSE(none.has_unsized_file);
  // Only rows with a hash are read: r6's negative size does not count.
  exec("DELETE FROM raw_files WHERE id IN ('r3', 'r4')");
  EXPECT_FALSE(list_raw_file_sizes(db_path, "case_1").has_unsized_file);

  auto raw = list_raw_file_hashes(db_path, "case_1");
  // r3 and r4 were deleted above, so two hashed rows of this case remain, returned in lower case.
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, (std::unordered_set<std::string>{"aa", "bb"}));
}

TEST_F(IgnoredFiles, UnopenableDatabase) {
  // A folder where the database file should be: every open fails.
  const fs::path bad = dir.path() / "bad.db";
  fs::create_directories(bad);
  EXPECT_FALSE(ignore_case_files(bad, "case_1", {{.file_hash = "h", .file_name = "n"}}).has_value());
  EXPECT_FALSE(unignore_case_file(bad, "case_1", "h").has_value());
  EXPECT_FALSE(list_case_ignored_files(bad, "case_1").has_value());
  EXPECT_FALSE(list_ignored_file_hashes(bad, "case_1").has_value());
  EXPECT_FALSE(list_raw_file_hashes(bad, "case_1").has_value());
  // These two lookups return plain values with no room for an error, so a failed open looks the
  // same as an empty list.
  EXPECT_TRUE(list_ignored_file_paths(bad, "case_1").empty());
  EXPECT_TRUE(list_raw_file_sizes(bad, "case_1").sizes.empty());
}

}  // namespace
}  // namespace km::db
