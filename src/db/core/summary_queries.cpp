// The case and document summary queries, the row readers with their
// column-by-column fallbacks, and the parsers of the JSON lists stored in
// text columns.
#include "db/core/summary_queries.h"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include <fmt/format.h>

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

// ---------------------------------------------------------------------------
// Column readers with the fallbacks every reader here shares.

class Row {
 public:
  explicit Row(const Statement& st) : st_(st), raw_(st.raw()) {}

  // Text that must be present. Integers and reals give their SQLite text
  // form; NULL, a blob or invalid UTF-8 fail.
  Result<std::string> text(std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    return text_at(*i);
  }

  // Text or NULL; otherwise as `text`.
  Result<OptText> opt_text(std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    if (type(*i) == SQLITE_NULL) return OptText{};
    auto v = text_at(*i);
    if (!v) return std::unexpected(v.error());
    return OptText{std::move(*v)};
  }

  // Text when the column holds valid UTF-8 text; nullopt for anything else.
  OptText lenient_text(std::string_view name) const {
    const int i = st_.column_index(name);
    if (i < 0 || type(i) != SQLITE_TEXT) return std::nullopt;
    std::string v = raw_text(i);
    if (!text::is_valid_utf8(v)) return std::nullopt;
    return v;
  }

  // An integer; a real with an integral value in range counts as one.
  Result<std::int64_t> integer(std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    return integer_at(*i);
  }

  Result<OptInt> opt_integer(std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    if (type(*i) == SQLITE_NULL) return OptInt{};
    auto v = integer_at(*i);
    if (!v) return std::unexpected(v.error());
    return OptInt{*v};
  }

  std::int64_t integer_or(std::string_view name, std::int64_t fallback) const {
    auto v = integer(name);
    return v ? *v : fallback;
  }

 private:
  Result<int> index(std::string_view name) const {
    const int i = st_.column_index(name);
    if (i < 0) return failf("no result column named {}", name);
    return i;
  }

  int type(int i) const { return sqlite3_column_type(raw_, i); }

  std::string raw_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw_, i));
    const int n = sqlite3_column_bytes(raw_, i);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  }

  Result<std::string> text_at(int i) const {
    const int t = type(i);
    if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) return raw_text(i);
    if (t != SQLITE_TEXT) return st_.text(i);  // the wrapper's wrong-type error
    std::string v = raw_text(i);
    if (!text::is_valid_utf8(v)) {
      return failf("column {} (index {}) holds text that is not valid UTF-8", st_.column_name(i), i);
    }
    return v;
  }

  Result<std::int64_t> integer_at(int i) const {
    if (type(i) == SQLITE_FLOAT) {
      const double d = sqlite3_column_double(raw_, i);
      // The range test keeps the conversion defined; 2^63 itself is out.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0) {
        return static_cast<std::int64_t>(d);
      }
    }
    return st_.int64(i);
  }

  const Statement& st_;
  sqlite3_stmt* raw_;
};

// Assigns the value or returns the error from the enclosing reader.
#define KM_READ(target, expr)                           \
  do {                                                  \
    auto km_read_value = (expr);                        \
    if (!km_read_value) return std::unexpected(km_read_value.error()); \
    target = std::move(*km_read_value);                 \
  } while (false)

}  // namespace

// ---------------------------------------------------------------------------
// Case rows.

Result<CaseSummary> read_case_row(const Statement& st) {
  const Row row(st);
  CaseSummary c;
  KM_READ(c.id, row.text("id"));
  KM_READ(c.name, row.text("name"));
  KM_READ(c.case_number, row.opt_text("case_number"));
  KM_READ(c.practice_area, row.text("practice_area"));
  KM_READ(c.trial_stage, row.text("trial_stage"));
  KM_READ(c.trial_stage_source, row.text("trial_stage_source"));
  KM_READ(c.client_side, row.text("client_side"));
  KM_READ(c.client_party_role, row.text("client_party_role"));
  KM_READ(c.filing_profile, row.opt_text("filing_profile"));
  KM_READ(c.source_dir, row.opt_text("source_dir"));
  KM_READ(c.filing_dir, row.opt_text("filing_dir"));
  // Written by the mirror code and the scripts; a value of another type is
  // taken as absent rather than hiding the case.
  c.local_mirror_dir = row.lenient_text("local_mirror_dir");
  c.mirror_synced_at = row.lenient_text("mirror_synced_at");
  const OptText scanned_at = row.lenient_text("redaction_scanned_at");
  KM_READ(c.group_name, row.text("group_name"));
  KM_READ(c.security_level, row.text("security_level"));
  std::int64_t flag = 0;
  KM_READ(flag, row.integer("mcp_enabled"));
  c.mcp_enabled = flag == 1;
  KM_READ(flag, row.integer("mcp_redact"));
  c.mcp_redact = flag == 1;
  const std::int64_t scanned_blocks = row.integer_or("redaction_scanned_blocks", 0);
  KM_READ(c.created_at, row.opt_text("created_at"));
  KM_READ(c.redaction_enabled_count, row.integer("redaction_enabled_count"));
  KM_READ(c.redaction_total_count, row.integer("redaction_total_count"));
  KM_READ(c.doc_count, row.integer("doc_count"));
  KM_READ(c.page_count, row.integer("page_count"));
  KM_READ(c.block_count, row.integer("block_count"));
  KM_READ(c.pending_count, row.integer("pending_count"));
  KM_READ(c.low_confidence_pending_count, row.integer("low_confidence_pending_count"));
  KM_READ(c.stamp_count, row.integer("stamp_count"));
  KM_READ(c.finance_count, row.integer("finance_count"));
  KM_READ(c.person_count, row.integer("person_count"));
  KM_READ(c.event_count, row.integer("event_count"));
  KM_READ(c.anomaly_count, row.integer("anomaly_count"));
  // Clean: the last scan covered every block the case has now and the case
  // has no redaction entry at all (found or added by hand).
  c.redaction_clean_scanned = scanned_at && !text::trim(*scanned_at).empty() &&
                              scanned_blocks > 0 && scanned_blocks == c.block_count &&
                              c.redaction_total_count == 0;
  return c;
}

Result<std::optional<CaseSummary>> query_case_summary(Connection& conn, std::string_view case_id) {
  auto st = conn.prepare(std::string(case_summary_query) + std::string(kCaseByIdSuffix));
  if (!st) return std::unexpected(st.error());
  st->bind(1, case_id);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<CaseSummary>();
  auto c = read_case_row(*st);
  if (!c) return std::unexpected(c.error());
  return std::optional<CaseSummary>(std::move(*c));
}

Result<std::vector<CaseSummary>> query_case_summaries(Connection& conn) {
  auto st = conn.prepare(std::string(case_summary_query) + std::string(kCaseListSuffix));
  if (!st) return std::unexpected(st.error());
  return read_rows_skipping_bad<CaseSummary>(*st, read_case_row);
}

// ---------------------------------------------------------------------------
// Document rows.

Result<DocumentSummary> read_document_row(const Statement& st) {
  const Row row(st);
  DocumentSummary d;
  // The preview is read first and never fails the row.
  {
    auto preview = row.opt_text("pending_entity_preview");
    const std::string text = preview && *preview ? **preview : std::string("[]");
    d.pending_entity_preview = parse_string_list(text);
  }
  KM_READ(d.doc_id, row.text("doc_id"));
  KM_READ(d.doc_title, row.text("doc_title"));
  KM_READ(d.doc_type, row.opt_text("doc_type"));
  KM_READ(d.page_start, row.opt_integer("page_start"));
  KM_READ(d.page_end, row.opt_integer("page_end"));
  KM_READ(d.markdown_rel_path, row.opt_text("markdown_rel_path"));
  KM_READ(d.file_name, row.opt_text("file_name"));
  KM_READ(d.file_rel_path, row.opt_text("file_rel_path"));
  KM_READ(d.page_count, row.integer("page_count"));
  KM_READ(d.pending_count, row.integer("pending_count"));
  KM_READ(d.low_confidence_pending_count, row.integer("low_confidence_pending_count"));
  {
    auto status = row.text("entity_scope_status");
    d.entity_scope_status = status ? *status : std::string("auto");
  }
  d.pending_entity_count = row.integer_or("pending_entity_count", 0);
  return d;
}

Result<std::optional<DocumentSummary>> query_document_summary(Connection& conn,
                                                              std::string_view doc_id) {
  auto st = conn.prepare(std::string(document_summary_query) + std::string(kDocumentByIdSuffix));
  if (!st) return std::unexpected(st.error());
  st->bind(1, doc_id);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<DocumentSummary>();
  auto d = read_document_row(*st);
  if (!d) return std::unexpected(d.error());
  return std::optional<DocumentSummary>(std::move(*d));
}

Result<std::vector<DocumentSummary>> query_document_summaries(Connection& conn,
                                                              std::string_view case_id) {
  auto st =
      conn.prepare(std::string(document_summary_query) + std::string(kDocumentsOfCaseSuffix));
  if (!st) return std::unexpected(st.error());
  st->bind(1, case_id);
  return read_rows_skipping_bad<DocumentSummary>(*st, read_document_row);
}

// ---------------------------------------------------------------------------
// Anomaly and redaction-entry rows.

Result<CaseAnomaly> read_anomaly_row(const Statement& st) {
  const Row row(st);
  CaseAnomaly a;
  std::string refs;
  KM_READ(refs, row.text("evidence_refs_json"));
  a.evidence_refs = parse_anomaly_refs(refs);
  KM_READ(a.id, row.text("id"));
  KM_READ(a.case_id, row.text("case_id"));
  KM_READ(a.anomaly_type, row.text("anomaly_type"));
  KM_READ(a.severity, row.text("severity"));
  KM_READ(a.title, row.text("title"));
  KM_READ(a.description, row.text("description"));
  KM_READ(a.detection_mode, row.text("detection_mode"));
  KM_READ(a.status, row.text("status"));
  KM_READ(a.lawyer_note, row.opt_text("lawyer_note"));
  KM_READ(a.created_at, row.opt_text("created_at"));
  KM_READ(a.updated_at, row.opt_text("updated_at"));
  return a;
}

Result<RedactionEntry> read_redaction_entry_row(const Statement& st) {
  const Row row(st);
  RedactionEntry r;
  std::string aliases;
  KM_READ(aliases, row.text("aliases_json"));
  r.aliases = parse_string_list(aliases);
  KM_READ(r.id, row.text("id"));
  KM_READ(r.case_id, row.text("case_id"));
  KM_READ(r.category, row.text("category"));
  KM_READ(r.original_text, row.text("original_text"));
  KM_READ(r.token, row.text("token"));
  std::int64_t enabled = 0;
  KM_READ(enabled, row.integer("enabled"));
  r.enabled = enabled == 1;
  KM_READ(r.source, row.text("source"));
  KM_READ(r.hit_count, row.integer("hit_count"));
  return r;
}

#undef KM_READ

// ---------------------------------------------------------------------------
// Stored JSON lists.

std::vector<std::string> parse_string_list(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& item : *v) {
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
  std::set<std::string> seen;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start && depth == 1) seen.clear();
    if (event == Json::parse_event_t::key && depth == 2 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (auto k : kKeys) {
        if (key == k && !seen.insert(key).second) duplicate = true;
      }
    }
    return true;
  };
  Json v;
  try {
    v = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                    /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return {};
  }
  if (duplicate || !v.is_array()) return {};
  std::vector<AnomalyRef> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    const Json* doc_id = member(item, "doc_id");
    const Json* doc_title = member(item, "doc_title");
    const Json* page_no = member(item, "page_no");
    const Json* quote = member(item, "quote");
    if (!doc_id || !doc_id->is_string() || !doc_title || !doc_title->is_string() || !quote ||
        !quote->is_string() || !page_no || !page_no->is_number_integer()) {
      return {};
    }
    // An unsigned value above the signed range is not a page number.
    if (page_no->is_number_unsigned() &&
        page_no->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return {};
    }
    out.push_back(AnomalyRef{doc_id->get<std::string>(), doc_title->get<std::string>(),
                             page_no->get<std::int64_t>(), quote->get<std::string>()});
  }
  return out;
}

// ---------------------------------------------------------------------------

void note_skipped_row(const Error& why) {
  std::fprintf(stderr, "[db] skipped an unreadable row: %s\n", why.text.c_str());
}

}  // namespace km::db
