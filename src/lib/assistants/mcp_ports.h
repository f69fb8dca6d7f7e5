// What the MCP commands need of the MCP access: the client configuration
// catalogue, installing and removing the server entry in those clients, and
// the local HTTP service. A small interface, so the commands are built and
// tested before (and independently of) its body.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace km::lib {

class McpService {
 public:
  virtual ~McpService() = default;

  // --- The self-check ---------------------------------------------------------
  // Runs the server over standard input and output as AI clients do and
  // returns the `McpSelfCheckReport`; a failed check is inside the report.
  [[nodiscard]] virtual OrderedJson self_check() = 0;

  // --- Client configurations ------------------------------------------------
  // Returns the `McpClientConfigs` catalogue. No failure.
  [[nodiscard]] virtual OrderedJson client_configs() = 0;
  // Writes the server entry into one client's configuration files; returns
  // the success message or the failure text.
  [[nodiscard]] virtual Result<std::string> install(const std::string& client_id) = 0;
  // Installs the server entry into every detected client that allows it;
  // returns {installed, failed, count}. No failure.
  [[nodiscard]] virtual OrderedJson install_all_detected() = 0;
  // Removes the server entry from one client; returns the success message
  // or the failure text.
  [[nodiscard]] virtual Result<std::string> uninstall(const std::string& client_id) = 0;

  // --- The HTTP service -----------------------------------------------------
  // Returns the `McpHttpStatus`, or the failure text.
  [[nodiscard]] virtual Result<OrderedJson> http_status() = 0;
  // Saves the HTTP settings, restarts the service and waits until it
  // listens; returns the `McpHttpStatus` or the failure text.
  [[nodiscard]] virtual Result<OrderedJson> start_http(std::uint16_t port, bool allow_lan) = 0;
  // Kills and reaps the running HTTP service, if any.
  virtual void stop_http_child() = 0;
  // Makes and saves a new bearer token (restarting a running service);
  // returns the `McpHttpStatus` or the failure text.
  [[nodiscard]] virtual Result<OrderedJson> rotate_http_token() = 0;
};

}  // namespace km::lib
