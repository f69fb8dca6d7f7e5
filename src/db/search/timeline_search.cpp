// The timeline of a case.
#include "db/search/timeline_search.h"

#include "db/core/connection.h"
#include "db/core/hashes.h"
#include "db/core/internal/row_read.h"
#include "db/search/search_hits.h"
#include "util/json.h"
#include "util/text.h"

namespace km::db {

namespace {

// Builds one SELECT over a case's events, with their document and page joined on, runs it on a
// connection opened for the call, and turns each row into a `TimelineEvent`. The WHERE text and
// the parameter list grow side by side, so a `?` added to the text needs its value pushed at the
// same point. The row reader looks its columns up by name, so the order of the SELECT list may
// change but the names may not.
constexpr std::string_view kAllTypes = "all";

// The names of a stored person list; anything but a JSON array of strings
// gives none.
std::vector<std::string> person_list(const std::optional<std::string>& stored) {
  std::vector<std::string> out;
  if (!stored) return out;
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : *parsed) {
    // One element that is not a string drops the names already gathered: ["A", 3] gives an empty
    // list, not ["A"].
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

int column(const Statement& st, std::string_view name) { return st.column_index(name); }

}  // namespace

Result<TimelineEvent> read_event_row(const Statement& row) {
  TimelineEvent e;
  std::optional<std::string> persons;
  // Read into a local first, because the column holds JSON text that must be parsed before it fits
  // the record's list.
  KM_DB_READ(persons, read_opt_utf8_text(row, column(row, "involved_persons")));
  e.involved_persons = person_list(persons);
  KM_DB_READ(e.id, read_utf8_text(row, column(row, "id")));
  // Nullable columns (a re-transcription sets block_id NULL): empty text.
  KM_DB_READ(e.date_precision, internal::nullable_text(read_opt_utf8_text(row, column(row, "date_precision"))));
  KM_DB_READ(e.event_title, internal::nullable_text(read_opt_utf8_text(row, column(row, "event_title"))));
  KM_DB_READ(e.block_id, internal::nullable_text(read_opt_utf8_text(row, column(row, "block_id"))));
  // From here on a NULL stays apart from an empty text, unlike the three columns above.
  KM_DB_READ(e.event_date_raw, read_opt_utf8_text(row, column(row, "event_date_raw")));
  KM_DB_READ(e.event_date_sort, read_opt_utf8_text(row, column(row, "event_date_sort")));
  KM_DB_READ(e.event_time, read_opt_utf8_text(row, column(row, "event_time")));
  KM_DB_READ(e.event_location, read_opt_utf8_text(row, column(row, "event_location")));
  KM_DB_READ(e.event_summary, read_opt_utf8_text(row, column(row, "event_summary")));
  KM_DB_READ(e.event_type, read_opt_utf8_text(row, column(row, "event_type")));
  KM_DB_READ(e.doc_id, read_opt_utf8_text(row, column(row, "doc_id")));
  // NULL also when the event's document has no row, since the statement uses a LEFT JOIN.
  KM_DB_READ(e.doc_title, read_opt_utf8_text(row, column(row, "doc_title")));
  KM_DB_READ(e.printed_page_label, read_opt_utf8_text(row, column(row, "printed_page_label")));
  KM_DB_READ(e.seq_page_num, row.opt_int64(column(row, "seq_page_num")));
  return e;
}

Result<std::vector<TimelineEvent>> search_case_events(const std::filesystem::path& db_path,
                                                      const std::string& case_id,
                                                      const std::optional<std::string>& event_type,
                                                      const std::optional<std::string>& person) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  std::string where = "e.case_id = ?";
  std::vector<std::string> params{case_id};
  if (event_type && !event_type->empty() && *event_type != kAllTypes) {
    where.append(" AND e.event_type = ?");
    params.push_back(*event_type);
  }
  if (person) {
    const std::string_view name = text::trim(*person);
    if (!name.empty()) {
      // Escaping comes before the outer percent signs are added, so those two stay wildcards while
      // one inside the name is matched as a character.
      const std::string pattern = "%" + escape_like(name) + "%";
      where.append(" AND (e.involved_persons LIKE ? ESCAPE '\\' OR e.event_summary LIKE ? ESCAPE '\\')");
      // Pushed twice, once for each `?` of the condition above.
      params.push_back(pattern);
      params.push_back(pattern);
    }
  }
  // `IS NULL` gives 0 for dated events and 1 for undated ones, which puts the undated last
  // although SQLite sorts NULL first. Within one date that NULL rule still holds, so an event
  // without a time precedes the timed ones.
  const std::string sql =
      "SELECT e.id, e.event_date_raw, e.event_date_sort, e.date_precision, e.event_time, "
      "e.event_location, e.involved_persons, e.event_title, e.event_summary, e.event_type, "
      "e.doc_id, d.doc_title, p.seq_page_num, p.printed_page_label, e.block_id "
      "FROM entities_events e LEFT JOIN documents d ON d.id = e.doc_id LEFT JOIN pages p ON p.id = e.page_id "
      "WHERE " + where +
      " ORDER BY (e.event_date_sort IS NULL) ASC, e.event_date_sort ASC, e.event_time ASC LIMIT 500";
  auto st = conn->prepare(sql);
  if (!st) return std::unexpected(st.error());
  // SQLite numbers parameters from 1. With a type and a person there are four: case id, type,
  // pattern, pattern.
  for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
  return read_rows(*st, read_event_row);
}

}  // namespace km::db
