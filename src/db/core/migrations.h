// Column migrations: the columns that older databases lack, added one at a
// time with ALTER TABLE when a table does not have them yet, with the two
// back-fills that derive new `cases` columns from older ones. Part of
// init_db; kept apart because the column lists are data that grows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// Returns the `name` column of every row of a prepared "PRAGMA table_info"
// statement, in order. Unreadable rows are skipped; a stepping failure ends
// the list early without an error.
std::vector<std::string> collect_table_columns(Statement& listing);

// Returns whether `columns` holds `name`, ignoring ASCII letter case as SQLite
// does for identifiers.
bool has_column(const std::vector<std::string>& columns, std::string_view name);

// Each adds its table's missing columns in order and returns success, or
// "读取 {table} 表结构失败: {e}" when the listing cannot be prepared, or
// "迁移 {table}.{column} 列失败: {e}" for the first ALTER that fails (the
// columns after it are not tried). A failing back-fill is ignored.
[[nodiscard]] Result<void> migrate_case_columns(Connection& conn);
[[nodiscard]] Result<void> migrate_document_columns(Connection& conn);
[[nodiscard]] Result<void> migrate_person_columns(Connection& conn);
[[nodiscard]] Result<void> migrate_page_columns(Connection& conn);
[[nodiscard]] Result<void> migrate_raw_file_columns(Connection& conn);

}  // namespace km::db
