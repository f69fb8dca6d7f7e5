// A temporary vault with an initialised case database, and small helpers to
// read single values back, for the case-store and command tests. Built on the
// database tests' vault, so both lay out the vault the same way.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "test_support/vault_fixture.h"

namespace km::cases_test {

struct CaseDb : db::test::Vault {
  // The vault folder (the same as `root`), under the name the case tests use.
  std::filesystem::path vault;

  CaseDb() : vault(root) {
    auto r = db::init_db(db_path, vault);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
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
    return db::test::scalar(c, sql, arg);
  }

  // Number of rows of `table` matching `where` (a fixed test text).
  long count(std::string_view table, std::string_view where = "1") const {
    return std::stol(scalar(std::string("SELECT COUNT(*) FROM ") + std::string(table) + " WHERE " + std::string(where)));
  }
};

}  // namespace km::cases_test
