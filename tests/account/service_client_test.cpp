// The service client against the fake service: what a request carries, how
// replies read under the convention, the retry and the direct fallback, the
// failure text without any reply, redirects never followed with a bearer
// token, and HTTPS with a test certificate.
#include "account/service_client.h"

#include <gtest/gtest.h>

#include "km_version.h"
#include "test_support/fake_service.h"

namespace km::account {
namespace {

using namespace std::chrono_literals;
using km::test::FakeReply;
using km::test::FakeService;

ServiceClient client_without_proxy() { return ServiceClient({.proxy_environment = std::map<std::string, std::string>{}}, 10ms); }

TEST(ServiceClient, RequestCarriesTheBodyTheUserAgentAndTheTokenOnlyWhenGiven) {
  FakeService service;
  service.route_json("POST", "/v1/account/sync", 200, {{"ok", true}});
  auto client = client_without_proxy();
  ASSERT_TRUE(client.post(service.base_url() + "//", "/v1/account/sync", "tok-1", Json{{"b", 1}, {"a", "x"}}));
  ASSERT_TRUE(client.post(service.base_url(), "/v1/account/sync", "", Json::object()));
  ASSERT_TRUE(client.post(service.base_url(), "/v1/account/sync", std::nullopt, Json::object()));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/account/sync");
  EXPECT_EQ(requests[0].body, R"({"a":"x","b":1})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Kestrelmound-Desktop/" + std::string(kVersion));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(requests[1].header("Authorization"));
  EXPECT_FALSE(requests[2].header("Authorization"));
}

TEST(ServiceClient, ReplyConvention) {
  FakeService service;
  struct Case {
    const char* name;
    FakeReply reply;
    std::uint16_t status;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"accepted object", {.body = R"({"ok": true, "message": "ignored"})"}, 200, std::nullopt},
      {"ok false, no message", {.body = R"({"ok": false})"}, 200, "回退文本"},
      {"ok false with an empty message", {.body = R"({"ok": false, "message": ""})"}, 200, ""},
      {"ok as a text does not refuse", {.body = R"({"ok": "false"})"}, 200, std::nullopt},
      {"an array is accepted", {.body = "[1, 2]"}, 200, std::nullopt},
      {"400 with a message", {.status = 400, .body = R"({"message": "验证码错误"})"}, 400, "验证码错误"},
      {"400 with a number as message", {.status = 401, .body = R"({"message": 5})"}, 401, "回退文本"},
      {"502 HTML", {.status = 502, .body = "<html>bad gateway</html>", .headers = std::map<std::string, std::string>{{"Content-Type", "text/html"}}},
       502, kNotJsonReplyText},
      {"200 not JSON", {.body = "plain"}, 200, kNotJsonReplyText},
  };
  auto client = client_without_proxy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.route("POST", "/v1/x", {c.reply});
    auto reply = client.post(service.base_url(), "/v1/x", std::nullopt, Json::object());
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(refusal_text(*reply, "回退文本"), c.refusal);
  }
}

TEST(ServiceClient, RetriesThenGoesDirect) {
  FakeService service;
  // One dropped connection: the second attempt on the same client answers.
  service.route("POST", "/v1/a", {{.drop = true}, {.body = R"({"ok": true})"}});
  auto plain = client_without_proxy();
  auto reply = plain.post(service.base_url(), "/v1/a", std::nullopt, Json::object());
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(service.requests().size(), 2u);

  // A proxy that refuses connections: both proxied attempts fail before the
  // service (reached under a name, as a remote one is), the direct
  // client's answer is delivered.
  service.reset();
  service.route_json("POST", "/v1/b", 200, {{"ok", true}, {"via", "direct"}});
  ServiceClient proxied({.proxy_environment = std::map<std::string, std::string>{{"http_proxy", "http://127.0.0.1:9"}},
                         .resolve = service.name_pin()},
                        10ms);
  reply = proxied.post(service.named_url(""), "/v1/b", "t", Json::object());
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->value["via"], "direct");
  EXPECT_EQ(service.requests().size(), 1u);
}

// A service on this machine is reached straight, whatever proxy the
// environment names: the token is never handed to the proxy in clear, and
// the proxy's own answer never passes for the service's.
TEST(ServiceClient, ALoopbackServiceIsNeverProxied) {
  FakeService service, proxy;
  service.route_json("POST", "/v1/account/sync", 200, {{"ok", true}, {"from", "service"}});
  const std::string proxy_address = proxy.base_url();
  ServiceClient client({.proxy_environment = std::map<std::string, std::string>{{"http_proxy", proxy_address},
                                                                                {"all_proxy", proxy_address}}},
                       10ms);
  const std::string localhost = "http://localhost:" + std::to_string(service.port());
  for (const std::string& base : {service.base_url(), localhost}) {
    auto reply = client.post(base, "/v1/account/sync", "secret-token", Json::object());
    ASSERT_TRUE(reply) << base << ": " << reply.error().text;
    EXPECT_EQ(reply->value["from"], "service") << base;
  }
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ServiceClient, NoReplyNamesTheUrlAndTheFirstError) {
  // Port 9 (discard) has no listener on the test machine: every attempt is
  // refused; the text is the first attempt's.
  auto client = client_without_proxy();
  auto reply = client.post("http://127.0.0.1:9/", "/v1/auth/send-otp", std::nullopt, Json::object());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text.starts_with("无法连接授权服务器（http://127.0.0.1:9/v1/auth/send-otp）：")) << reply.error().text;
  EXPECT_NE(reply.error().text.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(reply.error().text.find(" | Couldn't connect to server"), std::string::npos) << "the general cause follows";
}

TEST(ServiceClient, ARedirectIsAnswerNotFollowed) {
  FakeService service, elsewhere;
  service.route("POST", "/v1/account/sync",
                {{.status = 302, .body = "{}", .headers = std::map<std::string, std::string>{
                                                       {"Location", elsewhere.url("/steal")},
                                                       {"Content-Type", "application/json"}}}});
  auto client = client_without_proxy();
  auto reply = client.post(service.base_url(), "/v1/account/sync", "secret-token", Json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(ServiceClient, HttpsWithATestCertificate) {
  FakeService service(FakeService::Scheme::https);
  service.route_json("POST", "/v1/health", 200, {{"ok", true}});
  ServiceClient trusting({.proxy_environment = std::map<std::string, std::string>{}, .ca_file = service.certificate()}, 10ms);
  auto reply = trusting.post(service.base_url(), "/v1/health", std::nullopt, Json::object());
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);

  // Without the certificate the handshake fails: no reply, three attempts.
  auto strict = client_without_proxy();
  EXPECT_FALSE(strict.post(service.base_url(), "/v1/health", std::nullopt, Json::object()));
}

}  // namespace
}  // namespace km::account
