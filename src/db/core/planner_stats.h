// Statistics for SQLite's query planner, written when a case database is
// initialised.
#pragma once

#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// Tells the planner that a case holds many blocks, so a full-text search is
// joined from the index outwards: without statistics SQLite may judge the
// `case_id` index selective, walk every block of the case and run one
// full-text match per block (seconds on a large case instead of
// milliseconds). The program never runs ANALYZE; rows that an ANALYZE did
// write are kept. Rows and their order are never changed by statistics, only
// the plan. The planner reads them when a connection loads the schema.
Result<void> write_planner_statistics(Connection& conn);

}  // namespace km::db
