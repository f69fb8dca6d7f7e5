// A temporary vault with an initialised case database, and small helpers to
// read single values back, for the case-store and command tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "test_support/temp_dir.h"

namespace km::cases_test {

struct CaseDb {
  km::test::TempDir dir;
  std::filesystem::path vault;
  std::filesystem::path db_path;

  CaseDb() : vault(dir.path() / "vault"), db_path(vault / "out" / "vault" / "kestrelmound.db") {
    std::filesystem::create_directories(vault / "core");
    std::filesystem::copy_file(std::filesystem::path(KM_SOURCE_ROOT) / "resources/runtime/core/schema.sql",
                               vault / "core" / "schema.sql");
    auto r = db::init_db(db_path, vault);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  }

  db::Connection open() const {
    auto c = db::open_db(db_path);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
    return c ? std::move(*c) : db::Connection();
  }

  void exec(std::string_view sql) const {
    auto c = open();
    auto r = c.exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().text << "\n" << sql;
  }

  // The single value of a one-value query with ?1 bound to `arg`, as text;
  // "<null>" for NULL, "<no row>" when there is none.
  std::string scalar(std::string_view sql, std::string_view arg = {}) const {
    auto c = open();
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
};

}  // namespace km::cases_test
