// The code sign-in, the account sync with its refresh, the hosted gateway
// token and sign-out against the scripted fake service: which gateways are
// asked in which order, what each reply leads to, what is saved, and that a
// sign-out is never undone by a reply that arrives after it.
#include "account/signin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "account_fixtures.h"
#include "km_version.h"
#include "test_support/fake_service.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "util/crypto.h"
#include "util/files.h"

namespace km::account {
namespace {

namespace fs = std::filesystem;
using km::test::FakeReply;
using km::test::FakeService;
using test::fixed_environment;
using test::ScriptedStore;

// A token shaped like the service's: header, Base64url payload, signature.
std::string jwt(const std::string& payload_json) {
  std::string p = crypto::base64_encode(payload_json);
  while (p.ends_with('=')) p.pop_back();
  for (char& c : p) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "eyJhbGciOiJIUzI1NiJ9." + p + ".c2ln";
}

std::string reply_json(const std::string& access, const std::string& refresh, const std::string& email = "a@b.cn") {
  return Json{{"ok", true}, {"session", {{"access_token", access}, {"refresh_token", refresh}}},
              {"account", {{"email", email}}}}
      .dump();
}

constexpr std::int64_t kNow = 1'800'000'000;

struct SignInTest : ::testing::Test {
  FakeService service;
  km::test::TempDir tmp;
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::shared_ptr<GatewayCache> cache = std::make_shared<GatewayCache>();
  ServiceClient client{ServiceNetwork{.proxy_environment = std::map<std::string, std::string>{}},
                       std::chrono::milliseconds(1)};
  // A closed port on this machine: every request there fails in transport.
  const std::string dead = "http://127.0.0.1:1";

  // A sign-in whose automatic choice is `effective` (a fresh cached
  // detection), global `global`, mainland `mainland`.
  std::shared_ptr<const SignIn> signin(const std::string& effective, const std::string& global,
                                       const std::string& mainland, std::map<std::string, std::string> env = {}) {
    cache->put({effective, kLabelNoCountry, std::nullopt, std::chrono::steady_clock::now()});
    GatewayConfig g;
    g.global_gateway = global;
    g.mainland_gateway = mainland;
    g.environment = fixed_environment(std::move(env));
    g.network.proxy_environment = std::map<std::string, std::string>{};
    g.cache = cache;
    auto acc = std::make_shared<const Account>(AccountConfig{
        .folder = tmp.path() / ".kestrelmound",
        .credentials = store,
        .gateways = std::move(g),
        .device = {.hash_prefix = "km-device-v1:",
                   .machine_id_files = {},
                   .host_name = [] { return std::optional<std::string>("desk-1"); }}});
    return std::make_shared<const SignIn>(acc, client, [] { return kNow; });
  }
  std::shared_ptr<const SignIn> signin() { return signin(service.url("/cur"), service.url("/g"), service.url("/cn")); }

  // The requests the fake read, "POST /path", a repeated one (the client's
  // own retries) listed once.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& l : service.request_lines()) {
      if (out.empty() || out.back() != l) out.push_back(l);
    }
    return out;
  }
  void store_session(const SignIn& s, std::string access, std::string refresh, std::string token_gateway = "") {
    ASSERT_TRUE(s.account().sessions().replace_session([&](PersistedAuthState& st) {
      st.access_token = access;
      st.refresh_token = refresh;
      st.token_gateway = token_gateway;
    }));
  }
  PersistedAuthState saved(const SignIn& s) { return s.account().sessions().load(); }
};

// A user asks for a code, receives it, enters it and is signed in: the code
// goes to the gateway that mailed it, the verification body is exact, the
// tokens go to the store and never into the file.
TEST_F(SignInTest, CodeRoundTrip) {
  const std::string access = jwt(R"({"exp":1900000000,"sub":"u1"})");
  service.route_json("POST", "/cur/v1/auth/send-otp", 200, {{"ok", true}, {"message", "验证码已发送"}});
  service.route("POST", "/cur/v1/auth/verify-otp", {{.body = reply_json(access, "refresh-1")}});
  auto s = signin();

  auto sent = s->send_login_code("  Li.Lei@Example.cn \u3000", std::nullopt);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ((*sent)["message"], "验证码已发送");
  EXPECT_EQ(saved(*s).pending_otp_gateway, service.url("/cur"));

  // The automatic choice moves on before the code is entered: the code
  // still goes to the gateway that sent it.
  cache->put({service.url("/g"), kLabelNoCountry, std::nullopt, std::chrono::steady_clock::now()});
  auto status = s->verify_login_code(" Li.Lei@Example.cn", " 123456 ", std::nullopt);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_TRUE(status->logged_in);
  EXPECT_EQ(status->email, "a@b.cn");

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"email":"Li.Lei@Example.cn"})");
  EXPECT_EQ(requests[1].target, "/cur/v1/auth/verify-otp");
  EXPECT_EQ(requests[1].body, std::string(R"({"app_version":")") + std::string(kVersion) +
                                  R"(","device_fingerprint_hash":")" + device_identity(s->account().device()) +
                                  R"(","device_name":"desk-1","email":"Li.Lei@Example.cn","platform":"linux","token":"123456"})");
  EXPECT_FALSE(requests[1].header("Authorization"));

  const PersistedAuthState st = saved(*s);
  EXPECT_EQ(st.pending_otp_gateway, "");
  EXPECT_EQ(st.token_gateway, service.url("/cur"));
  EXPECT_EQ(st.last_resolved_gateway, service.url("/cur"));
  EXPECT_EQ(store->entry(kAccessTokenEntry), access);
  EXPECT_EQ(store->entry(kRefreshTokenEntry), "refresh-1");
  const std::string file = files::read_all(s->account().sessions().file_path()).value_or("");
  EXPECT_EQ(file.find(access), std::string::npos);
  EXPECT_EQ(file.find("refresh-1"), std::string::npos);
  EXPECT_NE(file.find("a@b.cn"), std::string::npos) << "the cached account is kept";
}

// The gateways each command tries, in order, and where it stops.
TEST_F(SignInTest, CandidateOrderAndFallback) {
  const std::string ok = service.url("/ok"), ok2 = service.url("/ok2"), no = service.url("/no");
  const std::string drop = service.url("/drop");  // answers nothing: a transport failure the fake logs
  struct Case {
    const char* name;
    bool verify;
    std::string effective, global, mainland, pending;
    std::optional<std::string> api_base_url;
    std::map<std::string, std::string> env;
    std::vector<std::string> tried;  // the gateways the fake saw, in order
    std::string accepted;            // empty: the command failed
  };
  const Case cases[] = {
      {"effective answers", false, ok, ok2, ok2, "", std::nullopt, {}, {ok}, ok},
      {"effective unreachable, then global", false, drop, ok, ok2, "", std::nullopt, {}, {drop, ok}, ok},
      {"global unreachable, then mainland", false, dead, drop, ok2, "", std::nullopt, {}, {drop, ok2}, ok2},
      {"a gateway listed twice is tried once", false, drop, drop + "/", ok, "", std::nullopt, {}, {drop, ok}, ok},
      {"a refusal ends the list", false, no, ok, ok2, "", std::nullopt, {}, {no}, ""},
      {"all unreachable", false, drop, dead, dead, "", std::nullopt, {}, {drop}, ""},
      {"a typed gateway is the only one", false, drop, ok, ok2, "", drop + "//", {}, {drop}, ""},
      {"the override is the only one", false, ok, ok2, ok2, "", ok2, {{kApiBaseUrlVar, drop}}, {drop}, ""},
      {"auto typed is the automatic choice", false, ok, ok2, ok2, "", "AUTO ", {}, {ok}, ok},
      {"verify: the code's gateway first", true, ok, ok2, ok2, ok2, std::nullopt, {}, {ok2}, ok2},
      {"verify: code's gateway unreachable", true, ok, ok2, ok2, drop, std::nullopt, {}, {drop, ok}, ok},
      {"verify: pinned ignores the code's gateway", true, ok, ok2, ok2, ok2, ok, {}, {ok}, ok},
      {"verify: a refusal ends the list", true, no, ok, ok2, "", std::nullopt, {}, {no}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    for (const char* path : {"/v1/auth/send-otp", "/v1/auth/verify-otp"}) {
      service.route("POST", std::string("/ok") + path, {{.body = reply_json("a", "r")}});
      service.route("POST", std::string("/ok2") + path, {{.body = reply_json("a", "r")}});
      service.route_json("POST", std::string("/no") + path, 403, {{"ok", false}, {"message", "拒绝"}});
      service.route("POST", std::string("/drop") + path, {{.drop = true}});
    }
    fs::remove_all(tmp.path() / ".kestrelmound");
    auto s = signin(c.effective, c.global, c.mainland, c.env);
    ASSERT_TRUE(s->account().sessions().update([&](PersistedAuthState& st) { st.pending_otp_gateway = c.pending; }));

    std::string error;
    if (c.verify) {
      auto r = s->verify_login_code("a@b.cn", "1", c.api_base_url);
      if (!r) error = r.error().text;
    } else {
      auto r = s->send_login_code("a@b.cn", c.api_base_url);
      if (!r) error = r.error().text;
    }
    std::vector<std::string> tried;
    for (const auto& l : lines()) {
      const std::string path = l.substr(5);  // after "POST "
      tried.push_back(service.base_url() + path.substr(0, path.find("/v1/")));
    }
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(error.empty(), !c.accepted.empty()) << error;
    const PersistedAuthState st = saved(*s);
    if (!c.accepted.empty()) {
      EXPECT_EQ(st.last_resolved_gateway, c.accepted);
      EXPECT_EQ(c.verify ? st.token_gateway : st.pending_otp_gateway, c.accepted);
    }
    if (c.name == std::string("a refusal ends the list")) {
      EXPECT_EQ(error, "拒绝");
    }
    if (c.name == std::string("all unreachable")) {
      EXPECT_NE(error.find("无法连接授权服务器（" + dead), std::string::npos) << error;
    }
    if (c.name == std::string("a typed gateway is the only one")) {
      EXPECT_EQ(st.gateway_mode, "manual") << "kept though the request failed";
      EXPECT_EQ(st.api_base_url, drop);
    }
  }
}

// How a code request's reply is judged, and the text of a refusal.
TEST_F(SignInTest, CodeRequestReplies) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"200 without ok", {.status = 200, .body = R"({"message":"sent"})"}, std::nullopt},
      {"200 that is no object", {.status = 200, .body = "[1]"}, std::nullopt},
      {"200 with ok false", {.status = 200, .body = R"({"ok":false,"message":"太频繁"})"}, "太频繁"},
      {"500 with ok true", {.status = 500, .body = R"({"ok":true})"}, "发送验证码失败"},
      {"a number as message", {.status = 400, .body = R"({"message":7})"}, "发送验证码失败"},
      {"an empty message", {.status = 400, .body = R"({"message":""})"}, ""},
      {"502 not JSON", {.status = 502, .body = "<html>bad gateway</html>"}, "服务端返回非 JSON 响应"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    service.route("POST", "/cur/v1/auth/send-otp", {c.reply});
    service.route("POST", "/g/v1/auth/send-otp", {{.body = "{}"}});
    auto r = signin()->send_login_code("a@b.cn", std::nullopt);
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *c.failure);
      EXPECT_EQ(lines().size(), 1u) << "no later gateway after a refusal";
    } else {
      ASSERT_TRUE(r) << r.error().text;
    }
  }
}

// Verification outcomes: what is answered and what is saved.
TEST_F(SignInTest, VerificationOutcomes) {
  auto s = signin();
  store_session(*s, "old-access", "old-refresh");
  ASSERT_TRUE(s->account().sessions().update([](PersistedAuthState& st) { st.cached_account = OrderedJson{{"email", "x"}}; }));

  // A refusal saves nothing, not even the typed gateway.
  service.route("POST", "/cur/v1/auth/verify-otp", {{.status = 401, .body = R"({"ok":false})"}});
  auto refused = s->verify_login_code("a@b.cn", "000000", service.url("/cur/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "验证码校验失败");
  EXPECT_EQ(saved(*s).gateway_mode, "");

  // Accepted without a session and with a null account: the tokens stay,
  // the cached account goes, the typed gateway is kept.
  service.route("POST", "/cur/v1/auth/verify-otp", {{.body = R"({"ok":true,"account":null})"}});
  auto accepted = s->verify_login_code("a@b.cn", "123456", service.url("/cur/"));
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_TRUE(accepted->logged_in);
  const PersistedAuthState st = saved(*s);
  EXPECT_EQ(st.access_token, "old-access");
  EXPECT_FALSE(st.cached_account);
  EXPECT_EQ(st.gateway_mode, "manual");
  EXPECT_EQ(st.api_base_url, service.url("/cur"));

  // Plain http to another machine would carry the code and the tokens in
  // clear: refused before any request, nothing saved.
  const std::size_t before = service.requests().size();
  for (const char* url : {"http://gw.example.com", "gw.example.com", "https:///x", "https://gw example.com"}) {
    auto r = s->send_login_code("a@b.cn", std::string(url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string(url) == "http://gw.example.com" ? kPlainHttpRefusedText : kGatewayFormatText)
        << url;
    EXPECT_FALSE(s->verify_login_code("a@b.cn", "1", std::string(url)));
  }
  EXPECT_EQ(service.requests().size(), before);
  EXPECT_EQ(saved(*s).api_base_url, service.url("/cur"));
}

// The sync's request sequences: sync, refresh on 401, refresh at the
// issuing gateway; what each outcome answers and saves.
TEST_F(SignInTest, SyncSequences) {
  const std::string cur = service.url("/cur"), iss = service.url("/iss");
  struct Case {
    const char* name;
    std::string access, refresh, token_gateway;
    FakeReply sync, refresh_cur, refresh_iss;
    std::vector<std::string> requests;
    std::optional<std::string> failure;
    std::string saved_access, saved_token_gateway;
  };
  const FakeReply ok_fresh{.body = reply_json("new-access", "new-refresh")};
  const FakeReply ok_plain{.body = R"({"ok":true,"account":{"email":"s@b.cn"}})"};
  const FakeReply unauthorised{.status = 401, .body = R"({"ok":false,"message":"令牌失效"})"};
  const Case cases[] = {
      {"no session sends nothing", "", "", "", ok_plain, ok_plain, ok_plain, {}, std::nullopt, "", ""},
      {"sync accepted", "acc", "ref", "", ok_plain, ok_plain, ok_plain, {"POST /cur/v1/account/sync"}, std::nullopt,
       "acc", cur},
      {"only a refresh token", "", "ref", "", ok_plain, ok_fresh, ok_plain, {"POST /cur/v1/auth/refresh"},
       std::nullopt, "new-access", cur},
      {"sync 403 is no reason to refresh", "acc", "ref", iss, {.status = 403, .body = R"({"message":"封禁"})"},
       ok_fresh, ok_fresh, {"POST /cur/v1/account/sync"}, "封禁", "acc", iss},
      {"sync 500 without a message", "acc", "ref", iss, {.status = 500, .body = "{}"}, ok_fresh, ok_fresh,
       {"POST /cur/v1/account/sync"}, "同步账号状态失败", "acc", iss},
      {"sync 200 with ok false", "acc", "ref", iss, {.status = 200, .body = R"({"ok":false,"message":""})"},
       ok_fresh, ok_fresh, {"POST /cur/v1/account/sync"}, "", "acc", iss},
      {"401 without a refresh token", "acc", "", iss, unauthorised, ok_fresh, ok_fresh,
       {"POST /cur/v1/account/sync"}, kSessionInvalidText, "acc", iss},
      {"401, refreshed here", "acc", "ref", iss, unauthorised, ok_fresh, ok_fresh,
       {"POST /cur/v1/account/sync", "POST /cur/v1/auth/refresh"}, std::nullopt, "new-access", cur},
      {"401 twice, refreshed at the issuer", "acc", "ref", iss, unauthorised, unauthorised, ok_fresh,
       {"POST /cur/v1/account/sync", "POST /cur/v1/auth/refresh", "POST /iss/v1/auth/refresh"}, std::nullopt,
       "new-access", iss},
      {"401 twice, no issuer", "acc", "ref", "  ", unauthorised, unauthorised, ok_fresh,
       {"POST /cur/v1/account/sync", "POST /cur/v1/auth/refresh"}, "令牌失效", "acc", "  "},
      {"401 twice, issuer is this one", "acc", "ref", cur, unauthorised, unauthorised, ok_fresh,
       {"POST /cur/v1/account/sync", "POST /cur/v1/auth/refresh"}, "令牌失效", "acc", cur},
      {"refresh 500", "", "ref", iss, ok_plain, {.status = 500, .body = R"({"message":"维护"})"}, ok_fresh,
       {"POST /cur/v1/auth/refresh"}, "维护", "", iss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    service.route("POST", "/cur/v1/account/sync", {c.sync});
    service.route("POST", "/cur/v1/auth/refresh", {c.refresh_cur});
    service.route("POST", "/iss/v1/auth/refresh", {c.refresh_iss});
    fs::remove_all(tmp.path() / ".kestrelmound");
    store->entries.clear();
    auto s = signin();
    store_session(*s, c.access, c.refresh, c.token_gateway);

    auto r = s->sync_account();
    EXPECT_EQ(lines(), c.requests);
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *c.failure);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->logged_in, !c.saved_access.empty());
    }
    const PersistedAuthState st = saved(*s);
    EXPECT_EQ(st.access_token, c.saved_access);
    EXPECT_EQ(st.token_gateway, c.saved_token_gateway);
  }
  // The bodies: the four device members, the refresh token last; the
  // bearer only on the sync.
  service.reset();
  service.route("POST", "/cur/v1/account/sync", {unauthorised});
  service.route("POST", "/cur/v1/auth/refresh", {ok_fresh});
  auto s = signin();
  store_session(*s, "acc", "ref");
  ASSERT_TRUE(s->sync_account());
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string device = std::string(R"({"app_version":")") + std::string(kVersion) +
                             R"(","device_fingerprint_hash":")" + device_identity(s->account().device()) +
                             R"(","device_name":"desk-1","platform":"linux")";
  EXPECT_EQ(requests[0].body, device + "}");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer acc");
  EXPECT_EQ(requests[1].body, device + R"(,"refresh_token":"ref"})");
  EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST(TokenExpiry, ReadsTheSecondSegment) {
  const auto b64url = [](const std::string& s) {
    std::string p = crypto::base64_encode(s);
    for (char& c : p) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return p;
  };
  const auto unpadded = [&](const std::string& s) {
    std::string p = b64url(s);
    while (p.ends_with('=')) p.pop_back();
    return p;
  };
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::int64_t> exp;
  };
  const Case cases[] = {
      {"no dot", unpadded(R"({"exp":5})"), std::nullopt},
      {"one dot: the rest is the payload", "h." + unpadded(R"({"exp":5})"), 5},
      {"three segments", "h." + unpadded(R"({"exp":1800000000})") + ".sig", 1800000000},
      {"padded payload", "h." + b64url(R"({"exp":77})") + ".s", 77},
      {"URL-safe characters", "h." + unpadded(R"({"exp":1,"n":"??>>"})") + ".s", 1},
      {"negative", "h." + unpadded(R"({"exp":-3})") + ".s", -3},
      {"largest signed", "h." + unpadded(R"({"exp":9223372036854775807})") + ".s", INT64_MAX},
      {"beyond 64 signed bits", "h." + unpadded(R"({"exp":9223372036854775808})") + ".s", std::nullopt},
      {"decimal point", "h." + unpadded(R"({"exp":5.0})") + ".s", std::nullopt},
      {"exponent", "h." + unpadded(R"({"exp":5e3})") + ".s", std::nullopt},
      {"text", "h." + unpadded(R"({"exp":"5"})") + ".s", std::nullopt},
      {"no exp", "h." + unpadded(R"({"iat":5})") + ".s", std::nullopt},
      {"not JSON", "h." + unpadded("exp=5") + ".s", std::nullopt},
      {"not Base64", "h.!!!.s", std::nullopt},
      {"empty payload", "h..s", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_token_expiry(c.token), c.exp) << c.name;
}

// When the hosted token is renewed, which gateway it names, and what is
// sent and saved on the way.
TEST_F(SignInTest, HostedGatewayToken) {
  const std::string cur = service.url("/cur"), iss = service.url("/iss");
  const std::string fresh = jwt(R"({"exp":1900000000})");
  struct Case {
    const char* name;
    std::string access, refresh, token_gateway;
    bool cn_lock;
    std::optional<int> check_status;  // the check's status at the resolved gateway; none: not routed
    std::vector<std::string> requests;
    std::string base_url, token;  // empty base: failure text in `token`
    std::string saved_token_gateway;
  };
  const std::string in121 = jwt(R"({"exp":)" + std::to_string(kNow + 121) + "}");
  const std::string in120 = jwt(R"({"exp":)" + std::to_string(kNow + 120) + "}");
  const std::string past = jwt(R"({"exp":)" + std::to_string(kNow - 5) + "}");
  const std::string renew = "POST /cur/v1/account/sync";
  const Case cases[] = {
      {"no session", "", "", "", false, std::nullopt, {}, "", state::kHostedSignInRequiredText, ""},
      {"121 s left: no renewal", in121, "ref", cur, false, std::nullopt, {}, cur + "/v1/llm", in121, cur},
      {"120 s left: renewed", in120, "ref", cur, false, std::nullopt, {renew}, cur + "/v1/llm", fresh, cur},
      {"expired: renewed", past, "ref", cur, false, std::nullopt, {renew}, cur + "/v1/llm", fresh, cur},
      {"expired without refresh: used as it is", past, "", cur, false, std::nullopt, {}, cur + "/v1/llm", past, cur},
      {"unreadable expiry: used as it is", "opaque-token", "ref", cur, false, std::nullopt, {}, cur + "/v1/llm",
       "opaque-token", cur},
      {"only a refresh token: renewed", "", "ref", "", false, std::nullopt, {"POST /cur/v1/auth/refresh"},
       cur + "/v1/llm", fresh, cur},
      {"issuer differs, resolved takes it", in121, "", iss, false, 200, {renew}, cur + "/v1/llm", in121, cur},
      {"issuer differs, resolved refuses", in121, "", iss, false, 401, {renew}, iss + "/v1/llm", in121, iss},
      {"issuer differs, resolved in trouble", in121, "", iss, false, 503, {renew}, cur + "/v1/llm", in121, iss},
      {"compliance lock: mainland, no check", in121, "", iss, true, 200, {}, service.url("/cn") + "/v1/llm", in121,
       iss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    // A renewal's sync answers 401 on an old token, so the only-refresh
    // case shows the refresh; the check sees the case's status.
    service.route("POST", "/cur/v1/account/sync",
                  {{.status = c.check_status.value_or(200), .body = reply_json(fresh, "ref2")}});
    service.route("POST", "/cur/v1/auth/refresh", {{.body = reply_json(fresh, "ref2")}});
    fs::remove_all(tmp.path() / ".kestrelmound");
    store->entries.clear();
    auto s = signin();
    store_session(*s, c.access, c.refresh, c.token_gateway);

    auto r = s->hosted_gateway_token(c.cn_lock);
    EXPECT_EQ(lines(), c.requests);
    if (c.base_url.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.token);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->base_url, c.base_url);
    EXPECT_EQ(r->access_token, c.token);
    EXPECT_EQ(saved(*s).token_gateway, c.saved_token_gateway);
  }

  // A refused renewal with only a refresh token: the expired-session text.
  service.reset();
  service.route("POST", "/cur/v1/auth/refresh", {{.status = 401, .body = "{}"}});
  auto s = signin();
  store_session(*s, "", "ref", cur);
  auto r = s->hosted_gateway_token(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kSessionExpiredText);

  // A resolved gateway ending in slashes: no double slash before the path.
  auto slashed = signin(cur + "///", service.url("/g"), service.url("/cn"));
  store_session(*slashed, in121, "", cur);
  EXPECT_EQ(slashed->hosted_gateway_token(false)->base_url, cur + "/v1/llm");
}

// A sync or a hosted renewal started before a sign-out answers after it:
// the user stays signed out.
TEST_F(SignInTest, SignOutIsNotUndoneByALateReply) {
  const std::string past = jwt(R"({"exp":1})");
  struct Case {
    const char* name;
    bool hosted;
  };
  for (const Case c : {Case{"sync", false}, Case{"hosted renewal", true}}) {
    SCOPED_TRACE(c.name);
    service.reset();
    fs::remove_all(tmp.path() / ".kestrelmound");
    store->entries.clear();
    // The service answers with new tokens, only after the sign-out.
    service.route("POST", "/cur/v1/account/sync",
                  {{.body = reply_json(jwt(R"({"exp":1900000000})"), "late-refresh"), .hold = "sync"}});
    auto s = signin();
    store_session(*s, past, "ref", service.url("/cur"));

    std::atomic<bool> finished{false};
    std::string outcome;
    std::thread worker([&] {
      if (c.hosted) {
        auto r = s->hosted_gateway_token(false);
        outcome = r ? "token:" + r->access_token : r.error().text;
      } else {
        auto r = s->sync_account();
        outcome = r ? (r->logged_in ? "signed in" : "signed out") : r.error().text;
      }
      finished = true;
    });
    ASSERT_TRUE(km::test::wait_until([&] { return !service.requests().empty(); }));
    auto out = s->account().logout();
    const bool reply_still_pending = !finished;
    service.release("sync");
    worker.join();

    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(reply_still_pending);
    EXPECT_FALSE(saved(*s).has_session());
    EXPECT_TRUE(store->entries.empty());
    EXPECT_EQ(outcome, c.hosted ? std::string(state::kHostedSignInRequiredText) : "signed out");
  }
}

// A new sign-in lands while the gateway check of the old session waits: the
// new token goes to the gateway chosen for the new session, never to the one
// the old session's check picked.
TEST_F(SignInTest, ANewSessionDuringTheGatewayCheckGetsItsOwnGateway) {
  const std::string cur = service.url("/cur"), iss = service.url("/iss");
  const std::string old_token = jwt(R"({"exp":1900000000,"sub":"old"})");
  const std::string new_token = jwt(R"({"exp":1900000000,"sub":"new"})");
  // The resolved gateway refuses the old session: it would go to its issuer.
  service.route("POST", "/cur/v1/account/sync", {{.status = 401, .body = "{}", .hold = "check"}});
  auto s = signin();
  store_session(*s, old_token, "", iss);

  Result<state::HostedGatewayAccess> r = fail("not run");
  std::thread worker([&] { r = s->hosted_gateway_token(false); });
  ASSERT_TRUE(km::test::wait_until([&] { return !service.requests().empty(); }));
  store_session(*s, new_token, "", cur);
  service.release("check");
  worker.join();

  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->access_token, new_token);
  EXPECT_EQ(r->base_url, cur + "/v1/llm");
  EXPECT_EQ(lines(), std::vector<std::string>{"POST /cur/v1/account/sync"});
}

// Sign-out keeps the gateway choice and empties the credential store.
TEST_F(SignInTest, SignOutKeepsTheGatewayChoice) {
  auto s = signin();
  ASSERT_TRUE(s->account().sessions().replace_session([&](PersistedAuthState& st) {
    st.gateway_mode = "manual";
    st.api_base_url = "https://gw.example.com";
    st.last_detected_country = "DE";
    st.last_resolved_gateway = "https://r.example.com";
    st.pending_otp_gateway = "https://p.example.com";
    st.token_gateway = "https://t.example.com";
    st.access_token = "a";
    st.refresh_token = "r";
    st.cached_account = OrderedJson{{"email", "a@b.cn"}};
  }));
  auto out = s->account().logout();
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_FALSE(out->logged_in);
  const PersistedAuthState st = saved(*s);
  EXPECT_EQ(st.gateway_mode, "manual");
  EXPECT_EQ(st.api_base_url, "https://gw.example.com");
  EXPECT_EQ(st.last_detected_country, "DE");
  EXPECT_EQ(st.last_resolved_gateway, "https://r.example.com");
  EXPECT_EQ(st.pending_otp_gateway, "");
  EXPECT_EQ(st.token_gateway, "");
  EXPECT_FALSE(st.cached_account);
  EXPECT_TRUE(store->entries.empty());
  EXPECT_TRUE(service.requests().empty()) << "a sign-out is local";
}

}  // namespace
}  // namespace km::account
