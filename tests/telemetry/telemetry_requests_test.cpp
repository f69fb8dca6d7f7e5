// The front end's error report as `report_client_log` reads it: the
// refusals, absent optional fields, and details of any JSON kind.
#include "lib/telemetry/telemetry_requests.h"

#include <gtest/gtest.h>

#include "test_support/decode.h"

namespace {

using namespace km;
using namespace km::lib;
using km::test::decoded;
using km::test::refusal;

// Checks how the payload of the front end's error report is decoded, by wrapping raw JSON in an
// argument object and comparing the refusal text, where "" means accepted. An object may leave out
// optional fields, and these then decode as absent. The array form is read by position and cannot
// leave any out: six elements are refused although the one missing at the end is optional in an
// object.
TEST(TelemetryRequests, ClientLogPayload) {
  auto args = [](const char* payload) { return std::string(R"({"payload":)") + payload + "}"; };
  const std::pair<const char*, const char*> rows[] = {
      {R"({"severity":"error","category":"frontend","event_name":"ui_uncaught_error","message":"m"})", ""},
      {R"({"severity":"error","category":"frontend","event_name":"e","message":"m","detail_json":"x"})", ""},
      {R"({"severity":"error","category":"frontend","event_name":"e","error_code":"E"})",
       "invalid args `payload` for command `report_client_log`: missing field `message`"},
      {R"([null,"error","frontend","e",null,"m"])",
       "invalid args `payload` for command `report_client_log`: invalid length 6, expected struct "
       "FrontendLogPayload with 7 elements"},
  };
  for (const auto& [payload, refused] : rows) {
    EXPECT_EQ(refusal<FrontendLogPayload>("report_client_log", "payload", args(payload)), refused) << payload;
  }
  auto bare = decoded<FrontendLogPayload>(
      "report_client_log", "payload", args(R"({"severity":"error","category":"frontend","event_name":"e","message":"m"})"));
  EXPECT_FALSE(bare.case_id);
  EXPECT_FALSE(bare.error_code);
  EXPECT_FALSE(bare.detail_json);
  auto number = decoded<FrontendLogPayload>(
      "report_client_log", "payload",
      args(R"({"severity":"fatal","category":"crash","event_name":"e","message":"m","detail_json":5})"));
  // Stops before the dereference below if the details are absent; 5 must stay a number and not
  // become text.
  ASSERT_TRUE(number.detail_json);
  EXPECT_EQ(dump_compact(*number.detail_json), "5");
}

}  // namespace
