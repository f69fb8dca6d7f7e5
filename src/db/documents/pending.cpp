// Listing pending verifications with their document, page and block, and
// storing the lawyer's verdict. Filters are bound, never spliced: only the
// fixed condition texts are joined into the statement.
#include "db/documents/pending.h"

#include <vector>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/core/internal/row_read.h"

namespace km::db {

namespace {

// The listing's columns and joins; the WHERE clause follows.
constexpr std::string_view kPendingSelect =
    "SELECT pv.id AS id, pv.case_id AS case_id, pv.doc_id AS doc_id, d.doc_title AS doc_title, "
    "pv.page_id AS page_id, p.seq_page_num AS seq_page_num, p.printed_page_label AS printed_page_label, "
    "p.overprint_num AS overprint_num, p.image_rel_path AS image_rel_path, pv.block_id AS block_id, "
    "b.section_key AS section_key, pv.item_category AS item_category, "
    "pv.prompt_message AS prompt_message, pv.status AS status, pv.lawyer_note AS lawyer_note, "
    "pv.verified_at AS verified_at, SUBSTR(COALESCE(b.content_text, ''), 1, 240) AS block_excerpt "
    "FROM pending_verifications pv "
    "LEFT JOIN documents d ON d.id = pv.doc_id "
    "LEFT JOIN pages p ON p.id = pv.page_id "
    "LEFT JOIN blocks b ON b.id = pv.block_id WHERE ";

// The CASE ranks the statuses because their alphabetical order would put confirmed before pending.
// SQLite sorts NULL first, so within one status an item without a document title comes ahead of
// titled ones. The id breaks remaining ties, which keeps the rows that a LIMIT lets through the
// same from call to call.
constexpr std::string_view kPendingOrder =
    " ORDER BY CASE pv.status WHEN 'pending' THEN 0 WHEN 'confirmed' THEN 1 ELSE 2 END, "
    "d.doc_title ASC, p.seq_page_num ASC, pv.id ASC";

// Reads by the aliases of kPendingSelect, so a renamed alias must change here too. Columns from
// the three LEFT JOINs are read as optional, since an item may lack a document, page or block; id,
// case_id and status are read as required.
Result<PendingVerification> read_pending_row(const Statement& st) {
  PendingVerification v;
  KM_DB_READ(v.id, st.text("id"));
  KM_DB_READ(v.case_id, st.text("case_id"));
  KM_DB_READ(v.doc_id, st.opt_text("doc_id"));
  KM_DB_READ(v.doc_title, st.opt_text("doc_title"));
  KM_DB_READ(v.page_id, st.opt_text("page_id"));
  KM_DB_READ(v.seq_page_num, st.opt_int64("seq_page_num"));
  KM_DB_READ(v.printed_page_label, st.opt_text("printed_page_label"));
  KM_DB_READ(v.overprint_num, st.opt_text("overprint_num"));
  KM_DB_READ(v.image_rel_path, st.opt_text("image_rel_path"));
  KM_DB_READ(v.block_id, st.opt_text("block_id"));
  KM_DB_READ(v.section_key, st.opt_text("section_key"));
  KM_DB_READ(v.item_category, internal::nullable_text(st.opt_text("item_category")));
  KM_DB_READ(v.prompt_message, internal::nullable_text(st.opt_text("prompt_message")));
  KM_DB_READ(v.status, st.text("status"));
  KM_DB_READ(v.lawyer_note, st.opt_text("lawyer_note"));
  KM_DB_READ(v.verified_at, st.opt_text("verified_at"));
  // The query turns a missing block into an empty excerpt. SUBSTR counts characters, not bytes, so
  // the cut at 240 cannot split a Chinese character.
  KM_DB_READ(v.block_excerpt, st.opt_text("block_excerpt"));
  return v;
}

// Tells whether a filter value adds a condition. With all_is_special set, "all" gives false;
// without it, "all" is compared like any other id and gives true.
bool filters(const OptText& value, bool all_is_special) {
  if (!value || value->empty()) return false;
  return !(all_is_special && *value == kPendingFilterAll);
}

// Runs the listing with `conditions` (joined by AND) and their values.
Result<std::vector<PendingVerification>> run_listing(Connection& conn, const std::vector<std::string_view>& conditions,
                                                     const std::vector<std::string_view>& values,
                                                     std::optional<std::int64_t> limit) {
  // kPendingSelect already ends in WHERE, so at least one condition is needed for the statement to
  // parse; both callers pass the case condition first. A case and status filter builds "... WHERE
  // pv.case_id = ? AND pv.status = ? ORDER BY ...".
  std::string sql(kPendingSelect);
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += conditions[i];
  }
  sql += kPendingOrder;
  // The limit's placeholder is the last in the text, which is why its value is bound after all the
  // others.
  if (limit) sql += " LIMIT ?";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  // Bare question marks are numbered from 1 in the order they appear, so values[i] must belong to
  // conditions[i]. Case, status and a limit of 500 bind as 1, 2 and 3.
  int index = 0;
  for (std::string_view v : values) st->bind(++index, v);
  if (limit) st->bind(++index, *limit);

  return read_rows(*st, read_pending_row);
}

}  // namespace

Result<std::vector<PendingVerification>> list_pending_verifications(Connection& conn, std::string_view case_id,
                                                                    const PendingFilter& filter,
                                                                    std::optional<std::int64_t> limit) {
  std::vector<std::string_view> conditions{"pv.case_id = ?"};
  // The values are views into case_id and the filter's strings, not copies. That holds because
  // both outlive the run_listing call below. Each condition pushed must be matched by one value
  // pushed, in the same order.
  std::vector<std::string_view> values{case_id};
  if (filters(filter.status, true)) {
    conditions.push_back("pv.status = ?");
    values.push_back(*filter.status);
  }
  if (filters(filter.item_category, true)) {
    conditions.push_back("pv.item_category = ?");
    values.push_back(*filter.item_category);
  }
  if (filters(filter.doc_id, false)) {
    conditions.push_back("pv.doc_id = ?");
    values.push_back(*filter.doc_id);
  }
  if (filters(filter.page_id, false)) {
    conditions.push_back("pv.page_id = ?");
    values.push_back(*filter.page_id);
  }
  return run_listing(conn, conditions, values, limit);
}

// Checks the status, stores the verdict, looks up the item's case and then reads the item back
// through the same listing query, so the caller gets the document, page and block fields along
// with the new status.
Result<PendingVerification> update_pending_verification(const std::filesystem::path& db_path, std::string_view id,
                                                        std::string_view status, const OptText& lawyer_note) {
  const bool to_pending = status == kPendingStatusPending;
  if (!to_pending && status != kPendingStatusConfirmed && status != kPendingStatusIgnored) {
    return failf("非法复核状态: {}", status);
  }
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  // Going back to pending clears verified_at, while either verdict stamps it with SQLite's current
  // UTC time. Storing the same verdict again renews the stamp.
  auto changed =
      to_pending
          ? conn->execute("UPDATE pending_verifications SET status = ?1, lawyer_note = ?2, verified_at = NULL "
                          "WHERE id = ?3",
                          status, lawyer_note, id)
          : conn->execute("UPDATE pending_verifications SET status = ?1, lawyer_note = ?2, "
                          "verified_at = CURRENT_TIMESTAMP WHERE id = ?3",
                          status, lawyer_note, id);
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts a matched row as changed even when the new values equal the old ones, so zero
  // means that no item has this id.
  if (*changed == 0) return failf("待核对项不存在: {}", id);

  // The caller gives just the item's id, so its case has to be read from the row before the
  // listing can be asked for it.
  std::string case_id;
  {
    auto st = conn->prepare("SELECT case_id FROM pending_verifications WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail(kNoRowsText);
    KM_DB_READ(case_id, st->text(0));
  }

  // Read back as the review list shows it, but by id: a case with many items
  // (or an unreadable item elsewhere in it) must not hide this one.
  auto items = run_listing(*conn, {"pv.case_id = ?", "pv.id = ?"}, {case_id, id}, std::nullopt);
  if (!items) return std::unexpected(items.error());
  // The list can be empty if another connection removed the item after the case lookup. The check
  // also guards front() below.
  if (items->empty()) return fail("更新后未找到待核对项");
  return std::move(items->front());
}

}  // namespace km::db
