// The entity-scope job.
#include "sidecar/entity_scope.h"

#include <optional>

#include "db/core/connection.h"
#include "db/documents/documents.h"
#include "sidecar/core_cli.h"
#include "sidecar/party_refresh.h"

namespace km::sidecar {

namespace {

constexpr JobTexts kPartyExtractionTexts{
    .start = "刷新案件涉案主体失败: {}",
    .failure = kPartyRefreshLabel,
    .parse = "",
    .rule = FailureRule::kChildErrorText,
};

}  // namespace

Result<std::int64_t> set_document_entity_scope(state::AppState& state, const std::string& case_id,
                                               const std::vector<std::string>& doc_ids, const std::string& status,
                                               state::BusyCaseWait wait) {
  const auto db_path = state::get_db_path(state);
  if (auto ready = db::init_db(db_path, state.vault_root); !ready) return std::unexpected(ready.error());

  // A refresh of the case that runs now reads the old statuses: wait for it,
  // so this job's extraction, which reads the new ones, comes after it.
  auto first = state::acquire_busy_case(state, case_id, wait);
  auto second = first ? std::nullopt : state::acquire_busy_case(state, case_id, wait);

  auto written = db::set_document_entity_scope(db_path, case_id, doc_ids, status);
  if (!written) return std::unexpected(written.error());

  // The output is not used; only the exit and the error output count.
  if (auto ran = run_core_cli_output(party_extraction_command(state, db_path, case_id), kPartyExtractionTexts); !ran) {
    return std::unexpected(ran.error());
  }
  return *written;
}

}  // namespace km::sidecar
