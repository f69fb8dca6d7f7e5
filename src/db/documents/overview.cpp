// The case overview's reads: the case through the shared case query, then
// persons, seals and transactions with the titles and page numbers of their
// sources, and finally the document list through the document store.
#include "db/documents/overview.h"

#include <limits>
#include <vector>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/documents/documents.h"
#include "db/core/internal/row_read.h"
#include "db/core/summary_queries.h"

namespace km::db {

const std::string_view person_select =
    "SELECT p.id AS id, p.name AS name, p.id_card_or_code AS id_card_or_code, p.person_role AS person_role, "
    "p.counterclaim_role AS counterclaim_role, p.appellate_role AS appellate_role, "
    "p.contact_info AS contact_info, p.first_seen_doc_id AS first_seen_doc_id, "
    "d.doc_title AS first_seen_doc_title, COALESCE(p.is_our_client, 0) AS is_our_client, "
    "COALESCE(p.role_locked, 0) AS role_locked "
    "FROM entities_persons p LEFT JOIN documents d ON d.id = p.first_seen_doc_id";

namespace {

constexpr std::string_view kPersonsOfCase =
    " WHERE p.case_id = ?1 AND COALESCE(p.person_role, 'other') != 'excluded' "
    "ORDER BY p.person_role ASC, p.name ASC";

constexpr std::string_view kStampsOfCase =
    "SELECT s.id AS stamp_id, s.entity_name AS entity_name, s.stamp_type AS stamp_type, s.color AS color, "
    "s.overlapping_text AS overlapping_text, s.is_cross_page AS is_cross_page, s.doc_id AS doc_id, "
    "d.doc_title AS doc_title, p.seq_page_num AS seq_page_num "
    "FROM entities_stamps s LEFT JOIN documents d ON d.id = s.doc_id "
    "LEFT JOIN blocks b ON b.id = s.block_id LEFT JOIN pages p ON p.id = b.page_id "
    "WHERE s.case_id = ?1 ORDER BY s.entity_name ASC, d.doc_title ASC, p.seq_page_num ASC";

constexpr std::string_view kTransactionsOfCase =
    "SELECT f.id AS transaction_id, f.trans_date AS trans_date, f.trans_ref AS trans_ref, "
    "f.direction AS direction, f.payer_name AS payer_name, f.payer_account AS payer_account, "
    "f.payee_name AS payee_name, f.payee_account AS payee_account, f.amount_cents AS amount_cents, "
    "f.currency AS currency, f.summary AS summary, f.doc_id AS doc_id, d.doc_title AS doc_title, "
    "p.seq_page_num AS seq_page_num "
    "FROM entities_finance f LEFT JOIN documents d ON d.id = f.doc_id "
    "LEFT JOIN blocks b ON b.id = f.block_id LEFT JOIN pages p ON p.id = b.page_id "
    "WHERE f.case_id = ?1 ORDER BY f.trans_date ASC, f.amount_cents DESC";

// A flag: an integer that equals 1.
Result<bool> flag(const Statement& st, std::string_view name) {
  auto v = st.int64(name);
  if (!v) return std::unexpected(v.error());
  return *v == 1;
}

// Reads every row of `sql` (case id bound to ?1) with `read`; the first bad
// row fails the whole list.
template <typename T, typename Reader>
Result<std::vector<T>> read_case_rows(Connection& conn, std::string_view sql, std::string_view case_id,
                                      Reader read) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, case_id);
  return read_rows(*st, read);
}

}  // namespace

std::int64_t total_cents(const std::vector<FinanceTransaction>& transactions) {
  // 128 bits hold the exact sum of up to 2^64 amounts, so the result is the
  // true total whenever that fits, whatever the order of the rows.
  __int128 sum = 0;
  for (const FinanceTransaction& t : transactions) sum += t.amount_cents;
  if (sum > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (sum < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(sum);
}

Result<CasePerson> read_person_row(const Statement& st) {
  CasePerson p;
  KM_DB_READ(p.id, st.text("id"));
  KM_DB_READ(p.name, internal::nullable_text(st.opt_text("name")));
  KM_DB_READ(p.id_card_or_code, st.opt_text("id_card_or_code"));
  KM_DB_READ(p.person_role, st.opt_text("person_role"));
  // Added by a later migration and written by the scripts without checks: a
  // value of another type hides the role, not the person.
  if (auto v = st.opt_text("counterclaim_role")) p.counterclaim_role = std::move(*v);
  if (auto v = st.opt_text("appellate_role")) p.appellate_role = std::move(*v);
  KM_DB_READ(p.contact_info, st.opt_text("contact_info"));
  KM_DB_READ(p.first_seen_doc_id, st.opt_text("first_seen_doc_id"));
  KM_DB_READ(p.first_seen_doc_title, st.opt_text("first_seen_doc_title"));
  p.is_our_client = flag(st, "is_our_client").value_or(false);
  p.role_locked = flag(st, "role_locked").value_or(false);
  return p;
}

Result<CaseStamp> read_stamp_row(const Statement& st) {
  CaseStamp s;
  KM_DB_READ(s.stamp_id, st.text("stamp_id"));
  KM_DB_READ(s.entity_name, internal::nullable_text(st.opt_text("entity_name")));
  KM_DB_READ(s.stamp_type, st.opt_text("stamp_type"));
  KM_DB_READ(s.color, st.opt_text("color"));
  KM_DB_READ(s.overlapping_text, st.opt_text("overlapping_text"));
  KM_DB_READ(s.is_cross_page, flag(st, "is_cross_page"));
  KM_DB_READ(s.doc_id, st.opt_text("doc_id"));
  KM_DB_READ(s.doc_title, st.opt_text("doc_title"));
  KM_DB_READ(s.seq_page_num, st.opt_int64("seq_page_num"));
  return s;
}

Result<FinanceTransaction> read_transaction_row(const Statement& st) {
  FinanceTransaction f;
  KM_DB_READ(f.transaction_id, st.text("transaction_id"));
  KM_DB_READ(f.trans_date, st.opt_text("trans_date"));
  KM_DB_READ(f.trans_ref, st.opt_text("trans_ref"));
  KM_DB_READ(f.direction, st.opt_text("direction"));
  KM_DB_READ(f.payer_name, st.opt_text("payer_name"));
  KM_DB_READ(f.payer_account, st.opt_text("payer_account"));
  KM_DB_READ(f.payee_name, st.opt_text("payee_name"));
  KM_DB_READ(f.payee_account, st.opt_text("payee_account"));
  KM_DB_READ(f.amount_cents, st.int64("amount_cents"));
  KM_DB_READ(f.currency, st.opt_text("currency"));
  KM_DB_READ(f.summary, st.opt_text("summary"));
  KM_DB_READ(f.doc_id, st.opt_text("doc_id"));
  KM_DB_READ(f.doc_title, st.opt_text("doc_title"));
  KM_DB_READ(f.seq_page_num, st.opt_int64("seq_page_num"));
  return f;
}

Result<CaseOverview> get_case_overview(const std::filesystem::path& db_path, std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  CaseOverview o;
  auto summary = query_case_summary(*conn, case_id);
  if (!summary) return failf("案件不存在: {}", summary.error().text);
  if (!*summary) return failf("案件不存在: {}", kNoRowsText);
  o.case_summary = std::move(**summary);

  KM_DB_READ(o.persons, read_case_rows<CasePerson>(*conn, std::string(person_select) + std::string(kPersonsOfCase),
                                                   case_id, read_person_row));
  KM_DB_READ(o.stamps, read_case_rows<CaseStamp>(*conn, kStampsOfCase, case_id, read_stamp_row));
  KM_DB_READ(o.transactions,
             read_case_rows<FinanceTransaction>(*conn, kTransactionsOfCase, case_id, read_transaction_row));

  // A corrupt amount must not wrap the total into a plausible figure of the
  // opposite sign: a sum beyond the 64-bit range is held at the limit.
  o.total_finance_cents = total_cents(o.transactions);

  KM_DB_READ(o.documents, list_documents(db_path, case_id));
  return o;
}

}  // namespace km::db
