// Document list, rename, delete and party admission. The list and the
// re-read share the document query of summary_queries.h, so the counts and
// defaults match the case overview's document list.
#include "db/documents/documents.h"

#include <optional>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/core/summary_queries.h"
#include "util/text.h"

namespace km::db {

namespace {

// Returns whether a raw file row is still needed after a document went: by
// another document, or by a page or block that names it directly (a document
// without a source of its own may have pages that do). Pages and blocks refer
// to raw files with ON DELETE CASCADE, so deleting a raw file still in use
// would silently take another document's pages with it.
Result<bool> raw_file_still_used(Connection& conn, std::string_view raw_file_id) {
  auto docs = count_raw_file_documents(conn, raw_file_id);
  if (!docs) return std::unexpected(docs.error());
  if (*docs > 0) return true;
  auto st = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM pages WHERE raw_file_id = ?1) "
      "OR EXISTS (SELECT 1 FROM blocks WHERE raw_file_id = ?1)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, raw_file_id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto used = st->int64(0);
  if (!used) return std::unexpected(used.error());
  return *used != 0;
}

// What the findings and the stored graph keep of a deleted document: nothing.
// The same rule as the follow of a moved or replaced page in the analysis
// scripts (analyze.follow_documents), every page of the document gone: a
// reference to it is dropped; a finding the lawyer reviewed (a status or a
// note) stays with what is left, even no reference, the note being theirs;
// an open one nobody touched is withdrawn when nothing is left. Entries that
// are not objects are left in place, as the scripts leave them.
//
// ?1 the case, ?2 the document. A stored list that is not JSON is left alone.
#define KM_CITES_DOCUMENT(list, path)                                                          \
  "CASE WHEN json_valid(" list ") THEN json_type(" list ", '" path "') = 'array' AND EXISTS "    \
  "(SELECT 1 FROM json_each(" list ", '" path "') r WHERE r.type = 'object' "                  \
  "AND json_extract(r.value, '$.doc_id') = ?2) ELSE 0 END"
// The list without the entries citing the document, in its order.
#define KM_WITHOUT_DOCUMENT(list, path)                                                          \
  "(SELECT json_group_array(json(j)) FROM (SELECT CASE r.type WHEN 'text' THEN json_quote(r.value) " \
  "WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' WHEN 'null' THEN 'null' ELSE r.value END AS j " \
  "FROM json_each(" list ", '" path "') r WHERE NOT (r.type = 'object' "                          \
  "AND json_extract(r.value, '$.doc_id') IS ?2) ORDER BY r.key))"

// Inside the CASE the list is read only once it is known to be JSON.
constexpr const char* kWithdrawUntouchedFindings =
    "DELETE FROM case_anomalies WHERE case_id = ?1 AND status = 'open' "
    "AND COALESCE(TRIM(lawyer_note), '') = '' AND CASE WHEN " KM_CITES_DOCUMENT("evidence_refs_json", "$")
    " THEN NOT EXISTS (SELECT 1 FROM json_each(evidence_refs_json) r WHERE r.type != 'object' "
    "OR json_extract(r.value, '$.doc_id') IS NOT ?2) ELSE 0 END";
constexpr const char* kDropFindingReferences =
    "UPDATE case_anomalies SET evidence_refs_json = " KM_WITHOUT_DOCUMENT("case_anomalies.evidence_refs_json", "$")
    " WHERE case_id = ?1 AND " KM_CITES_DOCUMENT("evidence_refs_json", "$");
// The graph stays shown, marked out of date by its fingerprint, until it is
// drawn again; meanwhile no edge of it opens a document that is gone.
constexpr const char* kDropGraphEdges =
    "UPDATE case_graphs SET graph_json = json_set(graph_json, '$.edges', json("
    KM_WITHOUT_DOCUMENT("case_graphs.graph_json", "$.edges") ")) "
    "WHERE case_id = ?1 AND " KM_CITES_DOCUMENT("graph_json", "$.edges");
// A saved folder plan's item for a document that is gone would refuse the
// whole plan when the lawyer applies or exports it.
constexpr const char* kDropPlanItems =
    "UPDATE case_semantic_plans SET plan_json = json_set(plan_json, '$.items', json("
    KM_WITHOUT_DOCUMENT("case_semantic_plans.plan_json", "$.items") ")) "
    "WHERE case_id = ?1 AND " KM_CITES_DOCUMENT("plan_json", "$.items");

#undef KM_CITES_DOCUMENT
#undef KM_WITHOUT_DOCUMENT

// The persons of a deleted document, by the party reconcile's rules
// (core/parties.py): a name is still in the case while the text of an
// admitted document holds it, and a row the lawyer wrote into (a locked role,
// the client mark, a contact, an identity number no text gave) is theirs.
// Run before the document's blocks go; ?1 the case, ?2 the document.
#define KM_ADMITTED_ELSEWHERE_HOLDS(needle)                                                     \
  "EXISTS (SELECT 1 FROM blocks b JOIN documents d ON d.id = b.doc_id WHERE b.case_id = ?1 "    \
  "AND d.case_id = ?1 AND d.id != ?2 AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded' " \
  "AND instr(upper(b.content_text), upper(" needle ")) > 0)"
// An identity number the rules read only from the deleted document.
constexpr const char* kDropNumbersReadOnlyThere =
    "UPDATE entities_persons SET id_card_or_code = NULL WHERE case_id = ?1 AND COALESCE(role_locked, 0) = 0 "
    "AND TRIM(COALESCE(id_card_or_code, '')) != '' AND EXISTS (SELECT 1 FROM blocks b WHERE b.doc_id = ?2 "
    "AND instr(upper(b.content_text), upper(TRIM(id_card_or_code))) > 0) "
    "AND NOT " KM_ADMITTED_ELSEWHERE_HOLDS("TRIM(id_card_or_code)");
// A person only the deleted document named, with nothing of the lawyer's.
constexpr const char* kDropPersonsNamedOnlyThere =
    "DELETE FROM entities_persons WHERE case_id = ?1 AND first_seen_doc_id = ?2 AND COALESCE(role_locked, 0) = 0 "
    "AND COALESCE(is_our_client, 0) = 0 AND TRIM(COALESCE(contact_info, '')) = '' "
    "AND TRIM(COALESCE(id_card_or_code, '')) = '' AND COALESCE(person_role, '') != 'excluded' "
    "AND NOT " KM_ADMITTED_ELSEWHERE_HOLDS("TRIM(entities_persons.name)");
// The rest are first seen in the first admitted document naming them.
constexpr const char* kMoveFirstSeen =
    "UPDATE entities_persons SET first_seen_doc_id = (SELECT d.id FROM documents d WHERE d.case_id = ?1 "
    "AND d.id != ?2 AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded' AND EXISTS (SELECT 1 FROM blocks b "
    "WHERE b.doc_id = d.id AND instr(upper(b.content_text), upper(TRIM(entities_persons.name))) > 0) "
    "ORDER BY d.created_at, d.rowid LIMIT 1) "
    "WHERE case_id = ?1 AND first_seen_doc_id = ?2 AND COALESCE(role_locked, 0) = 0 "
    "AND TRIM(COALESCE(name, '')) != ''";

#undef KM_ADMITTED_ELSEWHERE_HOLDS

}  // namespace

Result<std::vector<DocumentSummary>> list_documents(const std::filesystem::path& db_path,
                                                    std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(std::string(document_summary_query) + std::string(kDocumentsOfCaseSuffix));
  if (!st) return std::unexpected(st.error());
  st->bind(1, case_id);
  // Unlike the shared list read, the first bad row fails the list.
  return read_rows(*st, read_document_row);
}

Result<DocumentSummary> update_document(const std::filesystem::path& db_path, std::string_view doc_id,
                                        std::string_view title, const OptText& doc_type) {
  const std::string trimmed_title = text::trim_copy(title);
  if (trimmed_title.empty()) return fail("文书名称不能为空");
  std::string type = doc_type ? text::trim_copy(*doc_type) : std::string();
  if (type.empty()) type = std::string(kDefaultDocType);

  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto changed = conn->execute("UPDATE documents SET doc_title = ?1, doc_type = ?2 WHERE id = ?3",
                               trimmed_title, type, doc_id);
  if (!changed) return failf("更新文书失败: {}", changed.error().text);
  if (*changed == 0) return failf("文书不存在: {}", doc_id);

  auto st = conn->prepare(std::string(document_summary_query) + std::string(kDocumentByIdSuffix));
  if (!st) return std::unexpected(st.error());
  st->bind(1, doc_id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(kNoRowsText);
  return read_document_row(*st);
}

Result<std::int64_t> count_raw_file_documents(Connection& conn, std::string_view raw_file_id) {
  auto st = conn.prepare("SELECT COUNT(*) FROM documents WHERE raw_file_id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, raw_file_id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::int64_t{0};
  return st->int64(0);
}

Result<std::string> delete_document(const std::filesystem::path& db_path, std::string_view doc_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());

  std::string case_id;
  OptText raw_file_id;
  {
    auto st = conn->prepare("SELECT case_id, raw_file_id FROM documents WHERE id = ?1");
    if (!st) return failf("文书不存在: {}", doc_id);
    st->bind(1, doc_id);
    auto row = st->step();
    if (!row || !*row) return failf("文书不存在: {}", doc_id);
    auto c = st->text(0);
    auto r = st->opt_text(1);
    if (!c || !r) return failf("文书不存在: {}", doc_id);
    case_id = std::move(*c);
    raw_file_id = std::move(*r);
  }

  for (const char* sql : {kDropNumbersReadOnlyThere, kDropPersonsNamedOnlyThere, kMoveFirstSeen}) {
    if (auto r = conn->execute(sql, case_id, doc_id); !r) return failf("更新该文书的涉案主体失败: {}", r.error().text);
  }

  // Pages first: the blocks, checks and events that hang on a page go by
  // cascade, the rest by document id below.
  if (auto r = conn->execute("DELETE FROM pages WHERE doc_id = ?1", doc_id); !r) {
    return failf("删除文书页面失败: {}", r.error().text);
  }
  if (auto r = conn->execute("DELETE FROM blocks WHERE doc_id = ?1", doc_id); !r) {
    return failf("删除文书切片失败: {}", r.error().text);
  }
  if (auto r = conn->execute("DELETE FROM pending_verifications WHERE doc_id = ?1", doc_id); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = conn->execute("DELETE FROM entities_events WHERE doc_id = ?1", doc_id); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = conn->execute("DELETE FROM documents WHERE id = ?1", doc_id); !r) {
    return failf("删除文书记录失败: {}", r.error().text);
  }
  for (const char* sql : {kWithdrawUntouchedFindings, kDropFindingReferences, kDropGraphEdges, kDropPlanItems}) {
    if (auto r = conn->execute(sql, case_id, doc_id); !r) return failf("更新引用该文书的记录失败: {}", r.error().text);
  }

  // An empty id names no raw file (the schema allows '' for "no source").
  if (raw_file_id && !raw_file_id->empty()) {
    auto used = raw_file_still_used(*conn, *raw_file_id);
    if (!used) return std::unexpected(used.error());
    if (!*used) {
      if (auto r = conn->execute("DELETE FROM raw_files WHERE id = ?1", *raw_file_id); !r) {
        return std::unexpected(r.error());
      }
    }
  }

  if (auto r = tx->commit(); !r) return failf("提交删除事务失败: {}", r.error().text);
  return case_id;
}

Result<std::int64_t> set_document_entity_scope(const std::filesystem::path& db_path, std::string_view case_id,
                                               const std::vector<std::string>& doc_ids,
                                               std::string_view status) {
  const std::string_view trimmed = text::trim(status);
  if (trimmed != kEntityScopeApproved && trimmed != kEntityScopeExcluded && trimmed != kEntityScopeAuto) {
    return failf("无效的文件主体准入状态: {}", trimmed);
  }
  if (doc_ids.empty()) return std::int64_t{0};

  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(*conn);
  if (!tx) return failf("开启主体策略更新事务失败: {}", tx.error().text);

  std::int64_t total = 0;
  for (const std::string& raw_id : doc_ids) {
    const std::string_view id = text::trim(raw_id);
    if (id.empty()) continue;
    auto changed = conn->execute("UPDATE documents SET entity_scope_status = ?1 WHERE case_id = ?2 AND id = ?3",
                                 trimmed, case_id, id);
    if (!changed) return failf("更新文件主体准入状态失败: {}", changed.error().text);
    total += *changed;
  }

  // Newly admitted parties may bring names the last redaction scan never saw.
  // A failure here only leaves the scan marked done; the admission stands.
  if (trimmed == kEntityScopeApproved && total > 0) {
    (void)conn->execute(
        "UPDATE cases SET redaction_scanned_at = NULL, redaction_scanned_blocks = 0 WHERE id = ?1", case_id);
  }

  if (auto r = tx->commit(); !r) return failf("提交主体策略更新事务失败: {}", r.error().text);
  return total;
}

}  // namespace km::db
