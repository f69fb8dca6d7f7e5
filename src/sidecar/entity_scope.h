// Admitting documents to a case's parties, or excluding them, and extracting
// the parties again at once: the job behind `set_document_entity_scope`.
//
//   auto n = sidecar::set_document_entity_scope(st, case_id, {"doc_1"}, "approved");
//   // *n: rows written; the case's persons are extracted again
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "util/error.h"

namespace km::sidecar {

// The label of the party extraction's failures.
inline constexpr const char* kPartyRefreshLabel = "刷新案件涉案主体失败";

// Brings the database to the current schema, waits for a party extraction of
// the case that runs (two waits of `wait` at most), writes the status of the
// listed documents, then runs the party extraction to completion whatever
// the count (holding the case busy while it does, when a wait ended with
// the case free). Returns the rows written. Fails with init_db's text, the
// store's texts (nothing written, no extraction), "刷新案件涉案主体失败: {e}"
// when the child cannot be started or waited for, or child_error_text of
// that label for a non-zero exit (the statuses stay written).
[[nodiscard]] Result<std::int64_t> set_document_entity_scope(state::AppState& state, const std::string& case_id,
                                                             const std::vector<std::string>& doc_ids,
                                                             const std::string& status,
                                                             state::BusyCaseWait wait = {});

}  // namespace km::sidecar
