// The MCP neighbour's methods over the state.
#include "lib/assistants/mcp_service.h"

#include "mcp/clients/client_catalogue.h"
#include "mcp/mcp_http.h"
#include "mcp/mcp_launch.h"
#include "mcp/mcp_self_check.h"
#include "state/app_state.h"

namespace km::lib {

// ---------------------------------------------------------------------------
// The self-check

OrderedJson StateMcpService::self_check() { return args::write_record(mcp::run_mcp_self_check(*state_)); }

// ---------------------------------------------------------------------------
// Client configurations

// Each call reads the launch and the process's home folder afresh.

namespace {

// Opening the catalogue leaves the MCP HTTP settings in place: the loader
// makes them (and a token) when they are missing or broken. Nothing of them
// enters the catalogue.
void ensure_http_settings(const state::AppState& state) {
  if (state.credentials) (void)mcp::load_mcp_http_config(state.vault_root, *state.credentials);
}

}  // namespace

OrderedJson StateMcpService::client_configs() {
  ensure_http_settings(*state_);
  return mcp::write_client_configs(mcp::build_client_configs(mcp::locate_mcp_server_script(*state_), mcp::ClientEnvironment::from_process()));
}

Result<std::string> StateMcpService::install(const std::string& client_id) {
  return mcp::install_mcp_client_config(mcp::locate_mcp_server_script(*state_), mcp::ClientEnvironment::from_process(), client_id);
}

OrderedJson StateMcpService::install_all_detected() {
  ensure_http_settings(*state_);
  return mcp::write_install_all(
      mcp::install_all_detected_clients(mcp::locate_mcp_server_script(*state_), mcp::ClientEnvironment::from_process()));
}

Result<std::string> StateMcpService::uninstall(const std::string& client_id) {
  return mcp::uninstall_mcp_client_config(mcp::ClientEnvironment::from_process(), client_id);
}

// ---------------------------------------------------------------------------
// The HTTP service

namespace {

Result<OrderedJson> status_answer(Result<mcp::McpHttpStatus> status) {
  if (!status) return std::unexpected(status.error());
  return args::write_record(*status);
}

}  // namespace

Result<OrderedJson> StateMcpService::http_status() { return args::write_record(mcp::mcp_http_status(*state_, find_lan_)); }

Result<OrderedJson> StateMcpService::start_http(std::uint16_t port, bool allow_lan) {
  return status_answer(mcp::start_mcp_http(*state_, port, allow_lan, find_lan_));
}

void StateMcpService::stop_http_child() { mcp::stop_mcp_http_child(*state_); }

Result<OrderedJson> StateMcpService::rotate_http_token() {
  return status_answer(mcp::rotate_mcp_http_token(*state_, find_lan_));
}

std::shared_ptr<McpService> make_mcp_service(std::shared_ptr<state::AppState> state) {
  return std::make_shared<StateMcpService>(std::move(state));
}

}  // namespace km::lib
