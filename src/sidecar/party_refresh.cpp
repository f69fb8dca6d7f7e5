// The party refresh.
#include "sidecar/party_refresh.h"

#include "db/cases/cases.h"
#include "sidecar/core_cli.h"

namespace km::sidecar {

platform::Command party_extraction_command(const state::AppState& state, const std::filesystem::path& db_path,
                                 const std::string& case_id) {
  platform::Command cmd = core_cli_command(state.python_path, db_path, state.vault_root, "extract",
                                 {"--case-id", case_id, "--mode", "rules", "--parties-only", "--reconcile"},
                                 VaultRootOption::kOmit);
  cmd.set_env("PYTHONPATH", state.vault_root.string());
  return cmd;
}

platform::Command rules_extraction_command(const state::AppState& state, const std::filesystem::path& db_path,
                                           const std::string& case_id) {
  platform::Command cmd = core_cli_command(state.python_path, db_path, state.vault_root, "extract",
                                           {"--case-id", case_id, "--mode", "rules"}, VaultRootOption::kOmit);
  cmd.set_env("PYTHONPATH", state.vault_root.string());
  return cmd;
}

namespace {

enum class Behind { kNo, kParties, kUnreadDocuments };

// Runs the extraction the case is behind by: a document never read first
// (the whole rules extraction reads it and brings the parties up to the
// current rules on the way), the party rules only when `parties_too`.
void catch_up(state::AppState& state, const std::string& case_id, state::BusyCaseWait wait, bool parties_too) {
  const auto db_path = state::get_db_path(state);
  const auto behind_wanted = [&] {
    if (db::documents_awaiting_extraction(db_path, case_id)) return Behind::kUnreadDocuments;
    return parties_too && db::party_rules_status(db_path, case_id) ? Behind::kParties : Behind::kNo;
  };
  // The status comes first, so a current case costs a few small queries and
  // takes no lock.
  if (behind_wanted() == Behind::kNo) return;
  auto guard = state::acquire_busy_case(state, case_id, wait);
  if (!guard) return;
  // Checked again: a refresh that ended meanwhile has done the work.
  const Behind behind = behind_wanted();
  if (behind == Behind::kNo) return;
  // The outcome is not looked at: the markers and the case's rule version
  // tell the next caller whether it worked.
  (void)platform::run(behind == Behind::kUnreadDocuments ? rules_extraction_command(state, db_path, case_id)
                                                         : party_extraction_command(state, db_path, case_id));
}

}  // namespace

void refresh_case_parties(state::AppState& state, const std::string& case_id, state::BusyCaseWait wait) {
  catch_up(state, case_id, wait, true);
}

void extract_unread_documents(state::AppState& state, const std::string& case_id, state::BusyCaseWait wait) {
  catch_up(state, case_id, wait, false);
}

}  // namespace km::sidecar
