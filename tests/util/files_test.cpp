// The file helpers: the atomic replace's temporary names, the removal of the
// temporaries an interrupted write left behind, private folders, and the one
// path-containment rule.
#include "util/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "test_support/temp_dir.h"

namespace km::files {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

TEST(Files, AtomicTempNames) {
  struct Case {
    const char* name;
    bool ours;
  };
  const Case cases[] = {
      {".deepseek.secret.json.tmp-9daa33a3", true},
      {"telemetry_spool.jsonl.tmp-00000000", true},
      {"a.tmp-abcdef01", true},
      {".tmp-abcdef01", false},          // no name before it
      {"a.tmp-ABCDEF01", false},         // our ids are lower case
      {"a.tmp-abcdef0", false},          // 7 digits
      {"a.tmp-abcdef012", false},        // 9 digits
      {"a.tmp-abcdefg1", false},
      {"a.tmp_abcdef01", false},
      {"report.tmp", false},
      {"a.tmp-abcdef01.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_atomic_temp_name(c.name), c.ours) << c.name;
}

TEST(Files, WriteAtomicLeavesNoTemporaryAndItsNameIsRecognised) {
  test::TempDir tmp;
  ASSERT_TRUE(write_atomic(tmp.path() / "f.json", "{}", 0600));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"f.json"});
  EXPECT_EQ(mode_of(tmp.path() / "f.json"), 0600u);
}

TEST(Files, StaleTemporariesAreRemovedAndNothingElse) {
  test::TempDir tmp;
  const fs::path d = tmp.path();
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const char* n : {".deepseek.secret.json.tmp-9daa33a3", "other.tmp-0123abcd", "keep.txt",
                        "keep.tmp-XYZ", "keep.tmp-0123abc"}) {
    touch(d / n);
    fs::last_write_time(d / n, old_time);
  }
  touch(d / "fresh.json.tmp-89abcdef");  // a write under way now
  fs::create_directory(d / "folder.tmp-00000000");
  fs::last_write_time(d / "folder.tmp-00000000", old_time);
  // A link of our name is never followed nor removed.
  touch(tmp.path() / "target");
  fs::create_symlink(d / "target", d / "link.tmp-11111111");

  EXPECT_EQ(remove_stale_atomic_temps(d, cutoff), 2u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"folder.tmp-00000000", "fresh.json.tmp-89abcdef", "keep.tmp-0123abc",
                                            "keep.tmp-XYZ", "keep.txt", "link.tmp-11111111", "target"}));
  EXPECT_EQ(remove_stale_atomic_temps(d / "absent", cutoff), 0u);
}

TEST(Files, PrivateFoldersAreMadeForTheUserOnly) {
  test::TempDir tmp;
  const fs::path existing = tmp.path() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(existing / "a" / "b" / "c"));
  EXPECT_EQ(mode_of(existing), 0755u) << "a folder that was there keeps its mode";
  for (const fs::path& p : {existing / "a", existing / "a" / "b", existing / "a" / "b" / "c"}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  ASSERT_TRUE(create_private_dirs(existing / "a"));  // already there: fine
  ASSERT_TRUE(create_private_dirs(existing / "trail" / ""));
  EXPECT_EQ(mode_of(existing / "trail"), 0700u);

  touch(tmp.path() / "file");
  auto blocked = create_private_dirs(tmp.path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().text.empty());
}

}  // namespace
}  // namespace km::files

namespace km::files {
namespace {

// A bounded read answers at once for what is not a small regular file: a
// pipe (which a plain read would wait on), a folder, something too large.
TEST(Files, RegularFileReadsAreBoundedAndNeverWaitOnAPipe) {
  km::test::TempDir t;
  const fs::path d = t.path();
  std::ofstream(d / "small.json", std::ios::binary) << "{\"a\":1}";
  std::ofstream(d / "big.json", std::ios::binary) << std::string(11, 'x');
  ASSERT_EQ(::mkfifo((d / "pipe.json").c_str(), 0600), 0);
  fs::create_directories(d / "dir.json");
  fs::create_symlink(d / "small.json", d / "link.json");
  const struct {
    const char* name;
    const char* answer;
  } cases[] = {
      {"small.json", "{\"a\":1}"},   {"link.json", "{\"a\":1}"},       {"big.json", "error: 文件过大"},
      {"pipe.json", "error: 不是常规文件"}, {"dir.json", "error: 不是常规文件"},
  };
  for (const auto& c : cases) {
    auto r = read_regular_file(d / c.name, 10);
    EXPECT_EQ(r ? *r : "error: " + r.error().text, c.answer) << c.name;
  }
  EXPECT_FALSE(read_regular_file(d / "missing.json", 10));
}

TEST(PathWithin, ByWholeComponentsOnly) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  const Case cases[] = {
      {"/v/case", "/v/case", true},            // the folder itself
      {"/v/case/a/b.pdf", "/v/case", true},    // below it
      {"/v/case/", "/v/case", true},           // a trailing separator is no component
      {"/v/case", "/v/case/", true},
      {"/v/case2/x", "/v/case", false},        // a longer name is another folder
      {"/v/cas", "/v/case", false},
      {"/v", "/v/case", false},                // a parent is not inside its child
      {"/v/./case/x", "/v/case", true},        // "." inside a path is no component
      {"/v/case/../other", "/v/case", true},   // no ".." resolution: callers normalise
      {"v/case/x", "/v/case", false},          // relative never lies in absolute
      {"./a/b", "./a", true},                  // a leading "." of a relative path counts
      {"a/b", "./a", false},
      {"/", "/", true},
      {"/anything", "/", true},
      {"/x", "", true},                        // the empty folder holds every path
      {"/v/案件/证据.pdf", "/v/案件", true},
      {"/v/案件二/x", "/v/案件", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace km::files
