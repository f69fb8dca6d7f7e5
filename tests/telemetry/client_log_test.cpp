// Client log reports through the router into a real spool in a temporary
// per-user folder: the setting, the case's level, blank and unknown case
// ids, absent details, the refused report, and the upload each report
// starts.
#include <gtest/gtest.h>

#include "lib/router/command_router.h"
#include "lib/telemetry/telemetry_spool.h"
#include "state/app_state.h"
#include "telemetry/telemetry.h"
#include "test_support/app_harness.h"
#include "test_support/fake_service.h"
#include "test_support/wait.h"
#include "util/files.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

// Sends client log reports through a real router and checks what lands in the spool file and what
// reaches a fake service. The fixture prepares the state, sets the telemetry switch, then routes
// commands with a spool-backed telemetry neighbour, in that order, because the setting needs a
// state and the router takes the neighbour when it is built. Tests create cases with new_case,
// shape arguments with report, and read the result back with spooled. Given a service, the fixture
// shares one uploader with the router, so a test can wait until it is idle.
struct ReportFixture : km::test::AppHarness {
  fs::path user_folder = home / ".kestrelmound";
  // Member initializers run in declaration order, so user_folder has to stay above this line.
  fs::path spool = telemetry::telemetry_spool_path(user_folder);

  // Stays null when no service is given, so only tests that pass one may dereference it.
  std::shared_ptr<telemetry::TelemetryUploader> uploader;

  // With `service`, reports are uploaded there.
  explicit ReportFixture(bool telemetry_on, km::test::FakeService* service = nullptr) {
    if (service) {
      telemetry::UploadConfig c;
      c.home_dir = user_folder;
      // The callback holds a plain pointer, so the service must outlive the fixture. Tests declare
      // the service first, which makes it the last to be destroyed.
      c.request_context = [service](bool) {
        return account::ServiceRequestContext{service->base_url(), std::nullopt, "hash-1"};
      };
      c.network.proxy_environment = std::map<std::string, std::string>{};
      uploader = telemetry::TelemetryUploader::create(std::move(c));
    }
    copy_schema();
    plain_state();
    // The ASSERT macros return from the enclosing function and cannot be used in a constructor, so
    // a failed change is recorded here and construction carries on.
    EXPECT_TRUE(state::change_settings(*state, [&](state::AppSettings& s) -> Result<void> {
      s.telemetry_enabled = telemetry_on;
      return {};
    }));
    RouterConfig config;
    config.neighbours.telemetry = make_spool_telemetry(user_folder, uploader);
    route(std::move(config));
  }

  std::string text(std::string_view name, const Json& args) { return answer_with(name, args); }
  std::string new_case(const char* level) {
    auto a = call_with("create_case", {{"name", "张三诉李四"}, {"securityLevel", level}});
    EXPECT_TRUE(a) << (a ? "" : a.error().text);
    // On failure the empty id would count as no case at all, so a test about protected cases would
    // then see its report stored. The expectation above records the real cause first.
    return a ? (*a)["id"].get<std::string>() : "";
  }
  std::vector<Json> spooled() const {
    std::vector<Json> out;
    // A spool that cannot be read, including one that was never created, gives an empty list, so
    // callers can count events before the first write.
    auto t = files::read_all(spool);
    if (!t) return out;
    std::string_view rest = *t;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      // A line that does not parse is kept as null instead of being skipped, so a damaged record
      // still counts and shows up in the size checks. Without a final newline, npos makes substr
      // take the whole rest.
      out.push_back(parse_json(rest.substr(0, nl)).value_or(Json(nullptr)));
      if (nl == std::string_view::npos) break;
      // Stepping past the newline empties the rest after the last record, so a file ending in a
      // newline yields no extra entry: two lines give two events.
      rest.remove_prefix(nl + 1);
    }
    return out;
  }
};

Json report(Json extra = Json::object()) {
  Json p = {{"severity", "error"}, {"category", "frontend"}, {"event_name", "ui_uncaught_error"},
            {"message", "TypeError: x is undefined"}};
  // The update works on top-level members: an extra message replaces the default one, and a new
  // name such as case_id is added beside the others.
  p.update(extra);
  return {{"payload", p}};
}

TEST(ClientLogReports, TelemetryOffStoresNothing) {
  ReportFixture f(false);
  EXPECT_EQ(f.text("report_client_log", report()), "null");
  // The check is on the whole folder, so with telemetry off not even an empty directory may
  // appear. The caller still gets null, the same answer as for a stored report.
  EXPECT_FALSE(fs::exists(f.user_folder));
}

TEST(ClientLogReports, StoredUnlessTheCaseKeepsThemLocal) {
  ReportFixture f(true);
  const std::string local = f.new_case("local_only");
  const std::string premise = f.new_case("on_premise");
  const std::string byok = f.new_case("byok");
  struct Case {
    Json extra;
    bool stored;
  } cases[] = {
      {{{"case_id", local}}, false},
      {{{"case_id", premise}}, false},
      {{{"case_id", byok}, {"error_code", "UI_ERROR"}, {"detail_json", {{"lineno", 3}, {"stack", "at /home/u/a.js"}}}},
       true},
      {{{"case_id", " \u3000"}, {"detail_json", nullptr}}, true},
      {{{"case_id", "case_none"}, {"error_code", nullptr}}, true},
      {{{"detail_json", Json::array({1, "x"})}, {"unknown_key", 1}}, true},
  };
  // A running total, checked after each call, ties a wrong result to its own row. Comparing only
  // the final count could let one wrongly dropped and one wrongly stored report cancel out.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(f.text("report_client_log", report(c.extra)), "null") << c.extra;
    if (c.stored) ++expected;
    EXPECT_EQ(f.spooled().size(), expected) << c.extra;
  }
  // The first two rows are dropped, so the events line up with the last four: 0 is the byok case,
  // 1 the blank id, 2 the unknown case and 3 the array details.
  const auto ev = f.spooled();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]["error_code"], "UI_ERROR");
  // Details are already masked in the spool file, not just before sending: the path is gone and
  // only its extension is left.
  EXPECT_EQ(ev[0]["detail_json"], (Json{{"lineno", 3}, {"stack", "at <LOCAL_PATH.js>"}}));
  EXPECT_EQ(ev[1]["detail_json"], Json::object()) << "null details become an empty object";
  EXPECT_EQ(ev[1]["error_code"], "");
  EXPECT_EQ(ev[2]["error_code"], "") << "a null error code is none";
  EXPECT_EQ(ev[3]["detail_json"], Json::array({1, "x"}));
  for (const auto& e : ev) {
    // The fixed member count also shows that the unknown_key sent with the last row was not
    // carried into its event.
    EXPECT_EQ(e.size(), 15u);
    EXPECT_FALSE(e.contains("case_id"));
    EXPECT_EQ(dump_compact(e).find("case_"), std::string::npos) << "no case id anywhere in the event";
    EXPECT_EQ(e["severity"], "error");
    EXPECT_EQ(e["message"], "TypeError: x is undefined");
  }
}

TEST(ClientLogReports, IncompleteReportsAreRefused) {
  ReportFixture f(true);
  for (const char* key : {"message", "severity"}) {
    Json args = report();
    args["payload"].erase(key);
    const std::string refused = f.text("report_client_log", args);
    EXPECT_TRUE(refused.starts_with("error: invalid args `payload` for command `report_client_log`: ")) << refused;
    // The error must name the missing member in backticks, so the check fails if another member is
    // blamed.
    EXPECT_NE(refused.find(std::string("`") + key + "`"), std::string::npos) << refused;
  }
  // A null is refused for message, although the test above has null accepted for error_code and
  // detail_json.
  Json null_message = report();
  null_message["payload"]["message"] = nullptr;
  EXPECT_TRUE(f.text("report_client_log", null_message).starts_with("error: "));
  EXPECT_TRUE(f.text("report_client_log", Json::object()).starts_with("error: "));
  EXPECT_FALSE(fs::exists(f.spool));
}

TEST(ClientLogReports, AReportLeavesAtOnceUnlessKeptLocal) {
  km::test::FakeService service;
  service.route_json("POST", "/v1/telemetry/batch", 200, {{"ok", true}});
  {
    // The inner scope destroys this fixture, uploader included, before the request list is checked
    // and before the second fixture starts on the same service.
    ReportFixture f(false, &service);
    EXPECT_EQ(f.text("report_client_log", report()), "null");
    EXPECT_FALSE(f.uploader->busy());
  }
  EXPECT_TRUE(service.requests().empty()) << "telemetry off sends nothing";

  ReportFixture f(true, &service);
  const std::string local = f.new_case("local_only");
  EXPECT_EQ(f.text("report_client_log", report({{"case_id", local}})), "null");
  ASSERT_TRUE(km::test::wait_until([&] { return !f.uploader->busy(); }));
  EXPECT_TRUE(service.requests().empty()) << "a protected case's report is never spooled, so never sent";

  EXPECT_EQ(f.text("report_client_log", report({{"message", "sent at once"}})), "null");
  // Both conditions are needed: the spool must be gone, which shows that the event was taken, and
  // the uploader idle, so that no request is still under way when they are counted.
  ASSERT_TRUE(km::test::wait_until([&] { return !fs::exists(f.spool) && !f.uploader->busy(); }));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = parse_json(requests[0].body);
  ASSERT_TRUE(body);
  // One event in one request also proves that the earlier local_only report did not travel along
  // with this one.
  ASSERT_EQ((*body)["events"].size(), 1u);
  EXPECT_EQ((*body)["events"][0]["message"], "sent at once");
}

}  // namespace
}  // namespace km::lib
