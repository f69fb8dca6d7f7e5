// What the case commands need of two neighbours: the telemetry spool (client
// log reports become telemetry events; built elsewhere) and the folder rules
// (what may not be a case folder; the built-in rules of db/folder_rules.h
// unless the router is given others, as tests do). Small interfaces, so the
// commands work and are tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/case_dirs.h"
#include "util/json.h"

namespace km::lib {

// One line of the telemetry spool, as the spool writer and the upload read it.
struct TelemetryEvent {
  std::string severity;
  std::string category;
  std::string event_name;
  std::string error_code;
  std::string compute_mode;
  std::string provider;
  std::string model;
  std::string file_ext;
  std::optional<std::uint32_t> page_count;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::string message;
  Json detail_json;
  std::string client_ts;  // UTC, "2025-03-07T09:05:01Z"
};

// Returns the current UTC time in the form of `client_ts`.
std::string telemetry_utc_timestamp();

// Returns an event with the six given fields, the other texts empty, no
// numbers, and `client_ts` now. Never fails.
TelemetryEvent new_telemetry_event(std::string severity, std::string category, std::string event_name,
                                   std::string error_code, std::string message, Json detail_json);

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
