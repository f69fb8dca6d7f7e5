// The shared case and document queries and the row readers that turn their
// rows (and the store's anomaly and redaction-entry rows) into records. One
// query text per record, so every command that lists or re-reads a case or a
// document reports the same counts and defaults.
//
//   auto conn = db::open_db(db_path);
//   auto cases = db::query_case_summaries(*conn);   // newest first
//
// Reading is forgiving where the case-processing scripts may store a value
// with another SQLite type: an integer or real in a text column is read as its
// text, a real with an integral value as that integer (the coercing readers of
// sqlite.h). A list read skips a row that still cannot be read (and notes it
// on standard error) instead of failing the whole list; a single read reports
// it. The strict loop, whose first bad row is the answer, is `read_rows`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// ---------------------------------------------------------------------------
// Case summaries.

// SELECT of every CaseSummary column (and `redaction_scanned_at`,
// `redaction_scanned_blocks`) from `cases c`, defaults applied, counts as
// sub-selects; it ends after FROM so that one of the suffixes follows.
extern const std::string_view case_summary_query;
// Single-case read: case id bound to ?1.
inline constexpr std::string_view kCaseByIdSuffix = " WHERE c.id = ?1";
// List read: newest first, ties by ascending id, NULL times last.
inline constexpr std::string_view kCaseListSuffix = " ORDER BY c.created_at DESC, c.id ASC";

// Returns the case on the statement's current row (columns looked up by name),
// or the error of the first column that cannot be read.
[[nodiscard]] Result<CaseSummary> read_case_row(const Statement& row);

// Returns the case with `case_id`, nullopt when there is none, or the
// database error (an unreadable row included).
[[nodiscard]] Result<std::optional<CaseSummary>> query_case_summary(Connection& conn,
                                                                    std::string_view case_id);

// Returns every readable case, newest first, or the database error of the
// query itself.
[[nodiscard]] Result<std::vector<CaseSummary>> query_case_summaries(Connection& conn);

// ---------------------------------------------------------------------------
// Document summaries.

// SELECT of every DocumentSummary column from `documents d` left-joined with
// `raw_files rf`; it ends after the join so that one of the suffixes follows.
extern const std::string_view document_summary_query;
// List read: case id bound to ?1, by title.
inline constexpr std::string_view kDocumentsOfCaseSuffix =
    " WHERE d.case_id = ?1 ORDER BY d.doc_title ASC";
// Single read: document id bound to ?1.
inline constexpr std::string_view kDocumentByIdSuffix = " WHERE d.id = ?1";

// Returns the document on the current row, or the error of the first column
// that cannot be read. A bad preview, scope status or pending count never
// fails the row.
[[nodiscard]] Result<DocumentSummary> read_document_row(const Statement& row);

// Returns the document with `doc_id`, nullopt when there is none, or the
// database error.
[[nodiscard]] Result<std::optional<DocumentSummary>> query_document_summary(
    Connection& conn, std::string_view doc_id);

// Returns every readable document of the case, by title, or the database
// error of the query itself.
[[nodiscard]] Result<std::vector<DocumentSummary>> query_document_summaries(
    Connection& conn, std::string_view case_id);

// ---------------------------------------------------------------------------
// Anomaly and redaction-entry rows (queries belong to the case store).

// Returns the anomaly on a row with the columns id, case_id, anomaly_type,
// severity, title, description, evidence_refs_json, detection_mode, status,
// lawyer_note, created_at, updated_at; or the first column's error. Stored
// references that are not a JSON array of complete references read as [].
[[nodiscard]] Result<CaseAnomaly> read_anomaly_row(const Statement& row);

// Returns the entry on a row with the columns id, case_id, category,
// original_text, aliases_json, token, enabled, source, hit_count; or the first
// column's error. Aliases that are not a JSON array of strings read as [].
[[nodiscard]] Result<RedactionEntry> read_redaction_entry_row(const Statement& row);

// ---------------------------------------------------------------------------
// Stored JSON lists.

// Returns the names of a stored JSON array of strings; [] for anything else
// (not JSON, not an array, a non-string element, trailing characters).
std::vector<std::string> parse_string_list(std::string_view text);

// Returns the references of a stored JSON array of objects that each carry
// `doc_id`, `doc_title`, `quote` as strings and `page_no` as an integer (other
// keys ignored); [] when the text is not such an array or any element is bad
// (an element that is not an object, such as ["d","t",3,"q"], or that names
// one of the four keys twice). This is the one reader of the column
// `case_anomalies.evidence_refs_json`; the analysis jobs write objects.
std::vector<AnomalyRef> parse_anomaly_refs(std::string_view text);

// ---------------------------------------------------------------------------
// List reading.

// Steps `st` to the end and returns what `read` made of each row, skipping
// (and noting on standard error) the rows `read` refuses. Fails only when
// stepping fails.
template <typename T>
[[nodiscard]] Result<std::vector<T>> read_rows_skipping_bad(
    Statement& st, const std::function<Result<T>(const Statement&)>& read);

// Notes a skipped row on standard error; shared by the list readers.
void note_skipped_row(const Error& why);

template <typename T>
Result<std::vector<T>> read_rows_skipping_bad(
    Statement& st, const std::function<Result<T>(const Statement&)>& read) {
  std::vector<T> out;
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto item = read(st);
    if (item) {
      out.push_back(std::move(*item));
    } else {
      note_skipped_row(item.error());
    }
  }
}

}  // namespace km::db
