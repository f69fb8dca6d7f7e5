// Listing and updating anomalies. The filter values are bound; only the
// fixed condition texts are joined into the statement.
#include "db/review/anomalies.h"

#include <string>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/core/summary_queries.h"

namespace km::db {

namespace {

constexpr std::string_view kAnomalyColumns =
    "SELECT id, case_id, anomaly_type, severity, title, description, evidence_refs_json, "
    "detection_mode, status, lawyer_note, created_at, updated_at FROM case_anomalies";

// Review order; there is no tie-break after the creation time.
constexpr std::string_view kAnomalyOrder =
    " ORDER BY CASE status WHEN 'open' THEN 0 WHEN 'confirmed' THEN 1 ELSE 2 END, "
    "CASE severity WHEN 'high' THEN 0 WHEN 'medium' THEN 1 ELSE 2 END, "
    "CASE detection_mode WHEN 'llm' THEN 0 ELSE 1 END, created_at DESC LIMIT ?";

// Absent, empty and "all" mean the same: no condition is added for that field.
bool filters(const OptText& value) { return value && !value->empty() && *value != "all"; }

}  // namespace

Result<std::vector<CaseAnomaly>> list_anomalies(const std::filesystem::path& db_path, std::string_view case_id,
                                                const AnomalyFilter& filter) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  std::string sql(kAnomalyColumns);
  sql += " WHERE case_id = ?";
  // Holds views, not copies; they point into the caller's arguments, which outlive the statement.
  // Each condition adds its "?" and its value together, so the two stay in step. With status
  // "open" and severity "high" but no type, the values are case, "open", "high".
  std::vector<std::string_view> values{case_id};
  if (filters(filter.status)) {
    sql += " AND status = ?";
    values.push_back(*filter.status);
  }
  if (filters(filter.anomaly_type)) {
    sql += " AND anomaly_type = ?";
    values.push_back(*filter.anomaly_type);
  }
  if (filters(filter.severity)) {
    sql += " AND severity = ?";
    values.push_back(*filter.severity);
  }
  sql += kAnomalyOrder;

  auto st = conn->prepare(sql);
  if (!st) return std::unexpected(st.error());
  int index = 0;
  for (std::string_view v : values) st->bind(++index, v);
  // The LIMIT placeholder stands last in the text, so it takes the next index: 2 without filters,
  // 5 with all three.
  st->bind(++index, kAnomalyListLimit);

  return read_rows(*st, read_anomaly_row);
}

Result<CaseAnomaly> update_anomaly(const std::filesystem::path& db_path, std::string_view id,
                                   std::string_view status, const OptText& lawyer_note) {
  // Checked before the database is opened, so a refused status touches nothing.
  if (status != "open" && status != "confirmed" && status != "dismissed") {
    return failf("非法异常项状态: {}", status);
  }
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  // The note is written on every call, so a caller changing only the status must pass the present
  // note along to keep it.
  auto changed = conn->execute(
      "UPDATE case_anomalies SET status = ?1, lawyer_note = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?3",
      status, lawyer_note, id);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return failf("异常项不存在: {}", id);

  // Read again after the UPDATE because `updated_at` is set by the database, and the caller gets
  // the row as stored.
  auto st = conn->prepare(std::string(kAnomalyColumns) + " WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(kNoRowsText);
  return read_anomaly_row(*st);
}

}  // namespace km::db
