// The case and document summary queries, the row readers with their
// column-by-column fallbacks, and the parsers of the JSON lists stored in
// text columns.
#include "db/core/summary_queries.h"

#include <array>
#include <cstdio>
#include <set>
#include <string>

#include <fmt/format.h>

#include "db/core/internal/row_read.h"
#include "util/json.h"
#include "util/text.h"

namespace km::db {

// ---------------------------------------------------------------------------
// Query texts. Output column names are what the readers look up.

const std::string_view case_summary_query =
    "SELECT c.id AS id, c.name AS name, c.case_number AS case_number, "
    "COALESCE(c.practice_area, 'general') AS practice_area, "
    "COALESCE(c.trial_stage, 'first_instance') AS trial_stage, "
    "COALESCE(c.trial_stage_source, 'auto') AS trial_stage_source, "
    "COALESCE(c.client_side, 'na') AS client_side, "
    "COALESCE(c.client_party_role, '') AS client_party_role, "
    "c.filing_profile AS filing_profile, c.source_dir AS source_dir, "
    "c.filing_dir AS filing_dir, c.local_mirror_dir AS local_mirror_dir, "
    "c.mirror_synced_at AS mirror_synced_at, "
    "COALESCE(c.group_name, '') AS group_name, "
    "c.security_level AS security_level, c.mcp_enabled AS mcp_enabled, "
    "c.mcp_redact AS mcp_redact, c.redaction_scanned_at AS redaction_scanned_at, "
    "COALESCE(c.redaction_scanned_blocks, 0) AS redaction_scanned_blocks, "
    "c.created_at AS created_at, "
    "(SELECT COUNT(*) FROM case_redaction_entries r WHERE r.case_id = c.id AND r.enabled = 1)"
    " AS redaction_enabled_count, "
    "(SELECT COUNT(*) FROM case_redaction_entries r WHERE r.case_id = c.id)"
    " AS redaction_total_count, "
    "(SELECT COUNT(*) FROM documents d WHERE d.case_id = c.id) AS doc_count, "
    "(SELECT COUNT(*) FROM pages p WHERE p.case_id = c.id) AS page_count, "
    "(SELECT COUNT(*) FROM blocks b WHERE b.case_id = c.id) AS block_count, "
    "(SELECT COUNT(*) FROM pending_verifications pv WHERE pv.case_id = c.id"
    " AND pv.status = 'pending') AS pending_count, "
    "(SELECT COUNT(*) FROM pending_verifications pv WHERE pv.case_id = c.id"
    " AND pv.status = 'pending' AND pv.item_category = 'low_confidence')"
    " AS low_confidence_pending_count, "
    "(SELECT COUNT(*) FROM entities_stamps s WHERE s.case_id = c.id) AS stamp_count, "
    "(SELECT COUNT(*) FROM entities_finance f WHERE f.case_id = c.id) AS finance_count, "
    "(SELECT COUNT(*) FROM entities_persons ep WHERE ep.case_id = c.id"
    " AND COALESCE(ep.person_role, 'other') <> 'excluded') AS person_count, "
    "(SELECT COUNT(*) FROM entities_events e WHERE e.case_id = c.id) AS event_count, "
    "(SELECT COUNT(*) FROM case_anomalies a WHERE a.case_id = c.id AND a.status = 'open')"
    " AS anomaly_count "
    "FROM cases c";

// Each count is its own correlated sub-select rather than a join: joining pages and pending items
// together would multiply them, so a document with 3 pages and 2 pending items would count 6 of
// each. The LEFT JOIN keeps a document whose raw file row is missing; file_name and file_rel_path
// are then NULL. A scope status of only spaces trims to '', NULLIF turns that into NULL and
// COALESCE into 'auto', while ' x ' comes out as 'x'.
const std::string_view document_summary_query =
    "SELECT d.id AS doc_id, d.doc_title AS doc_title, d.doc_type AS doc_type, "
    "d.page_start AS page_start, d.page_end AS page_end, "
    "d.markdown_rel_path AS markdown_rel_path, "
    "rf.file_name AS file_name, rf.file_rel_path AS file_rel_path, "
    "(SELECT COUNT(*) FROM pages p WHERE p.doc_id = d.id) AS page_count, "
    "(SELECT COUNT(*) FROM pending_verifications pv WHERE pv.doc_id = d.id"
    " AND pv.status = 'pending') AS pending_count, "
    "(SELECT COUNT(*) FROM pending_verifications pv WHERE pv.doc_id = d.id"
    " AND pv.status = 'pending' AND pv.item_category = 'low_confidence')"
    " AS low_confidence_pending_count, "
    "COALESCE(NULLIF(TRIM(d.entity_scope_status), ''), 'auto') AS entity_scope_status, "
    "COALESCE(d.pending_entity_count, 0) AS pending_entity_count, "
    "COALESCE(d.pending_entity_preview, '[]') AS pending_entity_preview "
    "FROM documents d LEFT JOIN raw_files rf ON rf.id = d.raw_file_id";

namespace {

// Text when the column holds valid UTF-8 text; nullopt for anything else
// (a missing column included).
OptText lenient_text(const Statement& st, std::string_view name) {
  // A name the query does not select gives index -1, which text_if_text treats as out of range and
  // answers with none, so a missing column and a NULL look the same to the caller.
  OptText v = st.text_if_text(st.column_index(name));
  // text_if_text checks only the storage class, so the encoding has to be tested here before the
  // value reaches a record.
  if (v && !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Drops the error of the coercing reader, for columns that must not cost the whole row. A stored 3
// or 3.0 reads as 3; NULL, 3.5 or the text '3' gives the fallback.
std::int64_t int64_or_coerced(const Statement& st, std::string_view name, std::int64_t fallback) {
  auto v = st.int64_coerced(name);
  return v ? *v : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------
// Case rows.

Result<CaseSummary> read_case_row(const Statement& st) {
  // Columns are looked up by the output names of case_summary_query, so renaming an alias there
  // must be matched here. The plain readers refuse NULL and end the read with that column's error;
  // the opt_ readers are used where the query may pass a NULL through.
  CaseSummary c;
  KM_DB_READ(c.id, st.text_coerced("id"));
  // Neither id nor name has a default in the query, so a NULL in either makes the row unreadable:
  // a list read skips the case and a single read reports the error.
  KM_DB_READ(c.name, st.text_coerced("name"));
  KM_DB_READ(c.case_number, st.opt_text_coerced("case_number"));
  KM_DB_READ(c.practice_area, st.text_coerced("practice_area"));
  KM_DB_READ(c.trial_stage, st.text_coerced("trial_stage"));
  KM_DB_READ(c.trial_stage_source, st.text_coerced("trial_stage_source"));
  KM_DB_READ(c.client_side, st.text_coerced("client_side"));
  KM_DB_READ(c.client_party_role, st.text_coerced("client_party_role"));
  KM_DB_READ(c.filing_profile, st.opt_text_coerced("filing_profile"));
  KM_DB_READ(c.source_dir, st.opt_text_coerced("source_dir"));
  KM_DB_READ(c.filing_dir, st.opt_text_coerced("filing_dir"));
  // Written by the mirror code and the scripts; a value of another type is
  // taken as absent rather than hiding the case.
  c.local_mirror_dir = lenient_text(st, "local_mirror_dir");
  c.mirror_synced_at = lenient_text(st, "mirror_synced_at");
  // Kept out of the record: the scan time only feeds the clean flag computed at the end. An
  // unreadable time therefore means "not scanned" and does not fail the case.
  const OptText scanned_at = lenient_text(st, "redaction_scanned_at");
  KM_DB_READ(c.group_name, st.text_coerced("group_name"));
  KM_DB_READ(c.security_level, st.text_coerced("security_level"));
  // One scratch variable serves both flags in turn, so each must be compared before the next read
  // overwrites it. Only exactly 1 turns a flag on; 0 or 2 reads as off, and NULL fails the row
  // because the query gives these columns no default.
  std::int64_t flag = 0;
  KM_DB_READ(flag, st.int64_coerced("mcp_enabled"));
  c.mcp_enabled = flag == 1;
  KM_DB_READ(flag, st.int64_coerced("mcp_redact"));
  c.mcp_redact = flag == 1;
  // The fallback 0 can never satisfy the clean test below, which needs a positive count, so an
  // unreadable value leaves the case not clean.
  const std::int64_t scanned_blocks = int64_or_coerced(st, "redaction_scanned_blocks", 0);
  KM_DB_READ(c.created_at, st.opt_text_coerced("created_at"));
  KM_DB_READ(c.redaction_enabled_count, st.int64_coerced("redaction_enabled_count"));
  // This total and block_count must be read before the clean flag is worked out from them. With a
  // scan time set, 120 scanned blocks, 120 present and a total of 0, the flag is true; one block
  // added later makes it 120 against 121 and false. A disabled entry still counts in the total, so
  // it clears the flag too.
  KM_DB_READ(c.redaction_total_count, st.int64_coerced("redaction_total_count"));
  KM_DB_READ(c.doc_count, st.int64_coerced("doc_count"));
  KM_DB_READ(c.page_count, st.int64_coerced("page_count"));
  KM_DB_READ(c.block_count, st.int64_coerced("block_count"));
  KM_DB_READ(c.pending_count, st.int64_coerced("pending_count"));
  KM_DB_READ(c.low_confidence_pending_count, st.int64_coerced("low_confidence_pending_count"));
  KM_DB_READ(c.stamp_count, st.int64_coerced("stamp_count"));
  KM_DB_READ(c.finance_count, st.int64_coerced("finance_count"));
  KM_DB_READ(c.person_count, st.int64_coerced("person_count"));
  KM_DB_READ(c.event_count, st.int64_coerced("event_count"));
  KM_DB_READ(c.anomaly_count, st.int64_coerced("anomaly_count"));
  // Clean: the last scan covered every block the case has now and the case
  // has no redaction entry at all (found or added by hand).
  c.redaction_clean_scanned = scanned_at && !text::trim(*scanned_at).empty() &&
                              scanned_blocks > 0 && scanned_blocks == c.block_count &&
                              c.redaction_total_count == 0;
  return c;
}

// Steps once and reads at most one row. The result has three outcomes for the caller to tell
// apart: an error, a success holding an empty optional (no such case), and a success holding the
// case.
Result<std::optional<CaseSummary>> query_case_summary(Connection& conn, std::string_view case_id) {
  // The query text ends after FROM and the suffix starts with a space, so plain joining gives
  // valid SQL. The copies to std::string are needed because string_view has no + before C++26.
  auto st = conn.prepare(std::string(case_summary_query) + std::string(kCaseByIdSuffix));
  if (!st) return std::unexpected(st.error());
  // The returned reference is not checked: a failed bind is kept in the statement and comes back
  // as the error of the step below.
  st->bind(1, case_id);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<CaseSummary>();
  // Must run while the statement still stands on the row: the readers take their values from the
  // current row, and the record owns its copies once st is dropped.
  auto c = read_case_row(*st);
  if (!c) return std::unexpected(c.error());
  return std::optional<CaseSummary>(std::move(*c));
}

Result<std::vector<CaseSummary>> query_case_summaries(Connection& conn) {
  auto st = conn.prepare(std::string(case_summary_query) + std::string(kCaseListSuffix));
  if (!st) return std::unexpected(st.error());
  // The record type is spelled out because it cannot be deduced from a plain function passed as
  // std::function. A row that fails to read is noted and left out, but a failing step discards the
  // rows collected so far and returns the error.
  return read_rows_skipping_bad<CaseSummary>(*st, read_case_row);
}

// ---------------------------------------------------------------------------
// Document rows.

Result<DocumentSummary> read_document_row(const Statement& st) {
  DocumentSummary d;
  // The preview is read first and never fails the row.
  {
    auto preview = st.opt_text_coerced("pending_entity_preview");
    // Two layers are unwrapped: the first star opens the Result, the second the optional. A failed
    // read and a NULL both become "[]", which parses to an empty list.
    const std::string text = preview && *preview ? **preview : std::string("[]");
    d.pending_entity_preview = parse_string_list(text);
  }
  KM_DB_READ(d.doc_id, st.text_coerced("doc_id"));
  KM_DB_READ(d.doc_title, internal::nullable_text(st.opt_text_coerced("doc_title")));
  KM_DB_READ(d.doc_type, st.opt_text_coerced("doc_type"));
  // Either end of the page range may be NULL and stays an empty optional, so callers must not
  // assume a range is present. A value such as 4.0 still reads as 4, but a text value fails the
  // row.
  KM_DB_READ(d.page_start, st.opt_int64_coerced("page_start"));
  KM_DB_READ(d.page_end, st.opt_int64_coerced("page_end"));
  KM_DB_READ(d.markdown_rel_path, st.opt_text_coerced("markdown_rel_path"));
  // Both file columns come from the left-joined table, so they have to be optional: a plain reader
  // would refuse every document without a matching raw file.
  KM_DB_READ(d.file_name, st.opt_text_coerced("file_name"));
  KM_DB_READ(d.file_rel_path, st.opt_text_coerced("file_rel_path"));
  KM_DB_READ(d.page_count, st.int64_coerced("page_count"));
  KM_DB_READ(d.pending_count, st.int64_coerced("pending_count"));
  KM_DB_READ(d.low_confidence_pending_count, st.int64_coerced("low_confidence_pending_count"));
  {
    // The query already replaces NULL and blank values, so this fallback covers what is left, such
    // as text that is not valid UTF-8.
    auto status = st.text_coerced("entity_scope_status");
    d.entity_scope_status = status ? *status : std::string("auto");
  }
  d.pending_entity_count = int64_or_coerced(st, "pending_entity_count", 0);
  return d;
}

Result<std::optional<DocumentSummary>> query_document_summary(Connection& conn,
                                                              std::string_view doc_id) {
  auto st = conn.prepare(std::string(document_summary_query) + std::string(kDocumentByIdSuffix));
  if (!st) return std::unexpected(st.error());
  st->bind(1, doc_id);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  // No row is a success with an empty optional, not an error; callers must test both layers before
  // using the document.
  if (!*more) return std::optional<DocumentSummary>();
  auto d = read_document_row(*st);
  if (!d) return std::unexpected(d.error());
  return std::optional<DocumentSummary>(std::move(*d));
}

Result<std::vector<DocumentSummary>> query_document_summaries(Connection& conn,
                                                              std::string_view case_id) {
  // Sorted by title in the query, where SQLite puts NULL titles first. Documents with equal titles
  // have no second sort key, so their order among themselves is not fixed.
  auto st =
      conn.prepare(std::string(document_summary_query) + std::string(kDocumentsOfCaseSuffix));
  if (!st) return std::unexpected(st.error());
  // A bind failure surfaces at the first step inside the list loop, and so fails the whole list
  // instead of being skipped like a bad row.
  st->bind(1, case_id);
  return read_rows_skipping_bad<DocumentSummary>(*st, read_document_row);
}

// ---------------------------------------------------------------------------
// Anomaly and redaction-entry rows.

Result<CaseAnomaly> read_anomaly_row(const Statement& st) {
  CaseAnomaly a;
  // Two kinds of bad reference data behave differently. A NULL or blob in the column fails the row
  // here, while text that does not parse as a reference list only leaves evidence_refs empty and
  // the anomaly is still returned.
  std::string refs;
  KM_DB_READ(refs, st.text_coerced("evidence_refs_json"));
  a.evidence_refs = parse_anomaly_refs(refs);
  KM_DB_READ(a.id, st.text_coerced("id"));
  KM_DB_READ(a.case_id, st.text_coerced("case_id"));
  KM_DB_READ(a.anomaly_type, st.text_coerced("anomaly_type"));
  KM_DB_READ(a.severity, st.text_coerced("severity"));
  KM_DB_READ(a.title, st.text_coerced("title"));
  KM_DB_READ(a.description, st.text_coerced("description"));
  KM_DB_READ(a.detection_mode, st.text_coerced("detection_mode"));
  KM_DB_READ(a.status, st.text_coerced("status"));
  KM_DB_READ(a.lawyer_note, st.opt_text_coerced("lawyer_note"));
  KM_DB_READ(a.created_at, st.opt_text_coerced("created_at"));
  KM_DB_READ(a.updated_at, st.opt_text_coerced("updated_at"));
  return a;
}

Result<RedactionEntry> read_redaction_entry_row(const Statement& st) {
  RedactionEntry r;
  std::string aliases;
  // As with anomaly references, the column itself must be readable text, but text that is not an
  // array of strings gives no aliases and keeps the entry.
  KM_DB_READ(aliases, st.text_coerced("aliases_json"));
  r.aliases = parse_string_list(aliases);
  KM_DB_READ(r.id, st.text_coerced("id"));
  KM_DB_READ(r.case_id, st.text_coerced("case_id"));
  KM_DB_READ(r.category, st.text_coerced("category"));
  KM_DB_READ(r.original_text, st.text_coerced("original_text"));
  KM_DB_READ(r.token, st.text_coerced("token"));
  // Read through a local because the record holds a truth value, not the stored integer; any
  // number other than 1 counts as disabled.
  std::int64_t enabled = 0;
  KM_DB_READ(enabled, st.int64_coerced("enabled"));
  r.enabled = enabled == 1;
  KM_DB_READ(r.source, st.text_coerced("source"));
  KM_DB_READ(r.hit_count, st.int64_coerced("hit_count"));
  return r;
}

// ---------------------------------------------------------------------------
// Stored JSON lists.

std::vector<std::string> parse_string_list(std::string_view text) {
  // The parse result is tested before it is dereferenced, so text that is not JSON never reaches
  // is_array().
  auto v = parse_json(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& item : *v) {
    // All or nothing: ["A", 3] gives an empty list, not ["A"], so a caller never sees part of a
    // damaged list.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<AnomalyRef> parse_anomaly_refs(std::string_view text) {
  // A reference that names one of its keys twice is malformed: nothing tells
  // which value was meant. The parser keeps only the last, so duplicates are
  // caught while parsing, in the objects directly inside the array.
  static constexpr std::array<std::string_view, 4> kKeys = {"doc_id", "doc_title", "page_no",
                                                           "quote"};
  // The JSON grammar has no byte-order mark (the parser would skip one).
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  bool duplicate = false;
  // Holds the known keys met so far in the current element. The parser callback below fills it,
  // and it must outlive the parse because the callback captures it by reference.
  std::set<std::string> seen;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth counts the containers already open, so an object that starts at depth 1 is a direct
    // element of the outer array. Clearing here lets every element carry its own doc_id without
    // being taken for a repeat.
    if (event == Json::parse_event_t::object_start && depth == 1) seen.clear();
    // Keys of those elements arrive at depth 2; keys of objects nested further down arrive deeper
    // and are ignored. For [{"doc_id":"a","doc_id":"b"}] the first insert succeeds, the second
    // finds the key present and sets duplicate.
    if (event == Json::parse_event_t::key && depth == 2 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (auto k : kKeys) {
        // The name test comes first, so only the four known keys enter the set and any other key
        // may repeat without harm.
        if (key == k && !seen.insert(key).second) duplicate = true;
      }
    }
    // Returning false would make the parser drop the value from its result; the callback only
    // observes, and the verdict is given after the parse.
    return true;
  };
  Json v;
  // Json::parse is called directly because the callback is needed. It throws on malformed text,
  // trailing characters included, and the catch turns that into an empty list.
  try {
    v = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                    /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return {};
  }
  // The duplicate flag covers the whole text, so one element with a repeated key empties the list
  // even when the others are sound.
  if (duplicate || !v.is_array()) return {};
  std::vector<AnomalyRef> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    // A reference is an object with the four keys, or an array of the four
    // values in the same order (what some analysis writers store).
    const bool positional = item.is_array() && item.size() == kKeys.size();
    const Json* doc_id = positional ? &item[0] : member(item, "doc_id");
    const Json* doc_title = positional ? &item[1] : member(item, "doc_title");
    const Json* page_no = positional ? &item[2] : member(item, "page_no");
    const Json* quote = positional ? &item[3] : member(item, "quote");
    // Each pointer is tested for null before its type, since a missing key leaves it null. The
    // page must be a JSON integer: 3 passes, while 3.0 and "3" do not. One bad element rejects the
    // whole list, as in parse_string_list.
    if (!doc_id || !doc_id->is_string() || !doc_title || !doc_title->is_string() || !quote ||
        !quote->is_string() || !page_no || !page_no->is_number_integer()) {
      return {};
    }
    // An unsigned value above the signed range is not a page number.
    if (page_no->is_number_unsigned() &&
        page_no->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      // 9223372036854775807 is the largest page number accepted; 9223372036854775808 parses as
      // unsigned and would not fit the signed field read below.
      return {};
    }
    // The fields are set by position, so this order must follow the member order of AnomalyRef;
    // swapping two of the strings would still compile.
    out.push_back(AnomalyRef{doc_id->get<std::string>(), doc_title->get<std::string>(),
                             page_no->get<std::int64_t>(), quote->get<std::string>()});
  }
  return out;
}

// ---------------------------------------------------------------------------

void note_skipped_row(const Error& why) {
  // Goes to standard error so that the list itself is returned without any sign of the gap. The
  // line carries only the error's text, so the row can be traced only as far as that message names
  // it.
  std::fprintf(stderr, "[db] skipped an unreadable row: %s\n", why.text.c_str());
}

}  // namespace km::db
