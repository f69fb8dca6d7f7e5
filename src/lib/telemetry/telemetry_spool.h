// The router's telemetry neighbour over the telemetry module's spool: client
// log reports are appended to the spool of one per-user folder. Its own file
// so the program and the tests choose that folder.
#pragma once

#include <filesystem>
#include <memory>

#include "lib/telemetry/telemetry_ports.h"
#include "telemetry/upload.h"

namespace km::lib {

// Returns the neighbour that records into `home_dir` / "telemetry_spool.jsonl"
// (the program passes platform::auth_home_dir()) and starts uploads on
// `uploader`, or on the process's installed one when null. Cannot fail.
std::shared_ptr<TelemetryService> make_spool_telemetry(std::filesystem::path home_dir,
                                                       std::shared_ptr<telemetry::TelemetryUploader> uploader = nullptr);

}  // namespace km::lib
