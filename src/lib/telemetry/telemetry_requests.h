// Records of the telemetry commands: the front end's error report that
// `report_client_log` reads. Its own file so the record decodes (and is
// tested) apart from the spool it ends up in.
#pragma once

#include <optional>
#include <string>

#include "util/json.h"
#include "util/record/args.h"

namespace km::lib {

// `payload` of `report_client_log`.
struct FrontendLogPayload {
  std::optional<std::string> case_id;
  std::string severity;
  std::string category;
  std::string event_name;
  std::optional<std::string> error_code;  // none: ""
  std::string message;
  std::optional<Json> detail_json;        // none: {}
};

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::FrontendLogPayload> {
  static const RecordSpec<km::lib::FrontendLogPayload>& spec();
};
