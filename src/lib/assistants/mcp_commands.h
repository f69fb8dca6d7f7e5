// The MCP commands: the client configurations (the catalogue, installing
// into every detected client, removing from one) and the local HTTP service;
// each answers the MCP neighbour's result or text unchanged. Internal to the
// router: command_table.cpp is the only caller.
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// --- The self-check ---------------------------------------------------------
// → the `McpSelfCheckReport` (its failures are inside it).
CommandAnswer test_mcp_server(const Call& call);

// --- Client configurations --------------------------------------------------
// → the `McpClientConfigs` catalogue.
CommandAnswer get_mcp_client_configs(const Call& call);
// `clientId` → the success message, or the failure text (on the worker pool).
CommandAnswer install_mcp_config(const Call& call);
// → {installed, failed, count} (answered by the router itself).
CommandAnswer install_all_detected_mcp_configs(const Call& call);
// `clientId` → the success message, or the failure text.
CommandAnswer uninstall_mcp_config(const Call& call);

// --- The HTTP service -------------------------------------------------------
// Each → the `McpHttpStatus`, or the failure text.
CommandAnswer get_mcp_http_status(const Call& call);
// `port`, `allowLan`.
CommandAnswer start_mcp_http_server(const Call& call);
CommandAnswer stop_mcp_http_server(const Call& call);
CommandAnswer rotate_mcp_http_token(const Call& call);

}  // namespace km::lib::commands
