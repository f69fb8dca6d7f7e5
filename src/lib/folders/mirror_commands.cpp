// Bodies of the offline mirror and relocation commands; each answers the
// folder code's record or its text unchanged.
#include "lib/folders/mirror_commands.h"

#include <optional>
#include <string>
#include <tuple>

#include "db/core/connection.h"
#include "db/folders/offline_mirror.h"
#include "lib/router/command_answers.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

// Runs `work` with the database path (initialised) and the vault root.
template <typename Fn>
CommandAnswer with_case_db(const Call& call, Fn&& work) {
  // Each command decodes its arguments before coming here, so a call with bad arguments fails
  // without touching the state or the database.
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  const auto db_path = state::get_db_path(**st);
  // A failed initialisation ends the command with its own error, and `work` then never runs.
  if (auto r = db::ensure_db_initialized(db_path, (*st)->vault_root); !r) return std::unexpected(r.error());
  // `work` is called before this function returns, which is why the callers' lambdas may capture
  // their decoded arguments by reference.
  return work(db_path, (*st)->vault_root);
}

}  // namespace

CommandAnswer sync_case_offline_mirror(const Call& call) {
  // An absent customMirrorDir is no error: it reaches create_offline_mirror as an empty optional,
  // and no default folder is chosen here.
  auto a = call.args<std::string, std::optional<std::string>>("caseId", "customMirrorDir");
  if (!a) return std::unexpected(a.error());
  return with_case_db(call, [&](const auto& db_path, const auto& vault) {
    return record_answer(db::create_offline_mirror(db_path, vault, std::get<0>(*a), std::get<1>(*a)));
  });
}

CommandAnswer release_case_offline_mirror(const Call& call) {
  auto a = call.args<std::string>("caseId");
  if (!a) return std::unexpected(a.error());
  return with_case_db(call, [&](const auto& db_path, const auto& vault) {
    return record_answer(db::release_offline_mirror(db_path, vault, std::get<0>(*a)));
  });
}

CommandAnswer sync_mirror_back_to_source(const Call& call) {
  auto a = call.args<std::string>("caseId");
  if (!a) return std::unexpected(a.error());
  return with_case_db(call, [&](const auto& db_path, const auto& vault) {
    return record_answer(db::sync_offline_mirror(db_path, vault, std::get<0>(*a)));
  });
}

CommandAnswer relocate_case_source_dir(const Call& call) {
  auto a = call.args<std::string, std::string>("caseId", "newSourceDir");
  if (!a) return std::unexpected(a.error());
  // The return type is spelled out because the branches return different types, an unexpected
  // error and an OrderedJson, from which no single type could be deduced.
  return with_case_db(call, [&](const auto& db_path, const auto& vault) -> CommandAnswer {
    auto moved = db::move_case_folder(db_path, vault, std::get<0>(*a), std::get<1>(*a));
    if (!moved) return std::unexpected(moved.error());
    // The move has already succeeded at this point, so an error from here concerns building the
    // answer, not moving the folder.
    auto body = db::relocation_body(*moved);
    if (!body) return std::unexpected(body.error());
    // The keys stay in the ascending order the free value has.
    return OrderedJson::parse(body->dump());
  });
}

}  // namespace km::lib::commands
