// Unpacking engine packs: what lands (permissions with execute bits, links
// that lead down, hard links) and what refuses the whole pack (absolute
// names, "..", links that could lead out, device nodes, FIFOs) without a
// byte outside the temporary folder and without touching the installed
// engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "court_models/pack_unpack.h"
#include "court_test_support.h"
#include "test_support/temp_dir.h"

namespace {

using namespace km::court_models;
using namespace km::court_models::test;
using km::test::files_under;
using km::test::read_file;
using km::test::write_file;

TEST(EnginePackUnpack, KeepsExecuteBitsAndDropsSetuidAndOwners) {
  km::test::TempDir tmp;
  const fs::path pack = tmp.path() / "p.tgz";
  // Names with and without a leading "./" are mixed and must land in the same folder. The last two
  // entries are links to libggml.so.1: a symbolic one relative to bin, and a hard one named from
  // the root of the pack.
  write_tar_gz(pack, {{"./", AE_IFDIR, "", 0755},
                      {"./bin", AE_IFDIR, "", 0755},
                      {"bin/llama-server", AE_IFREG, "#!/bin/sh\n", 04755},
                      {"bin/libggml.so.1", AE_IFREG, "elf", 0644},
                      {"bin/libggml.so", AE_IFLNK, "", 0777, "libggml.so.1"},
                      {"bin/copy", AE_IFREG, "", 0644, "", "bin/libggml.so.1"}});
  const fs::path engine = tmp.path() / "llama_v1";
  // A leftover from an earlier install; merging the new pack into the folder would keep it.
  write_file(engine / "old_file", "old");
  ASSERT_TRUE(unpack_engine_pack(pack, engine));
  struct stat st {};
  ASSERT_EQ(::stat((engine / "bin" / "llama-server").c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so 04755 in the pack has to come
  // out as exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // execute kept, setuid dropped
  EXPECT_NE(st.st_uid, 4242u);
  EXPECT_TRUE(fs::is_symlink(engine / "bin" / "libggml.so"));
  EXPECT_EQ(read_file(engine / "bin" / "libggml.so"), "elf");
  EXPECT_EQ(read_file(engine / "bin" / "copy"), "elf");
  EXPECT_FALSE(fs::exists(engine / "old_file"));  // the folder is replaced whole
  // The pack is unpacked into this sibling folder first and then takes the engine's place, so
  // nothing of it may remain after a success.
  EXPECT_FALSE(fs::exists(tmp.path() / "llama_v1.extract_tmp"));
}

TEST(EnginePackUnpack, NoWriteBitsForOthersAndAnUnresolvedVaultPathIsFine) {
  km::test::TempDir tmp;
  const fs::path pack = tmp.path() / "p.tgz";
  // Modes are changed in both directions: 0777 loses write for group and others and becomes 0755,
  // while the 0555 folder gains write for the owner, without which its contents could not be
  // deleted at the next replacement.
  write_tar_gz(pack, {{"bin", AE_IFDIR, "", 0777},
                      {"bin/llama-server", AE_IFREG, "#!/bin/sh\n", 0777},
                      {"bin/ro", AE_IFDIR, "", 0555}});
  // The engine folder named through "..", as a vault root may be given.
  fs::create_directories(tmp.path() / "x");
  // The folder x has to exist for the system to resolve "x/..". The result is read back below
  // through the direct path, which shows that the pack landed in the real folder. The ".." rule
  // applies to names inside the pack, not to this argument.
  const fs::path engine = tmp.path() / "x" / ".." / "llama_v1";
  ASSERT_TRUE(unpack_engine_pack(pack, engine));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(tmp.path() / "llama_v1" / "bin" / "llama-server"), 0755u);
  EXPECT_EQ(mode(tmp.path() / "llama_v1" / "bin"), 0755u);
  EXPECT_EQ(mode(tmp.path() / "llama_v1" / "bin" / "ro"), 0755u) << "a folder stays ours to replace";
}

// Each case places one bad entry between two good ones and starts from an installed engine, to
// show that the refusal stops at that entry and the swap never happens.
TEST(EnginePackUnpack, RefusesEntriesThatCouldLeaveTheFolder) {
  struct Case {
    const char* name;
    TarEntry entry;
    std::string failure;
  } cases[] = {
      {"dot-dot", {"../x", AE_IFREG, "x"}, "条目路径越出解压目录: ../x"},
      {"dot-dot inside", {"lib/../../x", AE_IFREG, "x"}, "条目路径越出解压目录: lib/../../x"},
      {"absolute", {"/tmp/km-abs-x", AE_IFREG, "x"}, "条目路径越出解压目录: /tmp/km-abs-x"},
      {"absolute link", {"lib/l", AE_IFLNK, "", 0777, "/etc"}, "符号链接可能指向解压目录之外: lib/l -> /etc"},
      {"climbing link", {"lib/l", AE_IFLNK, "", 0777, "../../.."}, "符号链接可能指向解压目录之外: lib/l -> ../../.."},
      {"hard link out", {"lib/h", AE_IFREG, "", 0644, "", "../outside"}, "硬链接指向解压目录之外: lib/h -> ../outside"},
      {"device node", {"dev/null", AE_IFCHR, "", 0666}, "不支持的条目类型（设备、管道或套接字）: dev/null"},
      {"fifo", {"p", AE_IFIFO, "", 0644}, "不支持的条目类型（设备、管道或套接字）: p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    km::test::TempDir tmp;
    const fs::path root = tmp.path() / "court_models";
    const fs::path pack = tmp.path() / "p.tgz";
    write_tar_gz(pack, {{"lib/first.so", AE_IFREG, "1"}, c.entry, {"lib/after.so", AE_IFREG, "2"}});
    // Stands for an engine that already works; a refused update must leave it usable.
    write_file(root / "acoustic_v2" / "installed", "keep");
    write_file(tmp.path() / "outside", "mine");
    auto r = unpack_engine_pack(pack, root / "acoustic_v2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "解压引擎包失败: " + c.failure);
    // The installed engine is untouched, nothing exists outside the
    // temporary folder, and the temporary folder holds only what came first.
    EXPECT_EQ(read_file(root / "acoustic_v2" / "installed"), "keep");
    EXPECT_EQ(read_file(tmp.path() / "outside"), "mine");
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
    EXPECT_FALSE(fs::exists("/tmp/km-abs-x"));
    // The exact comparison shows three things: the entry before the bad one was written, the bad
    // one left no file behind, and after.so was not reached. The temporary folder itself stays
    // after a refusal.
    EXPECT_EQ(files_under(root / "acoustic_v2.extract_tmp"), (std::map<std::string, std::string>{{"lib/first.so", "1"}}));
  }
}

TEST(EnginePackUnpack, AnArchiveThatIsNoPackFailsToOpenOrRead) {
  km::test::TempDir tmp;
  auto r = unpack_engine_pack(tmp.path() / "missing.tgz", tmp.path() / "e");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("打开压缩包失败 (" + (tmp.path() / "missing.tgz").string() + "): "));
  // Bytes that form no archive may be rejected while opening or only when the first entry is read,
  // so either message is accepted below.
  write_file(tmp.path() / "junk.tgz", test_bytes(5000, 2));
  r = unpack_engine_pack(tmp.path() / "junk.tgz", tmp.path() / "e");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("打开压缩包失败") || r.error().text.starts_with("解压引擎包失败"))
      << r.error().text;
}

}  // namespace
