// The account status and the gateway setting: which rule fills the gateway
// fields, the texts of "auto", of a pinned address and of a refusal, what is
// saved and probed, sign-out, the upload context, and the commands through
// the program's router under an empty home folder.
#include "account/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "account_fixtures.h"
#include "km_build_settings.h"
#include "lib/router/built_neighbours.h"
#include "test_support/app_harness.h"
#include "test_support/fake_service.h"
#include "test_support/serve_script.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "util/files.h"

namespace km::account {
namespace {

namespace fs = std::filesystem;
using km::test::FakeService;
using test::fixed_environment;
using test::ScriptedStore;

// One fake service plays both gateways under two path prefixes, so a URL ending in "/global" or
// "/cn" tells which was chosen. The store and the cache are held here as shared pointers so that a
// test can fill or inspect them behind the account's back. GoogleTest builds a new fixture for
// each test, so nothing carries over between tests.
struct StatusTest : ::testing::Test {
  FakeService service;
  km::test::TempDir tmp;
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::shared_ptr<GatewayCache> cache = std::make_shared<GatewayCache>();

  // Builds a new account over the same folder, store and cache on each call. Two accounts made in
  // one test therefore see the same saved record and the same cached detection, and differ just in
  // the environment passed in.
  Account account(std::map<std::string, std::string> env = {}) {
    GatewayConfig g;
    g.global_gateway = service.url("/global");
    g.mainland_gateway = service.url("/cn");
    g.environment = fixed_environment(std::move(env));
    g.network.proxy_environment = std::map<std::string, std::string>{};
    // A held reply waits for the test's steps, not for the probe's clock.
    g.probe_total_timeout = std::chrono::seconds(60);
    g.cache = cache;
    // With no machine-id files configured, the identifier comes from the device file in the
    // temporary folder, so the result does not depend on the machine that runs the test.
    return Account({.folder = tmp.path() / ".kestrelmound",
                    .credentials = store,
                    .gateways = std::move(g),
                    .device = {.hash_prefix = "km-device-v1:",
                               .machine_id_files = {},
                               .host_name = [] { return std::optional<std::string>("desk-1"); }}});
  }
  std::string file() { return files::read_all(tmp.path() / ".kestrelmound" / kSessionFileName).value_or("<none>"); }
};

// Runs one status per row, each row putting one source of the gateway against the others. The
// precedence that results is override, manual address, cached detection, recorded gateway, then
// the global gateway.
TEST_F(StatusTest, GatewayFieldsByRule) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* mode;
    const char* manual_url;
    const char* resolved;
    std::optional<std::string> country;
    bool cached;
    std::string url, status_mode, label;
    std::optional<std::string> reported_country;
  };
  const std::string global = service.url("/global");
  // Blank values count as absent: the manual address "  " drops the row to automatic, and the
  // recorded gateway " " drops it to the global one. The country is reported as recorded, so "cn"
  // stays in small letters and gets the general label with "cn" in it, while "CN" gets the
  // mainland label. In the first two rows a CN detection is cached as well, yet neither its
  // address nor its country shows.
  const Case cases[] = {
      {"override beats the record", {{kApiBaseUrlVar, "https://env.example.com/"}}, "auto", "", "", "DE", true,
       "https://env.example.com", "manual", kLabelEnvironmentGateway, "DE"},
      {"manual", {}, "manual", "https://m.example.com/", "", std::nullopt, true, "https://m.example.com", "manual",
       kLabelManualGateway, std::nullopt},
      {"manual with a blank address is automatic", {}, "manual", "  ", "", std::nullopt, false, global, "auto",
       kLabelAutoUnknown, std::nullopt},
      {"a cached detection", {}, "auto", "", "https://old", "CN", true, service.url("/cn"), "auto", kLabelMainland,
       "CN"},
      {"recorded CN, trailing slash", {}, "auto", "", "https://cn.example.com/", "CN", false,
       "https://cn.example.com", "auto", kLabelAutoMainland, "CN"},
      {"recorded cn in small letters", {}, "", "", "https://g.example.com", "cn", false, "https://g.example.com",
       "auto", "自动按 IP 分配（cn → Cloudflare）", "cn"},
      {"nothing recorded", {}, "", "", " ", std::nullopt, false, global, "auto", kLabelAutoUnknown, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is shared by all rows, so a detection left by an earlier row would decide the
    // later ones.
    cache->clear();
    if (c.cached) {
      // Two hours is past the 30 minutes after which a resolution probes again. The status still
      // shows this detection, because it reports the last known answer without judging its age.
      cache->put({service.url("/cn"), kLabelMainland, "CN", std::chrono::steady_clock::now() - std::chrono::hours(2)});
    }
    // The record is handed straight to build_account_status and never saved, so a row can hold
    // combinations that the setter would not store.
    PersistedAuthState s;
    s.gateway_mode = c.mode;
    s.api_base_url = c.manual_url;
    s.last_resolved_gateway = c.resolved;
    s.last_detected_country = c.country;
    const AccountStatus st = account(c.env).build_account_status(s);
    EXPECT_EQ(st.api_base_url, c.url);
    EXPECT_EQ(st.gateway_mode, c.status_mode);
    EXPECT_EQ(st.gateway_region_label, c.label);
    EXPECT_EQ(st.detected_country, c.reported_country);
  }
  EXPECT_TRUE(service.requests().empty()) << "a status never sends a request";
}

// Signs in by writing the record directly, without a login exchange, then compares the serialised
// status before and after a sign-out.
TEST_F(StatusTest, RecordKeysAndSignOut) {
  const Account acc = account();
  ASSERT_TRUE(acc.sessions().replace_session([](PersistedAuthState& s) {
    s.access_token = "acc";
    s.refresh_token = "ref";
    s.token_gateway = "https://t";
    // The status carries this object whole under "account" and also lifts its "email" to the top
    // level, so both places are checked below.
    s.cached_account = OrderedJson::parse(R"({"email": "lawyer@example.cn", "plan": "pro"})");
  }));
  const OrderedJson signed_in = serialize_account_status(acc.status());
  std::vector<std::string> keys;
  for (const auto& [k, v] : signed_in.items()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names. A new, renamed or moved
  // key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"logged_in", "device_hash", "device_name", "platform", "api_base_url",
                                            "gateway_mode", "detected_country", "gateway_region_label", "account",
                                            "email"}));
  EXPECT_EQ(signed_in["logged_in"], true);
  EXPECT_EQ(signed_in["platform"], "linux");
  EXPECT_EQ(signed_in["device_name"], "desk-1");
  // The hash is SHA-256 in hexadecimal: 32 bytes, two digits each.
  EXPECT_EQ(signed_in["device_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(signed_in["email"], "lawyer@example.cn");
  EXPECT_EQ(signed_in["account"]["plan"], "pro");

  auto out = acc.logout();
  ASSERT_TRUE(out);
  const OrderedJson after = serialize_account_status(*out);
  EXPECT_EQ(after["logged_in"], false);
  EXPECT_TRUE(after["account"].is_null());
  EXPECT_TRUE(after["email"].is_null());
  // Sign-out removes the stored secrets outright. An entry left with an empty value would still
  // fail this check.
  EXPECT_TRUE(store->entries.empty());
  // The gateway that the tokens belonged to is cleared along with them.
  EXPECT_EQ(acc.sessions().load().token_gateway, "");
}

// Feeds addresses to the setter and checks three things together: the answer, the saved record and
// whether probes were sent. A refusal must leave the disk untouched.
TEST_F(StatusTest, SettingTheGateway) {
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> error;  // the refusal; none: accepted
    const char* mode;                  // the saved mode
    const char* saved_url;
    bool probes;
  };
  const Case cases[] = {
      {"https with a path and slash", "https://gw.example.com/api/", std::nullopt, "manual",
       "https://gw.example.com/api", false},
      {"loopback http", "http://127.0.0.1:8080/", std::nullopt, "manual", "http://127.0.0.1:8080", false},
      {"AUTO", "AUTO", std::nullopt, "auto", "", true},
      {"auto and a slash", "auto/", std::nullopt, "auto", "", true},
      {"empty", "", std::nullopt, "auto", "", true},
      {"a single slash", "/", std::nullopt, "auto", "", true},
      {"scheme in capitals", "HTTPS://gw.example.com", kGatewayFormatText, "", "", false},
      {"another scheme", "ftp://gw.example.com", kGatewayFormatText, "", "", false},
      {"no scheme", "gw.example.com", kGatewayFormatText, "", "", false},
      {"plain http to another machine", "http://gw.example.com", kPlainHttpRefusedText, "", "", false},
      // Addresses every later request would fail on: refused as no address.
      {"https with an empty host", "https:///x", kGatewayFormatText, "", "", false},
      {"plain http with an empty host", "http:///x", kGatewayFormatText, "", "", false},
      {"a space in the host", "https://gw example.com", kGatewayFormatText, "", "", false},
      {"an ideographic space in the host", "https://gw\u3000example.com", kGatewayFormatText, "", "", false},
      {"a tab in the path", "https://gw.example.com/a\tb", kGatewayFormatText, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake, the folder and the cache all start again for each row. The checks below ask
    // whether any request was sent and whether any file exists, so leftovers from an accepted row
    // would spoil the next one.
    service.reset();
    // An empty "loc" names no country, so detection settles on the global gateway without a health
    // probe. That is why the mainland prefix needs no route here.
    service.route("GET", "/global/cdn-cgi/trace", {{.body = "loc=\n"}});
    fs::remove_all(tmp.path() / ".kestrelmound");
    cache->clear();
    const Account acc = account();
    auto answer = acc.set_service_gateway(c.url);
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text, *c.error);
      EXPECT_EQ(file(), "<none>") << "nothing saved";
      // A refused row has no answer to read, and its empty mode and address columns are
      // placeholders that must not be compared.
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text;
    const PersistedAuthState saved = acc.sessions().load();
    EXPECT_EQ(saved.gateway_mode, c.mode);
    EXPECT_EQ(saved.api_base_url, c.saved_url);
    // Checks both directions: automatic mode must have probed, and a pinned address must not have
    // sent anything.
    EXPECT_EQ(!service.requests().empty(), c.probes);
    if (c.probes) {
      // The fresh detection: the trace named no country.
      EXPECT_EQ(answer->gateway_region_label, kLabelNoCountry);
      EXPECT_EQ(saved.last_resolved_gateway, service.url("/global"));
    } else {
      EXPECT_EQ(answer->gateway_region_label, kLabelManualGateway);
      EXPECT_EQ(answer->api_base_url, c.saved_url);
    }
  }
}

// The environment override decides the address whatever the mode is, so probing would be of no
// use. The choice of "auto" must still be saved for the day the override is gone.
TEST_F(StatusTest, AutoUnderAnOverrideSavesButProbesNothing) {
  // Stamped with the current time, so the cache being empty afterwards cannot be put down to the
  // entry's age.
  cache->put({"https://stale", "x", std::nullopt, std::chrono::steady_clock::now()});
  const Account acc = account({{kApiBaseUrlVar, "https://env.example.com"}});
  // Starting from a pinned address makes the saved "auto" a real change rather than a default.
  ASSERT_TRUE(acc.sessions().update([](PersistedAuthState& s) {
    s.gateway_mode = "manual";
    s.api_base_url = "https://m";
  }));
  auto answer = acc.set_service_gateway("auto");
  ASSERT_TRUE(answer);
  EXPECT_EQ(acc.sessions().load().gateway_mode, "auto");
  EXPECT_FALSE(cache->get()) << "emptied";
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(answer->gateway_region_label, kLabelEnvironmentGateway);
}

// "auto" probes without holding the session lock: a sign-out on the
// window's thread meanwhile neither waits for the probes nor is undone by
// the probe's save.
TEST_F(StatusTest, SignOutDuringTheProbesIsKept) {
  // The trace is answered only after the sign-out has finished: a sign-out
  // that waited for the probes would never finish.
  service.route("GET", "/global/cdn-cgi/trace", {{.body = "loc=DE\n", .hold = "trace"}});
  const Account acc = account();
  ASSERT_TRUE(acc.sessions().replace_session([](PersistedAuthState& s) { s.access_token = "acc"; }));

  // Holds a failure until the thread assigns the answer, so a setter that never ran cannot pass
  // for a success.
  Result<AccountStatus> probed = fail("not run");
  // Atomic because this thread reads it while the setter's thread may be writing it.
  std::atomic<bool> setter_done{false};
  std::thread setter([&] {
    probed = acc.set_service_gateway("auto");
    setter_done = true;
  });
  // Once the fake has seen the trace request, the setter is known to be inside its probe. Signing
  // out earlier could finish before the probe began and would prove nothing.
  ASSERT_TRUE(km::test::wait_until([&] { return !service.requests().empty(); }));
  auto out = acc.logout();
  // Must be read before the release: afterwards the setter may finish at any moment and the flag
  // would no longer say who waited for whom.
  const bool probe_still_running = !setter_done;
  service.release("trace");
  // The join comes before `probed` is read, since the other thread writes it without a lock.
  setter.join();

  // Checked after the join because a failed ASSERT leaves the test at once, and destroying a
  // thread that is still joinable ends the whole program.
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(probe_still_running) << "the sign-out did not wait for the probes";
  ASSERT_TRUE(probed) << probed.error().text;
  // Both changes must be in the record: the session gone, and the mode and country from the probe
  // present. Saving a copy of the record loaded before the probe would bring "acc" back.
  const PersistedAuthState saved = acc.sessions().load();
  EXPECT_FALSE(saved.has_session());
  EXPECT_EQ(saved.gateway_mode, "auto");
  EXPECT_EQ(saved.last_detected_country, "DE");
  // The setter's own answer must also reflect the sign-out, not the state in which the call began.
  EXPECT_FALSE(probed->logged_in);
}

// Concurrent load-change-save sequences lose nothing.
TEST_F(StatusTest, ConcurrentChangesAreAllKept) {
  // One account is shared by all four threads, so they contend for the same session lock.
  const Account acc = account();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each update appends to the value it loaded. If two threads loaded the same text, one "x"
      // would be lost, so four threads with ten updates each must end at exactly 40. A failed
      // update is ignored here and shows up as a shorter string too.
      for (int i = 0; i < 10; ++i) {
        (void)acc.sessions().update([](PersistedAuthState& s) { s.pending_otp_gateway += "x"; });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(acc.sessions().load().pending_otp_gateway, std::string(40, 'x'));
}

// Checks what a request to the service is given: the base address, the token and the device hash.
TEST_F(StatusTest, UploadContext) {
  const Account acc = account();
  ASSERT_TRUE(acc.sessions().update([](PersistedAuthState& s) {
    s.gateway_mode = "manual";
    s.api_base_url = "https://m.example.com";
    // A token of white space counts as no token, so the context holds none instead of a blank one.
    s.access_token = "  ";
  }));
  const ServiceRequestContext blank = acc.service_request_context(false);
  EXPECT_EQ(blank.base_url, "https://m.example.com");
  EXPECT_FALSE(blank.access_token);
  EXPECT_EQ(blank.device_fingerprint_hash, device_identity(acc.device()));

  ASSERT_TRUE(acc.sessions().update([](PersistedAuthState& s) { s.access_token = "tok"; }));
  // Passing true selects the mainland gateway even though the record still pins a manual address.
  // The token is taken from the record as before.
  const ServiceRequestContext forced = acc.service_request_context(true);
  EXPECT_EQ(forced.base_url, service.url("/cn"));
  EXPECT_EQ(forced.access_token, "tok");
}

// The program's router, its neighbours as built, a new empty home folder.
TEST(AccountCommands, AnswerThroughTheRouterUnderAnEmptyHome) {
  km::test::TempDir home;
  km::test::ScopedEnv env;
  // The home folder has to be redirected before the state is built, so that the commands work in
  // the temporary folder and not in the real user's.
  env.home(home.path());
  // Removes the override for the test. A value set on the developer's machine would otherwise turn
  // the expected "auto" into a manual gateway.
  env.set(kApiBaseUrlVar, std::nullopt);

  km::test::AppHarness h;
  h.build_state();
  lib::RouterConfig config;
  // Built from the harness's state, so build_state has to come first.
  config.neighbours = lib::built_neighbours(h.state);
  h.route(std::move(config));

  auto status = h.call("get_auth_status");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ((*status)["logged_in"], false);
  EXPECT_EQ((*status)["platform"], "linux");
  EXPECT_EQ((*status)["gateway_mode"], "auto");
  // With nothing pinned, cached or recorded, the status falls back to the global address built
  // into the program.
  EXPECT_EQ((*status)["api_base_url"], std::string(build::kGlobalGatewayUrl));
  EXPECT_EQ((*status)["gateway_region_label"], kLabelAutoUnknown);
  EXPECT_TRUE((*status)["account"].is_null());
  EXPECT_TRUE(fs::is_directory(home.path() / ".kestrelmound"));
  EXPECT_FALSE(fs::exists(home.path() / ".kestrelmound" / kSessionFileName)) << "a status writes nothing";

  // A refusal reaches the page as the setter's text behind "error: ", while a missing key is
  // reported by name before any address is judged.
  EXPECT_EQ(h.answer("auth_set_api_base_url", R"({"url": "ftp://x"})"), std::string("error: ") + kGatewayFormatText);
  EXPECT_NE(h.answer("auth_set_api_base_url", "{}").find("missing required key url"), std::string::npos);
  // A pinned address sends no probe, so this step needs no network even though the real gateways
  // are configured here.
  auto pinned = h.call("auth_set_api_base_url", R"({"url": "https://gw.example.com/"})");
  ASSERT_TRUE(pinned) << pinned.error().text;
  EXPECT_EQ((*pinned)["api_base_url"], "https://gw.example.com");
  EXPECT_EQ((*pinned)["gateway_region_label"], kLabelManualGateway);
  auto logged_out = h.call("auth_logout");
  ASSERT_TRUE(logged_out) << logged_out.error().text;
  EXPECT_EQ((*logged_out)["gateway_mode"], "manual") << "the gateway choice survives a sign-out";
}

// The same commands as a page sends them to the real program, restarted.
TEST(AccountCommands, BrowserHostRound) { km::test::run_serve_script("tests/account/scripts/account_round.py"); }

}  // namespace
}  // namespace km::account
