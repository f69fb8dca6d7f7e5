// A case database for one test: a file in a temporary folder made from the
// shipped schema file, optionally after tables of the test's own (an untyped
// table created first stands in for the schema's, so values of any SQLite
// type can be stored, as the case-processing scripts might).
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/core/sqlite.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::test {

inline std::string shipped_schema() { return read_file(source_schema_file()); }

class FixtureDb {
 public:
  explicit FixtureDb(const std::vector<std::string>& first = {}) {
    sqlite3* handle = nullptr;
    const std::string path = (dir_.path() / "kestrelmound.db").string();
    sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    conn_ = db::Connection(handle);
    // A throw-away file: no syncing, so each fixture takes milliseconds.
    run("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
    for (const auto& sql : first) run(sql);
    const std::string schema = shipped_schema();
    EXPECT_FALSE(schema.empty()) << "schema file missing";
    run(schema);
  }

  db::Connection& conn() { return conn_; }

  // Runs a batch that must succeed.
  void run(const std::string& sql) {
    auto r = conn_.exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().text << "\n in: " << sql.substr(0, 200);
  }

 private:
  TempDir dir_;
  db::Connection conn_;
};

}  // namespace km::test
