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

void refresh_case_parties(state::AppState& state, const std::string& case_id, state::BusyCaseWait wait) {
  const auto db_path = state::get_db_path(state);
  // The status comes first, so a current case costs two small queries and
  // takes no lock.
  if (!db::party_rules_status(db_path, case_id)) return;
  auto guard = state::acquire_busy_case(state, case_id, wait);
  if (!guard) return;
  // Checked again: a refresh that ended meanwhile has done the work.
  if (!db::party_rules_status(db_path, case_id)) return;
  // The outcome is not looked at: the case's rule version tells the next
  // caller whether it worked.
  (void)platform::run(party_extraction_command(state, db_path, case_id));
}

}  // namespace km::sidecar
