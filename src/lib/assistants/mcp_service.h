// The router's MCP neighbour over the application state: the self-check, the
// client configurations and the local HTTP service. Each method hands its
// work to the part of this module that does it; the class only adapts the
// state to them.
//
//   config.neighbours.mcp = km::lib::make_mcp_service(state);
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/assistants/mcp_ports.h"
#include "mcp/mcp_http.h"

namespace km::state {
class AppState;
}

namespace km::lib {

class StateMcpService final : public McpService {
 public:
  // `find_lan` finds the local-network address shown in the HTTP status.
  explicit StateMcpService(std::shared_ptr<state::AppState> state, mcp::LanAddressFinder find_lan = mcp::find_lan_ipv4)
      : state_(std::move(state)), find_lan_(std::move(find_lan)) {}

  // --- The self-check ---------------------------------------------------------
  OrderedJson self_check() override;

  // --- Client configurations --------------------------------------------------
  OrderedJson client_configs() override;
  Result<std::string> install(const std::string& client_id) override;
  OrderedJson install_all_detected() override;
  Result<std::string> uninstall(const std::string& client_id) override;

  // --- The HTTP service -------------------------------------------------------
  Result<OrderedJson> http_status() override;
  Result<OrderedJson> start_http(std::uint16_t port, bool allow_lan) override;
  void stop_http_child() override;
  Result<OrderedJson> rotate_http_token() override;

 private:
  std::shared_ptr<state::AppState> state_;
  mcp::LanAddressFinder find_lan_;
};

// Returns the neighbour over `state`.
std::shared_ptr<McpService> make_mcp_service(std::shared_ptr<state::AppState> state);

}  // namespace km::lib
