// The telemetry event maker shared by every producer of client events.
#include "lib/case_ports.h"

#include <ctime>

#include <fmt/format.h>

namespace km::lib {

// gmtime_r fills the local `utc`, so concurrent callers share no buffer. The fields need shifting:
// tm_year counts from 1900 and tm_mon from 0, so 125 and 2 print as "2025-03". Zero padding keeps
// the width fixed, so stamps with four-digit years sort as text.
std::string telemetry_utc_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

TelemetryEvent new_telemetry_event(std::string severity, std::string category, std::string event_name,
                                   std::string error_code, std::string message, Json detail_json) {
  TelemetryEvent e;
  e.severity = std::move(severity);
  e.category = std::move(category);
  e.event_name = std::move(event_name);
  e.error_code = std::move(error_code);
  e.message = std::move(message);
  e.detail_json = std::move(detail_json);
  // Stamped when the event is made, not when it is spooled or uploaded.
  e.client_ts = telemetry_utc_timestamp();
  return e;
}

}  // namespace km::lib
