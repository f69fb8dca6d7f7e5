// Bodies of the update commands: the state (for the compliance lock), the
// manifest where one is read, then the updater, whose refusal text is the
// answer unchanged.
#include "lib/updates/update_commands.h"

#include "lib/updates/update_ports.h"
#include "lib/updates/update_requests.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "state/app_state.h"

namespace km::lib::commands {

CommandAnswer check_app_update(const Call& call) {
  return with_state_and_neighbour(call, &Neighbours::updater, kNoArgs,
                                  [](state::AppState& st, UpdateService& updater) -> CommandAnswer {
                                    const bool cn_lock = state::get_settings_snapshot(st).cn_compliance_lock;
                                    auto info = updater.check_for_update(cn_lock);
                                    if (!info) return std::unexpected(info.error());
                                    return args::write_record(*info);
                                  });
}

CommandAnswer start_app_update(const Call& call) {
  return with_state_and_neighbour(call, &Neighbours::updater, Args<SignedReleaseManifest>{"manifest"},
                                  [](state::AppState& st, UpdateService& updater, const SignedReleaseManifest& m) {
                                    const bool cn_lock = state::get_settings_snapshot(st).cn_compliance_lock;
                                    return null_answer(updater.spawn_update_task(cn_lock, m));
                                  });
}

}  // namespace km::lib::commands
