// The field table of the client log report.
#include "lib/telemetry/telemetry_requests.h"

#include "util/record/args_extra.h"

namespace km::args {

using namespace km::lib;

// Maps the keys of a client log report to the payload's members; case_id, error_code and
// detail_json are optional there, and the command handler fills in the last two when absent.
const RecordSpec<FrontendLogPayload>& RecordTraits<FrontendLogPayload>::spec() {
  using R = FrontendLogPayload;
  static const RecordSpec<R> s("FrontendLogPayload", {
      field("case_id", &R::case_id),
      field("severity", &R::severity),
      field("category", &R::category),
      field("event_name", &R::event_name),
      field("error_code", &R::error_code),
      field("message", &R::message),
      field("detail_json", &R::detail_json),
  });
  return s;
}

}  // namespace km::args
