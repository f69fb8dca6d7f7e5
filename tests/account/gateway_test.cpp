// The gateway choice: the address rules, the trace parser, the detection
// table against the fake service (the proxy-then-direct fallback included),
// the order of resolution with the 30-minute cache, and the updater's list.
#include "account/gateway.h"

#include <gtest/gtest.h>

#include "account_fixtures.h"
#include "test_support/fake_service.h"
#include "test_support/temp_dir.h"

namespace km::account {
namespace {

using km::test::FakeReply;
using km::test::FakeService;
using test::fixed_environment;
using test::ManualClock;

// Covers three rules that build on each other: tidying an address, judging it, and deciding
// whether a record's manual mode takes effect.
TEST(GatewayRules, AddressesModesAndTheLoopbackRule) {
  struct Norm {
    const char* in;
    const char* out;
  };
  for (const auto& c : {Norm{"  https://a.cn/x///  ", "https://a.cn/x"}, Norm{"/", ""}, Norm{"///", ""},
                        Norm{"https://a.cn/ ", "https://a.cn"}}) {
    EXPECT_EQ(normalise_gateway(c.in), c.out) << c.in;
  }

  struct Allowed {
    const char* url;
    bool allowed;
  };
  for (const auto& c : {Allowed{"https://gw.example.com/base", true}, Allowed{"HTTPS://gw.example.com", true},
                        Allowed{"http://127.0.0.1:8080", true}, Allowed{"http://127.9.8.7/x", true},
                        Allowed{"http://localhost", true}, Allowed{"http://LocalHost:1/", true},
                        Allowed{"http://[::1]:9000", true}, Allowed{"http://gw.example.com", false},
                        Allowed{"http://10.0.0.1", false}, Allowed{"http://127.0.0.1.example.com", false},
                        Allowed{"http://127.0.0.1@evil.example.com", false},
                        Allowed{"http://localhost\\@evil.example.com", false},
                        Allowed{"http://127.0.0.1:80x", false}, Allowed{"ftp://127.0.0.1", false},
                        Allowed{"http://127.0.0.099", false}, Allowed{"http://127.0.0.010", false},
                        Allowed{"http://0127.0.0.1", false}, Allowed{"http://127.000.0.1", false},
                        Allowed{"http://127.0.0.0:1", true}, Allowed{"http://127.1", false},
                        Allowed{"gw.example.com", false}, Allowed{"https://", false}}) {
    EXPECT_EQ(gateway_url_allowed(c.url), c.allowed) << c.url;
  }

  struct Mode {
    const char* mode;
    const char* url;
    const char* effective;
  };
  // The mode is trimmed and compared without regard to case, but "manual" takes effect just with
  // an address that passes the rules above. A blank or refused address, or an unknown word such as
  // "pinned", falls back to "auto" instead of failing.
  for (const auto& c : {Mode{"manual", "https://a", "manual"}, Mode{" Manual ", "https://a", "manual"},
                        Mode{" Manual ", "   ", "auto"}, Mode{"", "https://a", "auto"},
                        Mode{"pinned", "https://a", "auto"}, Mode{"manual", "http://gw.example.com", "auto"}}) {
    PersistedAuthState s;
    s.gateway_mode = c.mode;
    s.api_base_url = c.url;
    EXPECT_EQ(effective_gateway_mode(s), c.effective) << c.mode << " " << c.url;
  }
}

// The parser takes the first usable "loc" line and skips the unusable ones before it.
TEST(GatewayRules, TraceCountry) {
  struct Case {
    const char* body;
    std::optional<std::string> country;
  };
  // In the first row "xx" is passed over and "de" is upper-cased to "DE". In the fourth, the empty
  // value and the single letter are skipped and "CHN" is taken, so a code may be longer than two
  // letters. The key must match whole: "location=DE" gives nothing.
  const Case cases[] = {
      {"fl=1\nloc=xx\nloc=de\n", "DE"},
      {"loc=T1\n", std::nullopt},
      {"ip=1.2.3.4\r\nloc=  cn  \r\nts=1\r\n", "CN"},
      {"loc=\nloc=X\nloc=CHN\n", "CHN"},
      {"location=DE\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_trace_country(c.body), c.country) << c.body;
}

// Global and mainland gateways are two prefixes on one fake.
struct Detection : ::testing::Test {
  FakeService service;
  // Copies of the function it hands out share one time point, so advancing it also moves the time
  // for a Gateways object built earlier.
  ManualClock clock;
  std::shared_ptr<GatewayCache> cache = std::make_shared<GatewayCache>();

  GatewayConfig config(std::map<std::string, std::string> env = {}, std::map<std::string, std::string> proxy = {}) {
    GatewayConfig c;
    c.global_gateway = service.url("/global");
    // The trailing slash is deliberate input: the tests expect addresses under "/cn" and a health
    // request to "/cn/v1/health", which hold once the slash has been removed.
    c.mainland_gateway = service.url("/cn/");
    c.environment = fixed_environment(std::move(env));
    c.network.proxy_environment = std::move(proxy);
    c.cache = cache;
    c.clock = clock.function();
    return c;
  }
  // These two helpers fix the paths that the probes must ask for: the trace on the global gateway
  // and the health check on the mainland one.
  void trace(std::vector<FakeReply> r) { service.route("GET", "/global/cdn-cgi/trace", r); }
  void health(std::vector<FakeReply> r) { service.route("GET", "/cn/v1/health", r); }
};

// Compares the exact list of requests as well as the result, so a needless or repeated probe fails
// a row even when the chosen gateway is right.
TEST_F(Detection, LabelTable) {
  struct Case {
    const char* name;
    FakeReply trace;
    FakeReply health;
    const char* gateway;  // "global" or "cn"
    std::optional<std::string> country;
    std::string label;
    std::vector<std::string> requests;
  };
  const std::string T = "GET /global/cdn-cgi/trace", H = "GET /cn/v1/health";
  // A healthy mainland gateway is not enough: the JP row stays global without asking it. With the
  // mainland down, the gateway turns global while the country remains CN. A trace that fails while
  // the health check answers is taken as CN, and that settles the first round, so nothing is
  // repeated.
  const Case cases[] = {
      {"mainland IP, mainland healthy", {.body = "loc=CN\n"}, {.status = 200}, "cn", "CN", kLabelMainland, {T, H}},
      {"mainland IP, mainland down", {.body = "loc=cn\n"}, {.status = 503}, "global", "CN", kLabelMainlandDown, {T, H}},
      {"another country: no health probe", {.body = "loc=JP\n"}, {.status = 200}, "global", "JP",
       "海外/港澳台 IP (JP) → Cloudflare 边缘节点", {T}},
      {"no loc line", {.body = "loc=XX\n"}, {.status = 200}, "global", std::nullopt, kLabelNoCountry, {T}},
      // Unanswered trace through the (absent) proxy, healthy mainland: CN.
      {"trace refused, mainland healthy", {.status = 500}, {.status = 204}, "cn", "CN", kLabelMainland, {T, H}},
      // Nothing answers: the direct round repeats both probes.
      {"nothing answers", {.drop = true}, {.drop = true}, "global", std::nullopt, kLabelNoCountry, {T, H, T, H}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    trace({c.trace});
    health({c.health});
    // The cache is shared by the rows, yet every row expects its own requests: detect() probes
    // afresh and does not answer from the cache.
    const GatewayDetection d = Gateways(config()).detect();
    EXPECT_EQ(d.gateway, service.url(std::string("/") + c.gateway));
    EXPECT_EQ(d.country, c.country);
    EXPECT_EQ(d.region_label, c.label);
    EXPECT_EQ(service.request_lines(), c.requests);
  }
}

// A proxy that refuses connections: the trace and the health probe fail
// through it, and the direct client takes over. The gateways are reached
// under a name, as remote ones are: this machine is never proxied.
TEST_F(Detection, ProxyThenDirect) {
  const std::map<std::string, std::string> dead_proxy = {{"http_proxy", "http://127.0.0.1:9"}};
  // Starts from the usual configuration and replaces both addresses with named ones. The resolver
  // entry leads that name to the fake, so no outside name lookup is needed.
  auto named = [&] {
    GatewayConfig c = config({}, dead_proxy);
    c.global_gateway = service.named_url("/global");
    c.mainland_gateway = service.named_url("/cn");
    c.network.resolve = service.name_pin();
    return c;
  };
  struct Case {
    const char* name;
    FakeReply trace;
    FakeReply health;
    const char* gateway;
    std::optional<std::string> country;
  };
  // The second row shows that the fallback keeps the rule of the first round: no country from the
  // trace, but a healthy mainland gateway, gives CN.
  for (const auto& c : {Case{"country from the direct trace", {.body = "loc=DE\n"}, {.status = 200}, "global", "DE"},
                        Case{"direct trace unanswered, direct health ok", {.status = 404}, {.status = 200}, "cn",
                             "CN"}}) {
    SCOPED_TRACE(c.name);
    service.reset();
    trace({c.trace});
    health({c.health});
    const GatewayDetection d = Gateways(named()).detect();
    EXPECT_EQ(d.gateway, service.named_url(std::string("/") + c.gateway));
    EXPECT_EQ(d.country, c.country);
    // Only the direct round reached the service, under the gateway's name.
    const auto requests = service.requests();
    // Stops here when nothing arrived, since calling front() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().method + " " + requests.front().target, "GET /global/cdn-cgi/trace");
    EXPECT_EQ(requests.front().header("Host"), "service.test:" + std::to_string(service.port()));
  }
}

// Goes down the order of resolution one step at a time, from the override to a fresh probe, and
// counts requests to prove which steps touch the network.
TEST_F(Detection, ResolutionOrderAndTheCache) {
  trace({{.body = "loc=DE\n"}});
  PersistedAuthState s;

  // The override wins in every mode, without probing or recording.
  {
    Gateways g(config({{kApiBaseUrlVar, "https://override.example.com///"}}));
    for (const char* mode : {"auto", "manual"}) {
      s.gateway_mode = mode;
      s.api_base_url = "https://manual.example.com";
      // The override wins over the manual address and also over the second argument, which on its
      // own selects the mainland gateway, as the next block shows.
      EXPECT_EQ(g.detect_gateway_region(s, true), "https://override.example.com");
    }
    EXPECT_TRUE(g.gateway_is_pinned(s));
    // Had the override been recorded as a detection, it would outlive the variable and pass for a
    // probed result.
    EXPECT_FALSE(s.last_detected_country);
  }
  // An override of only "/" pins but names nothing: resolution goes on.
  {
    Gateways g(config({{kApiBaseUrlVar, "/"}}));
    PersistedAuthState auto_state;
    EXPECT_TRUE(g.gateway_is_pinned(auto_state));
    // Tidying "/" leaves an empty address, so the second argument decides and the mainland gateway
    // is returned, still without a probe.
    EXPECT_EQ(g.detect_gateway_region(auto_state, true), service.url("/cn"));
  }
  // A plain-http override to another machine is ignored.
  {
    // Both variables go through the same address rule. With the overrides refused, the record is
    // not pinned and the mainland address comes from the configuration.
    Gateways g(config({{kApiBaseUrlVar, "http://gw.example.com"}, {kCnApiBaseUrlVar, "http://cn.example.com"}}));
    PersistedAuthState auto_state;
    EXPECT_FALSE(g.gateway_is_pinned(auto_state));
    EXPECT_EQ(g.mainland_gateway(), service.url("/cn"));
  }
  // Covers the three blocks above together.
  EXPECT_TRUE(service.requests().empty());

  // Manual, then automatic with the cache: 1,799 s reuse it, 1,800 s probe.
  Gateways g(config());
  s.gateway_mode = "manual";
  s.api_base_url = "https://manual.example.com/";
  EXPECT_EQ(g.detect_gateway_region(s, false), "https://manual.example.com");
  EXPECT_TRUE(service.requests().empty());

  s.gateway_mode = "auto";
  // The first automatic resolution probes once: the trace says DE, so no health check follows. The
  // result goes into the cache and into the record passed in.
  EXPECT_EQ(g.detect_gateway_region(s, false), service.url("/global"));
  EXPECT_EQ(s.last_detected_country, "DE");
  EXPECT_EQ(s.last_resolved_gateway, service.url("/global"));
  EXPECT_EQ(service.requests().size(), 1u);

  clock.advance(std::chrono::seconds(1799));
  // An empty record, so the country found in it below can have come just from the cache.
  PersistedAuthState other;
  EXPECT_EQ(g.detect_gateway_region(other, false), service.url("/global"));
  EXPECT_EQ(other.last_detected_country, "DE") << "a cached detection is copied into the record";
  EXPECT_EQ(service.requests().size(), 1u);

  // The detection is now exactly 1,800 seconds old. A detection is reused while its age is below
  // the limit, not when it equals it, so this call sends the second trace.
  clock.advance(std::chrono::seconds(1));
  (void)g.detect_gateway_region(other, false);
  EXPECT_EQ(service.requests().size(), 2u);
  ASSERT_TRUE(g.current_gateway_detection());
  g.clear_gateway_detection();
  EXPECT_FALSE(g.current_gateway_detection());
}

// Checks the order in which the updater should try the gateways, and whether it should prefer the
// mainland one.
TEST_F(Detection, UpdateCandidates) {
  km::test::TempDir tmp;
  SessionStore sessions(tmp.path(), std::make_shared<test::ScriptedStore>());
  Gateways g(config());

  // Passing true yields the mainland gateway alone and needs no detection, which is why no route
  // has been set up yet.
  const GatewayCandidates forced = g.update_gateway_candidates(sessions, true);
  EXPECT_EQ(forced.gateways, std::vector<std::string>{service.url("/cn")});
  EXPECT_TRUE(forced.prefer_mainland);
  EXPECT_TRUE(service.requests().empty());

  trace({{.body = "loc=CN\n"}});
  health({{.status = 200}});
  // The detected gateway comes first and the other one stays in the list as a fallback.
  const GatewayCandidates detected = g.update_gateway_candidates(sessions, false);
  EXPECT_EQ(detected.gateways, (std::vector<std::string>{service.url("/cn"), service.url("/global")}));
  EXPECT_TRUE(detected.prefer_mainland);

  ASSERT_TRUE(sessions.update([&](PersistedAuthState& s) {
    s.gateway_mode = "manual";
    s.api_base_url = "https://mine.example.com";
  }));
  // The pinned address goes in front and both built-in gateways remain behind it. The mainland
  // preference is off, although the mainland gateway was detected a moment ago and still stands
  // before the global one.
  const GatewayCandidates manual = g.update_gateway_candidates(sessions, false);
  EXPECT_EQ(manual.gateways,
            (std::vector<std::string>{"https://mine.example.com", service.url("/cn"), service.url("/global")}));
  EXPECT_FALSE(manual.prefer_mainland);
}

}  // namespace
}  // namespace km::account
