// The five commands the router answers itself: the settings view, signing
// out, installing every detected MCP client configuration, and the two case
// folder/group setters (whose bodies come with the case commands).
#include "lib/router/commands.h"
#include "lib/cases/case_commands.h"
#include "state/app_state.h"
#include "state/settings_view.h"

namespace km::lib::commands {

CommandAnswer get_settings(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  return state::serialize_settings_view(state::get_settings(**st));
}

CommandAnswer auth_logout(const Call& call) {
  auto* account = call.neighbours().account.get();
  if (account == nullptr) return call.not_built();
  return account->logout();
}

CommandAnswer install_all_detected_mcp_configs(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto* mcp = call.neighbours().mcp.get();
  if (mcp == nullptr) return call.not_built();
  return mcp->install_all_detected();
}

CommandAnswer set_case_group(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::optional<std::string>>("caseId", "groupName");
  if (!a) return std::unexpected(a.error());
  return set_case_group_body(call, **st, std::get<0>(*a), std::get<1>(*a));
}

CommandAnswer set_case_source_dir(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::optional<std::string>>("caseId", "sourceDir");
  if (!a) return std::unexpected(a.error());
  return set_case_source_dir_body(call, **st, std::get<0>(*a), std::get<1>(*a));
}

}  // namespace km::lib::commands
