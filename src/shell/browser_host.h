// The browser host: the same page and the same router as the window, served
// over HTTP on 127.0.0.1 at a free port for browsers (end-to-end tests,
// machines without a display). Every request needs the random token, and a
// request whose Host or Origin is not this server's own is refused, so other
// sites cannot reach it through the browser (DNS rebinding, cross-site posts).
//
//   BrowserHost host(config, bridge, hub);
//   if (auto ok = host.start(); ok) std::puts(host.url().c_str());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/router/command_host.h"
#include "shell/app_config.h"
#include "shell/page_bridge.h"
#include "util/error.h"

namespace km::shell {

// Request paths of the host's own routes; the bridge script uses the same.
inline constexpr std::string_view kInvokeRoutePrefix = "/__km/invoke/";
inline constexpr std::string_view kEventsRoute = "/__km/events";
inline constexpr std::string_view kBridgeScriptRoute = "/__km/bridge.js";
// The cookie that carries the token to sub-resources of the page.
inline constexpr std::string_view kTokenCookie = "km_token";

class BrowserHost {
 public:
  // `commands` is the page bridge (reserved names) in front of the router;
  // `events` the hub whose events the event streams carry. Both outlive the host.
  BrowserHost(const AppConfig& config, lib::CommandHost& commands, EventHub& events);
  ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Binds 127.0.0.1 at a free port and starts serving on a thread of its
  // own. `token` empty: a random one. Fails when the embedded assets do not
  // unpack or no port can be bound.
  [[nodiscard]] Result<void> start(std::string token = {});
  // Stops serving and ends every event stream; harmless twice.
  void stop();

  // Returns the number of event streams open now (for tests).
  std::size_t open_event_streams() const;

  std::uint16_t port() const;
  const std::string& token() const;
  // Returns "http://127.0.0.1:<port>/?token=<token>".
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The window control of a host without a window: titles go nowhere.
class NoWindow final : public WindowControl {
 public:
  void set_title(const std::string&) override {}
};

}  // namespace km::shell
