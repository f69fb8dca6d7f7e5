// Answer bodies of the commands that answer with case-database records: one
// record, or a list of records in the order the query returned them ([] when
// empty). Kept apart from the record writers because these are what the
// command layer sends; a command's own failure never reaches them.
//
// Which command answers with which record:
//   DocumentPage        get_document_page, update_page_verbatim_block
//   CaseSummary         create_case, update_case, update_case_trial_stage,
//                       set_case_group, set_case_source_dir,
//                       set_case_filing_dir, release_case_offline_mirror
//   CaseOverview        get_case_overview
//   SearchResult        search_evidence
//   EmbeddingStatus     get_embedding_status
//   CaseMirrorStatus    get_case_mirror_status
//   MirrorSyncResult    sync_case_offline_mirror, sync_mirror_back_to_source
//   PageTranslations    translate_document_page, get_page_translations
//   DocumentSummary     update_document
//   PendingVerification update_pending_verification
//   CasePerson          upsert_manual_person
//   CaseAnomaly         update_anomaly
//   RedactionEntry      upsert_redaction_entry
//   Deliverable         save_deliverable
// Lists: list_cases (CaseSummary), list_documents (DocumentSummary),
//   list_pending_verifications (PendingVerification), get_case_timeline
//   (TimelineEvent), list_anomalies (CaseAnomaly), list_redaction_entries
//   (RedactionEntry), list_deliverables (Deliverable), list_case_ignored_files,
//   ignore_case_files, unignore_case_file (IgnoredFile).
// relocate_case_source_dir answers a free value: see `relocation_body`.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "db/core/records.h"
#include "util/error.h"
#include "util/json.h"

namespace km::db {

// Returns the answer value of a command that answers with one record, or the
// writer's error text (which no record here can produce in practice).
template <typename T>
[[nodiscard]] Result<OrderedJson> record_body(const T& record) {
  try {
    return to_json(record);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Returns the answer value of a command that answers with a list: a JSON
// array of the records in the given order, [] when there is none.
template <typename T>
[[nodiscard]] Result<OrderedJson> list_body(const std::vector<T>& records) {
  try {
    return to_json_array(records);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Returns the text of a JSON array of the records, written straight from
// them without a tree: the same text as dump_compact(list_body(records)),
// for lists long enough that their tree would weigh more than their text.
template <typename T>
[[nodiscard]] JsonBytes list_text(const std::vector<T>& records) {
  JsonBytes out;
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    args::append_record(out, records[i]);
  }
  out.push_back(']');
  return out;
}

// Returns the answer of a command that answers with one case.
[[nodiscard]] Result<OrderedJson> case_summary_to_json(const CaseSummary& record);

// What moving a case's project folder reports.
struct CaseRelocation {
  CaseSummary case_summary;
  std::uint64_t copied_bytes = 0;
  std::uint64_t copied_files = 0;
  std::string new_source_dir;
  std::uint64_t skipped_cloud_only = 0;
};

// Returns the answer of relocate_case_source_dir: a free JSON object whose
// keys, and those of the embedded case, are in ascending byte order.
[[nodiscard]] Result<Json> relocation_body(const CaseRelocation& moved);

}  // namespace km::db
