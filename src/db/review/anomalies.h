// Anomalies: the contradictions and evidence gaps the case analysis found,
// listed in review order and confirmed or dismissed by the lawyer with a
// note. The analysis side process writes the rows; this store only lists
// them and records the lawyer's verdict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "util/error.h"

namespace km::db {

// The most anomalies one listing returns; the review view shows no more.
inline constexpr std::int64_t kAnomalyListLimit = 200;

// Optional filters; absent, empty or exactly "all" adds no condition.
struct AnomalyFilter {
  OptText status;
  OptText anomaly_type;
  OptText severity;
};

// Returns the case's anomalies that pass `filter`, at most 200: open, then
// confirmed, then the rest; high before medium before others; model-found
// before rule-found; newest first. Fails with the open text or the
// database's message (an unreadable row fails the whole list).
[[nodiscard]] Result<std::vector<CaseAnomaly>> list_anomalies(const std::filesystem::path& db_path,
                                                              std::string_view case_id,
                                                              const AnomalyFilter& filter);

// Stores the status ("open", "confirmed" or "dismissed", exactly) and the note
// (absent clears it) and returns the anomaly read back. Fails with
// "非法异常项状态: {status}" before opening, the open text,
// "异常项不存在: {id}", "Query returned no rows" or the database's message.
[[nodiscard]] Result<CaseAnomaly> update_anomaly(const std::filesystem::path& db_path, std::string_view id,
                                                 std::string_view status, const OptText& lawyer_note);

}  // namespace km::db
