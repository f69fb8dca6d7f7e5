#include "db/core/planner_stats.h"

namespace km::db {

namespace {

// One million blocks, 50,000 of them per case: the case index narrows the
// search far less than a full-text match does.
constexpr std::string_view kBlocksCaseStat = "1000000 50000";

}  // namespace

Result<void> write_planner_statistics(Connection& conn) {
  // "ANALYZE sqlite_schema" gathers nothing about the case tables; it only
  // creates sqlite_stat1 when the database has none yet.
  if (auto r = conn.exec("ANALYZE sqlite_schema"); !r) return r;
  auto st = conn.prepare(
      "INSERT INTO sqlite_stat1 (tbl, idx, stat) SELECT 'blocks', 'idx_blocks_case', ?1 "
      "WHERE NOT EXISTS (SELECT 1 FROM sqlite_stat1 WHERE tbl = 'blocks')");
  if (!st) return std::unexpected(st.error());
  st->bind(1, kBlocksCaseStat);
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace km::db
