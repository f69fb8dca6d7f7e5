// What the case commands need of two neighbours: the telemetry spool (client
// log reports become telemetry events; lib/telemetry_spool.h over the
// telemetry module) and the folder rules (what may not be a case folder; the
// built-in rules of db/folder_rules.h unless the router is given others, as
// tests do). Small interfaces, so the commands work and are tested on their
// own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/cases/case_dirs.h"
#include "telemetry/telemetry.h"
#include "util/json.h"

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

// The folder rules, as given to the folder binding of the case store. A
// struct of its own so the router's neighbour list can name it.
struct CaseFolderRules : db::FolderRules {};

}  // namespace km::lib
