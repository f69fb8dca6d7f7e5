// init_db: the schema bootstrap from schema.sql, the supplementary tables
// older schema files lacked, then the column migrations and the data repairs.
#include <mutex>
#include <set>
#include <string>

#include "db/core/connection.h"
#include "db/core/internal/init_lock.h"
#include "db/core/migrations.h"
#include "db/core/planner_stats.h"
#include "db/core/repairs.h"
#include "db/core/schema_batches.h"
#include "util/files.h"

namespace km::db {

std::set<std::string> collect_table_names(Statement& query) {
  std::set<std::string> out;
  while (true) {
    auto row = query.step();
    if (!row || !*row) break;
    if (auto name = query.text(0)) out.insert(std::move(*name));
  }
  return out;
}

namespace {

// True when any of `names` is missing from `tables`.
bool lacks_any(const std::set<std::string>& tables, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (!tables.contains(n)) return true;
  }
  return false;
}

Result<void> run_init_steps(Connection& conn, const std::filesystem::path& db_path,
                            const std::filesystem::path& vault_root) {
  // A file without a cases table is new (or empty): it gets the whole schema
  // file at once.
  auto count_st = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='cases'");
  if (!count_st) return std::unexpected(count_st.error());
  auto has_row = count_st->step();
  if (!has_row) return std::unexpected(has_row.error());
  auto count = *has_row ? count_st->int64(0) : Result<std::int64_t>(0);
  if (!count) return std::unexpected(count.error());
  count_st = Statement();

  if (*count == 0) {
    const auto schema_path = vault_root / kSchemaFolder / kSchemaFileName;
    auto schema = files::read_all(schema_path);
    if (!schema) return failf("读取 schema.sql 失败 ({}): {}", schema_path.string(), schema.error().text);
    if (auto r = conn.exec(*schema); !r) return failf("初始化数据库 Schema 失败: {}", r.error().text);
    // Go on with the steps below even on a new database: a vault may hold an
    // older copy of the schema file, and every step is safe to repeat.
  }

  // The steps below bring an older file forward in the order its schema grew,
  // tables and columns interleaved; each only adds and is safe to repeat.
  // The table set is read once, before any batch, so every check asks what
  // the file held when it was opened, not what an earlier batch just made.
  auto names_st = conn.prepare("SELECT name FROM sqlite_master WHERE type='table'");
  if (!names_st) return failf("读取数据库表列表失败: {}", names_st.error().text);
  const auto tables = collect_table_names(*names_st);
  names_st = Statement();

  if (lacks_any(tables, {"case_anomalies", "block_vectors", "case_redaction_entries", "case_deliverables"})) {
    if (auto r = conn.exec(kFirstSupplementaryBatch); !r) return failf("增量迁移失败: {}", r.error().text);
  }
  // Columns older files lack in cases, with the back-fills derived from them.
  if (auto r = migrate_case_columns(conn); !r) return r;
  if (lacks_any(tables, {"case_groups", "page_block_translations", "case_ignored_files"})) {
    if (auto r = conn.exec(kSecondSupplementaryBatch); !r) {
      return failf("迁移 case_groups / page_block_translations 表失败: {}", r.error().text);
    }
  }
  // Columns older files lack in documents.
  if (auto r = migrate_document_columns(conn); !r) return r;
  if (!tables.contains("case_semantic_plans")) {
    if (auto r = conn.exec(kThirdSupplementaryBatch); !r) {
      return failf("迁移 case_semantic_plans 表失败: {}", r.error().text);
    }
  }
  if (!tables.contains("case_graphs")) {
    if (auto r = conn.exec(kFourthSupplementaryBatch); !r) return failf("迁移 case_graphs 表失败: {}", r.error().text);
  }
  // Columns older files lack in entities_persons and pages.
  if (auto r = migrate_person_columns(conn); !r) return r;
  if (auto r = migrate_page_columns(conn); !r) return r;
  // A file of an old shape may have no raw_files at all: nothing to add to.
  if (tables.contains("raw_files")) {
    if (auto r = migrate_raw_file_columns(conn); !r) return r;
  }

  // Planner statistics need the tables; a database where they cannot be
  // written still searches correctly, only more slowly, and is tried again at
  // the next start.
  (void)write_planner_statistics(conn);

  // Repairs come last, once every table and column exists, because they
  // rewrite rows into their current form. They never fail init_db: a row that
  // cannot be repaired stays as it was and is tried at the next start.
  run_data_repairs(conn, db_path, vault_root);
  return {};
}

}  // namespace

Result<void> init_db(const std::filesystem::path& db_path, const std::filesystem::path& vault_root) {
  // Serialise first initialisations of one file in this process: without it
  // two runs can both find a column missing and one fails on the duplicate.
  const auto file_lock = internal::init_lock_for(db_path);
  std::lock_guard hold(*file_lock);
  {
    auto conn = open_db(db_path);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = run_init_steps(*conn, db_path, vault_root); !r) return r;
  }  // the connection is closed before the file is recorded
  internal::record_initialized(db_path);
  return {};
}

}  // namespace km::db
