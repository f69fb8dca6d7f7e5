// Entry point of the kESTRELmOUND back end: everything happens in run(); this
// file only says which command router the shell gets.
#include "lib/account/account_service.h"
#include "lib/router/built_neighbours.h"
#include "lib/router/command_router.h"
#include "platform/user_folder.h"
#include "shell/startup.h"
#include "state/app_state.h"

int main(int argc, char** argv) {
  return km::shell::run(argc, argv, [](std::shared_ptr<km::state::AppState> state, std::shared_ptr<km::EventSink> events) {
    km::lib::RouterConfig config;
    config.neighbours = km::lib::built_neighbours(state);
    // Hosted compute profiles route with the signed-in session's fresh token.
    km::lib::install_program_hosted_gateway(state ? state->credentials : nullptr, km::platform::auth_home_dir());
    config.state = std::move(state);
    config.events = std::move(events);
    return std::make_unique<km::lib::CommandRouter>(std::move(config));
  });
}
