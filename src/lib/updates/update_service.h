// The updater neighbour of the router: the update check over the account's
// update gateways, and the update run with its events on the state's sink
// and its exit through the shell's door (lib/router/app_exit.h).
//
//   n.updater = lib::make_program_update_service(state, platform::auth_home_dir());
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "account/gateway.h"
#include "lib/updates/update_ports.h"
#include "state/app_state.h"
#include "updates/ota.h"
#include "updates/update_check.h"

namespace km::lib {

struct UpdateServiceConfig {
  // The update gateways and the domestic-mirror verdict.
  std::function<account::GatewayCandidates(bool force_mainland)> candidates;
  updates::UpdateCheckOptions check;
  // The run's folders, fakes and flag; its `candidates` is taken from above
  // when empty.
  updates::OtaEnvironment run;
};

// Returns the neighbour over `config`.
std::shared_ptr<UpdateService> make_update_service(UpdateServiceConfig config);

// Returns the program's neighbour: the account of the per-user folder
// `folder` over the state's credential store, "updates" in that folder, the
// restart target of this process, "ota-progress" through the state's sink,
// the exit through lib::request_app_exit.
std::shared_ptr<UpdateService> make_program_update_service(const std::shared_ptr<state::AppState>& state,
                                                           const std::filesystem::path& folder);

}  // namespace km::lib
