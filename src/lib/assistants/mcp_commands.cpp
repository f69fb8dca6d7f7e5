// Bodies of the MCP commands: each reads the state (though none uses it
// yet), then its arguments, then forwards to the MCP neighbour.
#include "lib/assistants/mcp_commands.h"

#include <cstdint>
#include <string>

#include "lib/assistants/mcp_ports.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"

namespace km::lib::commands {

// ---------------------------------------------------------------------------
// The self-check

CommandAnswer test_mcp_server(const Call& call) {
  // `&Neighbours::mcp` is a pointer to member that tells the frame which neighbour to hand to the
  // lambda. The report is plain JSON with no failure branch, so it is returned as it is.
  return with_state_and_neighbour(call, &Neighbours::mcp, kNoArgs,
                                  [](state::AppState&, McpService& mcp) { return mcp.self_check(); });
}

// ---------------------------------------------------------------------------
// Client configurations

CommandAnswer get_mcp_client_configs(const Call& call) {
  return with_state_and_neighbour(call, &Neighbours::mcp, kNoArgs,
                                  [](state::AppState&, McpService& mcp) { return mcp.client_configs(); });
}

CommandAnswer install_mcp_config(const Call& call) {
  // The string is the argument's key in the call, and its position ties it to the lambda's
  // parameter: "clientId" arrives as `client_id`. `value_answer` turns the `Result` into the
  // answer, either message or failure text.
  return with_state_and_neighbour(call, &Neighbours::mcp, Args<std::string>{"clientId"},
                                  [](state::AppState&, McpService& mcp, const std::string& client_id) {
                                    return value_answer(mcp.install(client_id));
                                  });
}

CommandAnswer install_all_detected_mcp_configs(const Call& call) {
  // Clients that could not be written are listed under `failed` in the returned object, so a
  // partial success is still a normal answer and a caller has to look inside it.
  return with_state_and_neighbour(call, &Neighbours::mcp, kNoArgs,
                                  [](state::AppState&, McpService& mcp) { return mcp.install_all_detected(); });
}

CommandAnswer uninstall_mcp_config(const Call& call) {
  return with_state_and_neighbour(call, &Neighbours::mcp, Args<std::string>{"clientId"},
                                  [](state::AppState&, McpService& mcp, const std::string& client_id) {
                                    return value_answer(mcp.uninstall(client_id));
                                  });
}

// ---------------------------------------------------------------------------
// The HTTP service

CommandAnswer get_mcp_http_status(const Call& call) {
  // Unlike the self-check, reading the status can fail; the neighbour's `Result` is returned
  // whole, so its failure text becomes the answer.
  return with_state_and_neighbour(call, &Neighbours::mcp, kNoArgs,
                                  [](state::AppState&, McpService& mcp) { return mcp.http_status(); });
}

CommandAnswer start_mcp_http_server(const Call& call) {
  // Types, keys and lambda parameters correspond by position, so all three must change together.
  // The port is read as a 16-bit unsigned number, whose range ends at 65535; 70000 does not fit.
  return with_state_and_neighbour(call, &Neighbours::mcp, Args<std::uint16_t, bool>{"port", "allowLan"},
                                  [](state::AppState&, McpService& mcp, std::uint16_t port, bool allow_lan) {
                                    return mcp.start_http(port, allow_lan);
                                  });
}

// Answers the status read after the service was stopped.
CommandAnswer stop_mcp_http_server(const Call& call) {
  return with_state_and_neighbour(call, &Neighbours::mcp, kNoArgs, [](state::AppState&, McpService& mcp) {
    // Stopping returns nothing and accepts that no service is running, so a repeated stop is
    // harmless. The status must be read after it, or the answer would describe the service as it
    // was before.
    mcp.stop_http_child();
    return mcp.http_status();
  });
}

CommandAnswer rotate_mcp_http_token(const Call& call) {
  // A running service is restarted by the neighbour as part of this call, so clients still holding
  // the old token have to be given the new one.
  return with_state_and_neighbour(call, &Neighbours::mcp, kNoArgs,
                                  [](state::AppState&, McpService& mcp) { return mcp.rotate_http_token(); });
}

}  // namespace km::lib::commands
