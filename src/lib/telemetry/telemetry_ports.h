// What the client-log command needs of the telemetry spool: recording one
// event and starting an upload (lib/telemetry/telemetry_spool.h over the
// telemetry module). A small interface, so the command works and is tested
// on its own.
#pragma once

#include <optional>
#include <string>

#include "telemetry/telemetry.h"

namespace km::lib {

// One line of the telemetry spool, and its maker (the telemetry module's).
using TelemetryEvent = telemetry::TelemetryEvent;
using telemetry::new_telemetry_event;
using telemetry::telemetry_utc_timestamp;

class TelemetryService {
 public:
  virtual ~TelemetryService() = default;
  // Appends the event to the spool unless telemetry is off or the case's
  // level keeps it out ("local_only", "on_premise"); reports nothing.
  virtual void record_telemetry_event(bool telemetry_enabled, const std::optional<std::string>& security_level,
                                      TelemetryEvent event) = 0;
  // Starts an upload of the spool in the background when telemetry is on;
  // never waits for it.
  virtual void spawn_telemetry_flush(bool telemetry_enabled, bool cn_compliance_lock) = 0;
};

}  // namespace km::lib
