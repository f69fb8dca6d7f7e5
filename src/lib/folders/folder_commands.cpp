// Bodies of the case folder commands; each answers the folder code's record
// or its text unchanged.
#include "lib/folders/folder_commands.h"

#include <tuple>

#include "db/core/connection.h"
#include "db/folders/mirror_status.h"
#include "lib/router/command_answers.h"
#include "state/app_state.h"

namespace km::lib::commands {

CommandAnswer get_case_mirror_status(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string>("caseId");
  if (!a) return std::unexpected(a.error());
  const auto db_path = state::get_db_path(**st);
  if (auto r = db::ensure_db_initialized(db_path, (*st)->vault_root); !r) return std::unexpected(r.error());
  return record_answer(db::compute_case_mirror_status(db_path, std::get<0>(*a)));
}

}  // namespace km::lib::commands
