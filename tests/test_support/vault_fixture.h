// A temporary vault for database tests: the schema file copied into its
// "core" folder and the default database path inside it, plus small helpers
// that read back what a test needs to check.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::db::test {

using km::test::source_schema_file;

struct Vault {
  km::test::TempDir dir;
  std::filesystem::path root;
  std::filesystem::path db_path;

  Vault() : root(dir.path() / "vault"), db_path(root / "out" / "vault" / "kestrelmound.db") {
    std::filesystem::create_directories(root / "core");
    std::filesystem::copy_file(source_schema_file(), root / "core" / "schema.sql");
  }

  Connection open() const {
    auto c = open_db(db_path);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
    return c ? std::move(*c) : Connection();
  }
};

using km::test::read_file;
using km::test::write_file;

// Runs a batch and fails the test when it fails.
inline void exec_ok(Connection& c, std::string_view sql) {
  auto r = c.exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().text << "\n" << sql;
}

inline std::set<std::string> table_names(Connection& c) {
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE type='table'");
  std::set<std::string> out;
  while (st && st->step().value_or(false)) out.insert(st->text(0).value_or(""));
  return out;
}

inline std::vector<std::string> column_names(Connection& c, const std::string& table) {
  auto st = c.prepare("SELECT name FROM pragma_table_info(?1)");
  std::vector<std::string> out;
  if (!st) return out;
  st->bind(1, table);
  while (st->step().value_or(false)) out.push_back(st->text(0).value_or(""));
  return out;
}

// Returns the single text (or integer as text) of a one-value query with ?1
// bound to `arg` when one is given; "<null>" for NULL, "<no row>" when there
// is none.
inline std::string scalar(Connection& c, std::string_view sql, std::string_view arg = {}) {
  auto st = c.prepare(sql);
  if (!st) return "<" + st.error().text + ">";
  if (!arg.empty()) st->bind(1, arg);
  auto row = st->step();
  if (!row) return "<" + row.error().text + ">";
  if (!*row) return "<no row>";
  if (st->is_null(0)) return "<null>";
  if (auto t = st->text(0)) return *t;
  if (auto i = st->int64(0)) return std::to_string(*i);
  return "<other>";
}

}  // namespace km::db::test
