// Opening the case database and bringing a database file to the current
// schema. Nothing keeps a connection between operations: every store
// operation calls open_db, works, and drops the connection. The Python side
// processes use the same file at the same time (write-ahead log, 60 s busy
// timeout). init_db runs the schema file, the supplementary tables, the
// column migrations and the data repairs; ensure_db_initialized runs it once
// per database file and process.
#pragma once

#include <filesystem>

#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// Connection settings every connection gets.
inline constexpr int kBusyTimeoutMs = 60000;
// The schema file, under the vault root; the runtime copy made at start-up.
inline constexpr const char* kSchemaFolder = "core";
inline constexpr const char* kSchemaFileName = "schema.sql";
// The mode of a database file open_db creates (its -wal and -shm files get
// the same): case data is for the user alone.
inline constexpr unsigned kDbFileMode = 0600;
// A file shorter than one database page counts as new, whatever the registry says.
inline constexpr std::uintmax_t kMinInitialisedFileSize = 4096;

// --- Connections -------------------------------------------------------------

// Returns a new connection to the database at `db_path` (read-write, created
// 0600 when missing together with its folder, URI names on, WAL, foreign keys
// on, synchronous NORMAL, 60 s busy timeout). Fails with "创建数据库目录失败: {e}",
// "打开数据库失败: {e}", the bare SQLite text when the busy timeout cannot be
// set, or "初始化 SQLite PRAGMA 失败: {e}"; no connection stays open on failure.
[[nodiscard]] Result<Connection> open_db(const std::filesystem::path& db_path);

// --- Initialisation ----------------------------------------------------------

// Brings the file at `db_path` to the current schema: runs
// `vault_root`/core/schema.sql on a database without a `cases` table, then
// (always) the supplementary tables, the column migrations and the data
// repairs, and records the file as initialised for this process. Every step is
// safe to repeat. Two calls for one file in this process run one after the
// other. Fails with the text of the first failing step; what was done before
// stays done.
[[nodiscard]] Result<void> init_db(const std::filesystem::path& db_path,
                                   const std::filesystem::path& vault_root);

// Returns at once when the file exists, is at least 4096 bytes long and was
// initialised in this process; otherwise runs init_db and returns its result.
[[nodiscard]] Result<void> ensure_db_initialized(const std::filesystem::path& db_path,
                                                 const std::filesystem::path& vault_root);

// Returns whether the canonical form of `db_path` is recorded as initialised
// in this process (false when it cannot be canonicalised).
bool is_recorded_initialized(const std::filesystem::path& db_path);

}  // namespace km::db
