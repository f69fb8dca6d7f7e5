// The back end and a Python side process write one database file at the same
// time: write-ahead logging and the busy timeout must serialise them without
// a "database is locked" failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/core/connection.h"
#include "test_support/vault_fixture.h"

namespace km::db {
namespace {

using test::exec_ok;
using test::scalar;

// The interpreter that sees Debian's Python packages; never a bare python3.
constexpr const char* kPython = "/usr/bin/python3";

constexpr int kTransactions = 150;
constexpr int kRowsPerTransaction = 20;

// Side processes take the write lock when a transaction begins (IMMEDIATE),
// as the back end's Transaction does: a deferred transaction whose first
// INSERT into blocks runs the full-text trigger fails at once when another
// writer holds the lock, without waiting for the busy timeout.
constexpr const char* kWriterScript = R"py(
import sqlite3, sys
db, n, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
conn = sqlite3.connect(db, timeout=60, isolation_level="IMMEDIATE")
conn.execute("PRAGMA foreign_keys = ON")
conn.execute("PRAGMA journal_mode = WAL")
print("ready", flush=True)
for t in range(n):
    with conn:
        for r in range(rows):
            conn.execute(
                "INSERT INTO blocks (id, case_id, block_index, content_text) VALUES (?, 'case_c', ?, ?)",
                ("py_%d_%d" % (t, r), r, "旁路进程写入的文字 %d %d" % (t, r)))
conn.close()
print("done", flush=True)
)py";

TEST(Concurrency, PythonWriterAndBackEndShareTheFile) {
  test::Vault v;
  ASSERT_TRUE(init_db(v.db_path, v.root).has_value());
  {
    auto c = v.open();
    exec_ok(c, "INSERT INTO cases (id, name) VALUES ('case_c', 'c')");
  }
  const auto script = v.dir.path() / "writer.py";
  test::write_file(script, kWriterScript);

  const std::string cmd = fmt::format("{} '{}' '{}' {} {} 2>&1", kPython, script.string(), v.db_path.string(),
                                      kTransactions, kRowsPerTransaction);
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  char line[4096];
  std::string output;
  // Start writing once the child has its connection, so the two overlap.
  if (std::fgets(line, sizeof line, child)) output += line;
  ASSERT_EQ(output, "ready\n");

  std::string failure;
  for (int t = 0; t < kTransactions && failure.empty(); ++t) {
    auto conn = open_db(v.db_path);  // one connection per operation, as the store does
    if (!conn) {
      failure = "open: " + conn.error().text;
      break;
    }
    auto tx = Transaction::begin(*conn);
    if (!tx) {
      failure = "begin: " + tx.error().text;
      break;
    }
    auto st = conn->prepare("INSERT INTO blocks (id, case_id, block_index, content_text) VALUES (?1, 'case_c', ?2, ?3)");
    if (!st) {
      failure = st.error().text;
      break;
    }
    for (int r = 0; r < kRowsPerTransaction; ++r) {
      st->reset();
      st->bind_all(fmt::format("cpp_{}_{}", t, r), r, fmt::format("后端写入的文字 {} {}", t, r));
      if (auto ok = st->run(); !ok) {
        failure = fmt::format("insert {} {}: {}", t, r, ok.error().text);
        break;
      }
    }
    st = Statement();
    if (failure.empty()) {
      if (auto ok = tx->commit(); !ok) failure = "commit: " + ok.error().text;
    }
  }
  while (std::fgets(line, sizeof line, child)) output += line;
  const int status = ::pclose(child);

  EXPECT_EQ(failure, "");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ready\ndone\n");
  auto c = v.open();
  const std::string total = std::to_string(2 * kTransactions * kRowsPerTransaction);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM blocks"), total);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM blocks_fts"), total);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH '\"旁路进程\"'"),
            std::to_string(kTransactions * kRowsPerTransaction));
}

TEST(Concurrency, WriteTransactionWaitsForAnotherWriter) {
  test::Vault v;
  ASSERT_TRUE(init_db(v.db_path, v.root).has_value());
  auto holder = v.open();
  exec_ok(holder, "INSERT INTO cases (id, name) VALUES ('case_c', 'c')");
  exec_ok(holder, "BEGIN IMMEDIATE; INSERT INTO case_groups (name) VALUES ('g');");

  auto other = v.open();
  // The deferred form fails at once on the blocks insert: the reason
  // Transaction::begin takes the write lock at BEGIN.
  {
    auto tx = Transaction::begin_deferred(other);
    ASSERT_TRUE(tx.has_value());
    auto r = other.exec("INSERT INTO blocks (id, case_id, content_text) VALUES ('b0', 'case_c', '文字内容')");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "database is locked");
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec_ok(holder, "COMMIT");
  });
  auto tx = Transaction::begin(other);
  ASSERT_TRUE(tx.has_value()) << tx.error().text;
  EXPECT_TRUE(other.exec("INSERT INTO blocks (id, case_id, content_text) VALUES ('b1', 'case_c', '文字内容')").has_value());
  EXPECT_TRUE(tx->commit().has_value());
  release.join();
  EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM blocks"), "1");
}

}  // namespace
}  // namespace km::db
