// The HTTP client against servers in the test process: what goes on the wire,
// what is refused before any I/O, how a failed send is told from a failed body
// read, redirects and credentials, proxies, TLS with a test certificate, use
// from many threads, and the masking of a key quoted back.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "km_version.h"
#include "test_support/local_http_server.h"
#include "test_support/temp_dir.h"

namespace km::platform {
namespace {

using namespace std::chrono_literals;
using km::test::LocalHttpServer;

// A client that never takes a proxy from this machine's environment.
HttpClient client(HttpClientOptions o = {}) {
  // Just an unset environment is replaced. A test that passes its own map keeps it, which is how
  // the proxy tests below hand in their variables.
  if (!o.environment) o.environment = std::map<std::string, std::string>{};
  auto c = make_http_client(std::move(o));
  EXPECT_TRUE(c) << c.error().text;
  return *c;
}

// GoogleTest builds a new fixture for each test, so each one gets its own server and request log.
// That is why RefusesBeforeAnyIo can expect a count of exactly 0 whatever ran before it. Tests add
// further routes where a target depends on something that exists only inside them.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // 201 instead of the default 200 shows that the status is passed on and not assumed. The
      // X-Token header comes back as X-Seen and the body comes back after "got:", so the answer
      // alone tells what arrived.
      res.status = 201;
      res.set_header("X-Seen", req.get_header_value("X-Token"));
      res.set_content("got:" + req.body, "text/plain");
    });
    s.server->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    s.server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "text/plain");
    });
    s.server->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Longer than the 400 ms total timeout set in TellsAFailedSendFromAFailedBodyRead. Nothing
      // is sent back until the handler returns, so that timeout falls before the status line and
      // counts as a failed send.
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    // Status and headers promise 1000 bytes; the connection ends after 10.
    s.server->Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The server calls this again for the rest of the promised bytes. The second call comes
        // with offset 10 and returns false, which makes the server give up the connection.
        if (offset > 0) return false;
        sink.write("0123456789", 10);
        return true;
      });
    });
    s.server->Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
      // Without an Authorization header this answers with an empty body, so a dropped credential
      // is visible in the reply.
      res.set_content(req.get_header_value("Authorization"), "text/plain");
    });
    // A redirect's own body never reaches the answer.
    s.server->Get("/same-origin", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/auth");
      res.set_content("moved", "text/plain");
    });
    // Registered for both GET and POST, so the reply names the method the client used after a
    // redirect and shows whether the body travelled with it.
    auto method = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    };
    s.server->Get("/method", method);
    s.server->Post("/method", method);
    for (int code : {301, 302, 303, 307, 308}) {
      // The code is captured by value because the handler runs long after this loop variable is
      // gone.
      s.server->Post("/r" + std::to_string(code), [code](const httplib::Request&, httplib::Response& res) {
        res.status = code;
        res.set_header("Location", "/method");
      });
    }
    // Points at itself, so nothing but the client's redirect limit ends the chain.
    s.server->Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    // The first address is a valid http one, so the forbidden scheme can be caught only when the
    // redirect is about to be followed.
    s.server->Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "file:///etc/passwd");
    });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(s.start());
  }

  LocalHttpServer s;
};

TEST_F(HttpClientTest, SendsTheRequestAndReturnsAnyStatus) {
  auto c = client();
  auto r = c.send({.method = "POST",
                   .url = s.url("/echo"),
                   .headers = {{"Content-Type", "application/json"}, {"X-Token", "t1"}},
                   .body = R"({"a":"甲"})"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(got:{"a":"甲"})");
  // The handler set "X-Seen"; asking for it in lower case shows that header lookup ignores case.
  EXPECT_EQ(r->header("x-seen"), "t1");
  const auto got = s.requests().back();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/echo");
  EXPECT_EQ(got.header("User-Agent"), "Kestrelmound-Desktop/" + std::string(kVersion));
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  // HTTP libraries may add "Expect: 100-continue" to a POST and hold the body back for an interim
  // reply. The recorded request must not carry that header.
  EXPECT_EQ(got.header("Expect"), "<none>");

  // A 404 is a successful result with its body. Errors are kept for requests that were refused or
  // transfers that broke off, so callers have to check the status themselves.
  auto missing = c.send({.url = s.url("/missing")});
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such thing");
}

TEST_F(HttpClientTest, RefusesBeforeAnyIo) {
  const std::string ok = s.url("/echo");
  struct Case {
    const char* what;
    HttpRequest request;
    // The messages are compared in full. Those for a bad header value name the header but do not
    // repeat the value, which may be a credential.
    const char* text;
  };
  // The header and method cases use an address that works, so the named part is the sole reason
  // for refusal. The NUL case passes its length, 3, because a string made from the bare literal
  // would end at the NUL and hold just "a", a valid value.
  const std::vector<Case> cases = {
      {"file scheme", {.url = "file:///etc/passwd"}, "只支持 http 与 https 地址，不支持 file://"},
      {"gopher scheme", {.url = "gopher://127.0.0.1:70/"}, "只支持 http 与 https 地址，不支持 gopher://"},
      {"no scheme", {.url = "127.0.0.1/x"}, "地址缺少 http:// 或 https:// 前缀"},
      {"line break in the address", {.url = ok + "\r\nX-Evil: 1"}, "地址含有空白或控制字符"},
      {"header injection", {.method = "POST", .url = ok, .headers = {{"Authorization", "Bearer abc\r\nX-Evil: injected"}}},
       "请求头 Authorization 的值含有换行或控制字符，未发送"},
      {"lone line feed", {.url = ok, .headers = {{"X-A", "a\nb"}}}, "请求头 X-A 的值含有换行或控制字符，未发送"},
      {"NUL in a value", {.url = ok, .headers = {{"X-A", std::string("a\0b", 3)}}},
       "请求头 X-A 的值含有换行或控制字符，未发送"},
      {"colon in a name", {.url = ok, .headers = {{"X-A: b", "c"}}}, "请求头名称无效"},
      {"bad method", {.method = "GE T", .url = ok}, "请求方法无效"},
      // Read as host 127.0.0.1 by the origin rules, connected to the host
      // after "@" by the transfer: refused, whatever comes after it.
      {"backslash in the authority", {.url = "http://127.0.0.1:" + std::to_string(s.port) + "\\@127.0.0.1:1/echo"},
       "地址的主机部分含有反斜杠"},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto r = c.send(k.request);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().stage, HttpStage::refused) << k.what;
    EXPECT_EQ(r.error().text, k.text) << k.what;
  }
  // Several cases above aim at this server, so zero shows they were stopped before sending. This
  // check has to stay ahead of the tab request below, which does reach the server and raises the
  // count.
  EXPECT_EQ(s.count(), 0u);
  // A tab inside a value is allowed.
  EXPECT_TRUE(c.send({.method = "POST", .url = ok, .headers = {{"X-Token", "a\tb"}}}));
}

TEST_F(HttpClientTest, TellsAFailedSendFromAFailedBodyRead) {
  // Both limits are chosen to fit the routes: /slow needs 1500 ms, and /big has 5000 bytes. /cut
  // promises exactly 1000, which is within the cap, so it fails for its broken connection and not
  // for its size.
  auto c = client({.total_timeout = 400ms, .max_body_bytes = 1000});
  struct Case {
    const char* what;
    std::string url;
    HttpStage stage;
    long status;
  };
  // The stage follows from how far the answer got. Without a usable final status it is send with
  // status 0; once status and headers are in, it is read with the real status. The redirect to a
  // file counts as send with status 0 although a 302 was received, because that 302 is not the
  // final answer.
  const std::vector<Case> cases = {
      {"no server", "http://127.0.0.1:1/", HttpStage::send, 0},
      {"no answer in time", s.url("/slow"), HttpStage::send, 0},
      {"body over the cap", s.url("/big"), HttpStage::read, 200},
      {"connection ends inside the body", s.url("/cut"), HttpStage::read, 200},
      {"redirect to a file", s.url("/to-file"), HttpStage::send, 0},
  };
  for (const auto& k : cases) {
    auto r = c.send({.url = k.url});
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().stage, k.stage) << k.what << ": " << r.error().text;
    EXPECT_EQ(r.error().status, k.status) << k.what;
    EXPECT_FALSE(r.error().text.empty()) << k.what;
  }
  EXPECT_EQ(c.send({.url = s.url("/big")}).error().text, "响应正文超过 1000 字节上限");
  // The request's own cap wins over the client's.
  auto big = c.send({.url = s.url("/big"), .max_body_bytes = 5000});
  ASSERT_TRUE(big) << big.error().text;
  // A body exactly as long as the cap passes; the limit is hit only beyond it.
  EXPECT_EQ(big->body.size(), 5000u);
}

TEST_F(HttpClientTest, StreamsTheBodyToASinkThatMayStopIt) {
  auto c = client();
  std::size_t seen = 0;
  long status = 0;
  // The sink gets the status along with each piece. How the body is cut into pieces depends on the
  // transfer, so the test adds up lengths and does not count calls.
  auto r = c.send_streamed({.url = s.url("/big")}, [&](long st, std::string_view piece) {
    status = st;
    seen += piece.size();
    return true;
  });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(seen, 5000u);
  EXPECT_EQ(status, 200);
  // The bytes went to the sink and are not kept a second time in the result.
  EXPECT_TRUE(r->body.empty());

  // Returning false ends the transfer. The status had arrived by then, so it is reported as a read
  // failure with the text for a cancelled request.
  auto stopped = c.send_streamed({.url = s.url("/big")}, [](long, std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().stage, HttpStage::read);
  EXPECT_EQ(stopped.error().text, "已取消");
}

TEST_F(HttpClientTest, RedirectsKeepCredentialsWithTheirOrigin) {
  LocalHttpServer other;
  other.server->Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
    // The prefix tells the two servers apart: "other:" with nothing after it means the redirect
    // was followed and the credentials stayed behind.
    res.set_content("other:" + req.get_header_value("Authorization"), "text/plain");
  });
  ASSERT_TRUE(other.start());
  const std::string cross = other.url("/auth");
  // The target contains the address of the second server, so this route is added here and not in
  // SetUp.
  s.server->Get("/cross-origin", [cross](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", cross);
  });

  auto c = client();
  const std::vector<HttpHeader> auth = {{"Authorization", "Bearer sk-secret"}};
  auto same = c.send({.url = s.url("/same-origin"), .headers = auth});
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(same->body, "Bearer sk-secret");
  // Another port on the same host is another origin.
  auto moved = c.send({.url = s.url("/cross-origin"), .headers = auth});
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "other:");

  // After a POST, 301, 302 and 303 go on as GET without the body; 307 and
  // 308 repeat the POST.
  const std::vector<std::pair<int, std::string>> methods = {
      {301, "GET:"}, {302, "GET:"}, {303, "GET:"}, {307, "POST:甲"}, {308, "POST:甲"}};
  for (const auto& [code, answer] : methods) {
    // For 302 the POST goes to /r302, the client then asks for /method with GET and no body, and
    // the answer is "GET:". For 307 the POST is repeated with its body, giving "POST:甲".
    auto r = c.send({.method = "POST", .url = s.url("/r" + std::to_string(code)), .body = "甲"});
    ASSERT_TRUE(r) << code << ": " << r.error().text;
    EXPECT_EQ(r->body, answer) << code;
  }

  // A Location whose authority holds a backslash is not followed: the
  // credentials would go to the host after "@" while the origin rule saw
  // this one.
  const std::string sneaky = "http://127.0.0.1:" + std::to_string(s.port) + "\\@127.0.0.1:" +
                             std::to_string(other.port) + "/auth";
  s.server->Get("/backslash", [sneaky](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", sneaky);
  });
  auto sneaked = c.send({.url = s.url("/backslash"), .headers = auth});
  ASSERT_FALSE(sneaked);
  // Stage send, not refused, because the first request went out and was answered. A backslash in
  // the caller's own address is refused before sending, with a different text.
  EXPECT_EQ(sneaked.error().stage, HttpStage::send);
  EXPECT_EQ(sneaked.error().text, "重定向地址的主机部分含有反斜杠");

  auto loop = client({.max_redirects = 3}).send({.url = s.url("/loop")});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().stage, HttpStage::send);
  EXPECT_EQ(loop.error().text, "重定向超过 3 次");

  auto unfollowed = client({.follow_redirects = false}).send({.url = s.url("/same-origin")});
  ASSERT_TRUE(unfollowed) << unfollowed.error().text;
  // With following switched off the redirect is itself the answer, and its Location stays relative
  // as the server wrote it.
  EXPECT_EQ(unfollowed->status, 307);
  EXPECT_EQ(unfollowed->header("Location"), "/auth");
}

TEST(HttpProxyRules, ProxyForUrl) {
  const std::map<std::string, std::string> upper = {{"HTTP_PROXY", "http://up:1"}, {"HTTPS_PROXY", "http://ups:2"},
                                                    {"NO_PROXY", "localhost, .internal,10.0.0.1"}};
  // "*" in no_proxy switches proxies off for all hosts, so the three proxy variables here have no
  // effect.
  const std::map<std::string, std::string> both = {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"},
                                                   {"ALL_PROXY", "socks5://all:3"}, {"no_proxy", "*"}};
  // A blank HTTP_PROXY counts as not set, so the http address falls through to all_proxy.
  const std::map<std::string, std::string> all = {{"all_proxy", "socks5://all:3"}, {"HTTP_PROXY", " "}};
  // Has no no_proxy at all, so an empty answer for this map can come only from the built-in rule
  // for loopback hosts.
  const std::map<std::string, std::string> every = {
      {"http_proxy", "http://p:1"}, {"https_proxy", "http://ps:2"}, {"all_proxy", "socks5://all:3"}};
  struct Case {
    const std::map<std::string, std::string>* env;
    const char* url;
    const char* proxy;
  };
  const std::vector<Case> cases = {
      {&upper, "http://example.com/x", "http://up:1"},
      {&upper, "HTTPS://example.com/x", "http://ups:2"},
      {&upper, "http://localhost:8080/", ""},
      {&upper, "http://a.b.internal/", ""},
      {&upper, "http://internal/", ""},
      {&upper, "http://notinternal/", "http://up:1"},
      {&upper, "http://user@10.0.0.1:99/", ""},
      {&upper, "http://10.0.0.11/", "http://up:1"},
      {&both, "http://example.com/", ""},
      {&all, "http://example.com/", "socks5://all:3"},
      {&all, "https://example.com/", "socks5://all:3"},
      // This machine is never reached through a proxy, with no no_proxy.
      {&every, "http://127.0.0.1:1/x", ""},
      {&every, "http://localhost/x", ""},
      {&every, "http://LOCALHOST:11434/api", ""},
      {&every, "http://[::1]:9/x", ""},
      {&every, "https://127.9.8.7/", ""},
      {&every, "http://user@127.0.0.2:1/", ""},
      {&every, "http://127.0.0.1.example.com/", "http://p:1"},
      {&every, "http://128.0.0.1/", "http://p:1"},
      {&every, "http://127.0.0.099/", "http://p:1"},
      {&every, "http://localhost.example.com/", "http://p:1"},
      {&every, "https://[::2]/", "http://ps:2"},
  };
  for (const auto& k : cases) EXPECT_EQ(proxy_for_url(k.url, *k.env), k.proxy) << k.url;
  // With both spellings set to different proxies, the lower-case one wins.
  const std::map<std::string, std::string> low = {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}};
  EXPECT_EQ(proxy_for_url("http://example.com/", low), "http://low:1");
}

TEST_F(HttpClientTest, ProxiesFromEitherLetterCaseOrNone) {
  // A server that answers as a proxy: it gets the absolute address.
  LocalHttpServer proxy;
  proxy.server->Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
  ASSERT_TRUE(proxy.start());
  // Names under .invalid never resolve, so an answer for this address can come only through the
  // proxy.
  const std::string far = "http://far.example.invalid/page";

  auto via = client({.environment = std::map<std::string, std::string>{{"HTTP_PROXY", proxy.url("")}}}).send({.url = far});
  ASSERT_TRUE(via) << via.error().text;
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, far);

  // A loopback address never goes to the proxy, bearer token or not: the
  // proxy's answer would pass for this machine's server.
  for (const std::string url : {s.url("/missing"), "http://localhost:" + std::to_string(s.port) + "/missing"}) {
    auto local = client({.environment = std::map<std::string, std::string>{{"http_proxy", proxy.url("")}}})
                     .send({.url = url, .headers = {{"Authorization", "Bearer t"}}});
    ASSERT_TRUE(local) << url << ": " << local.error().text;
    // 404 is the test server's own answer for this path; the proxy would have said 200.
    EXPECT_EQ(local->status, 404) << url;
  }
  // Still the one request made for the far address above.
  EXPECT_EQ(proxy.count(), 1u);

  // The test server under a name that is not this machine's.
  const std::string named = "http://service.test:" + std::to_string(s.port) + "/missing";
  // Each entry reads host:port:address and replaces the DNS lookup. The loopback rule looks at the
  // name in the address, so service.test is open to proxying although it leads to 127.0.0.1.
  const std::vector<std::string> pin = {"service.test:" + std::to_string(s.port) + ":127.0.0.1"};
  // Direct: the variables are there and not used.
  const std::map<std::string, std::string> dead = {{"HTTP_PROXY", "http://127.0.0.1:1"}};
  auto direct = client({.proxy = ProxyMode::direct, .environment = dead, .resolve = pin}).send({.url = named});
  ASSERT_TRUE(direct) << direct.error().text;
  EXPECT_EQ(direct->status, 404);
  // NO_PROXY names the host.
  auto excluded = client({.environment = std::map<std::string, std::string>{{"HTTP_PROXY", "http://127.0.0.1:1"},
                                                                           {"NO_PROXY", "service.test"}},
                          .resolve = pin})
                      .send({.url = named});
  ASSERT_TRUE(excluded) << excluded.error().text;
  EXPECT_EQ(excluded->status, 404);
  // And without NO_PROXY the dead proxy is really used.
  auto refused = client({.environment = dead, .resolve = pin}).send({.url = named});
  ASSERT_FALSE(refused);
  // The pinned name still leads to a running server, so the failure comes from the proxy.
  EXPECT_EQ(refused.error().stage, HttpStage::send);
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
  auto c = client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The thread number is captured by value because the loop changes it while threads run. What
    // is captured by reference outlives them, since they are joined below.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Each request has its own body: thread 3 in round 4 sends "34" and must get "got:34". An
        // answer handed to the wrong thread is not counted, so the total would fall short of 8 × 5
        // = 40.
        auto r = c.send({.method = "POST", .url = s.url("/echo"), .body = std::to_string(i * 10 + j)});
        if (r && r->body == "got:" + std::to_string(i * 10 + j)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST(HttpsClient, TrustsTheGivenCertificateOnly) {
  km::test::TempDir tmp;
  const auto cert = tmp.path() / "cert.pem";
  const auto key = tmp.path() / "key.pem";
  // Clients check an IP address against subjectAltName, so the common name alone would not do.
  // -nodes leaves the key without a passphrase, which nobody could type in here. The paths are
  // quoted for a temporary folder with spaces.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" +
                          cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  LocalHttpServer tls(cert, key);
  tls.server->Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  ASSERT_TRUE(tls.start());

  auto trusted = client({.ca_file = cert}).send({.url = tls.url("/hello", "https")});
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(trusted->body, "secure");

  // The certificate is signed by itself and no ca_file names it, so the handshake fails before a
  // request is sent.
  auto unknown = client().send({.url = tls.url("/hello", "https")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().stage, HttpStage::send);

  // Each hop takes its own scheme's proxy: the http one redirects to https,
  // for which no proxy is set, so that hop goes straight to the server.
  LocalHttpServer proxy;
  const std::string secure = tls.url("/hello", "https");
  proxy.server->Get(".*", [secure](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", secure);
  });
  ASSERT_TRUE(proxy.start());
  auto hopped = client({.environment = std::map<std::string, std::string>{{"HTTP_PROXY", proxy.url("")}},
                        .ca_file = cert})
                    .send({.url = "http://far.example.invalid/up"});
  ASSERT_TRUE(hopped) << hopped.error().text;
  // The first host does not resolve, so that hop needed the proxy; this body comes from the TLS
  // server, so the redirect was followed past it.
  EXPECT_EQ(hopped->body, "secure");
  EXPECT_EQ(proxy.count(), 1u);
}

TEST(MaskSecret, EveryQuotedFormOfTheKey) {
  // The slash, plus sign and quote are there because encodings change them: percent-encoding
  // alters all three, while JSON and HTML escape only the quote.
  const std::string key = "sk-a/b+c\"d";
  struct Case {
    std::string text;
    std::string masked;
  };
  // The whole key becomes four bullets whatever its length or encoding, and the text around it
  // stays as it was.
  const std::vector<Case> cases = {
      {"bad key sk-a/b+c\"d", "bad key ••••"},
      {"q=sk-a%2Fb%2Bc%22d", "q=••••"},
      {R"({"k":"sk-a/b+c\"d"})", R"({"k":"••••"})"},
      {"<p>sk-a/b+c&quot;d</p>", "<p>••••</p>"},
      {"basic c2stYS9iK2MiZA==", "basic ••••"},
      {"auth QmVhcmVyIHNrLWEvYitjImQ=", "auth ••••"},
      {"nothing here", "nothing here"},
  };
  for (const auto& k : cases) EXPECT_EQ(mask_secret(k.text, key), k.masked) << k.text;
  // The key is matched with its own spaces too. If only the trimmed form were masked, the blanks
  // on both sides would remain.
  EXPECT_EQ(mask_secret("  key  ", "  key  "), "••••");
  EXPECT_EQ(mask_secret("text", " "), "text");
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  struct Case {
    long status;
    const char* text;
  };
  // A number without a standard phrase keeps its digits and gets a fixed text. That includes 0,
  // the status carried by errors of the send stage.
  for (const auto& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{503, "503 Service Unavailable"},
                        Case{203, "203 Non-Authoritative Information"}, Case{599, "599 <unknown status code>"},
                        Case{0, "0 <unknown status code>"}}) {
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

}  // namespace
}  // namespace km::platform
