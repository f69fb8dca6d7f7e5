// The browser host over real loopback HTTP: the page with its bridge and
// policy, commands with the token, event streams, and the refusals that keep
// other sites out (no token, wrong token, foreign Host, foreign Origin).
#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "shell/browser_host.h"
#include "shell/fake_host.h"
#include "test_support/browser_host_rig.h"
#include "test_support/wait.h"

namespace km::shell {
namespace {

using test::FakeCommandHost;

// The rig over the recording command host; `router` names it as the
// window's router would be.
struct BrowserHostFixture : ::km::test::BrowserHostRig<FakeCommandHost> {
  // The base class is built first, so this can bind to its member `commands`; a test then reads
  // the very record that the host's requests fill.
  FakeCommandHost& router = commands;
};

// The rig's host runs with a token fixed in advance. The second host shares its config, bridge and
// hub but is started without a token, which makes it draw its own.
TEST_F(BrowserHostFixture, ServesOnLoopbackWithTheTokenInItsUrl) {
  EXPECT_GT(host.port(), 0);
  EXPECT_EQ(host.url(), "http://127.0.0.1:" + std::to_string(host.port()) + "/?token=t0ken");
  BrowserHost other{config, bridge, hub};
  ASSERT_TRUE(other.start());
  // Two characters stand for each byte, so 32 bytes give a string of 64.
  EXPECT_EQ(other.token().size(), 64u) << "a random token of 32 bytes";
  // Both hosts are listening at this moment, so they cannot share one port.
  EXPECT_NE(other.port(), host.port());
}

TEST_F(BrowserHostFixture, PageCarriesTheBridgeThePolicyAndTheTokenCookie) {
  auto res = client->Get("/?token=t0ken");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The expected policy comes from the config itself, so a change of policy there needs no change
  // here.
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), config.csp_header("/index.html"));
  // The page's own links carry no token, so its later requests are let in by this cookie. HttpOnly
  // hides it from scripts, and SameSite=Strict stops the browser from sending it with requests
  // that other sites start.
  EXPECT_NE(res->get_header_value("Set-Cookie").find("km_token=t0ken; Path=/; HttpOnly; SameSite=Strict"),
            std::string::npos);
  const auto bridge_tag = res->body.find("<script src=\"/__km/bridge.js\"></script>");
  ASSERT_NE(bridge_tag, std::string::npos);
  EXPECT_LT(bridge_tag, res->body.find("type=\"module\"")) << "the bridge runs before the page's module";

  // Sub-resources come with the cookie; each embedded asset is served as built.
  for (const auto& a : config.assets) {
    // Another cookie stands first, so the host has to find its own among several. The key doubles
    // as the URL path.
    auto r = client->Get(std::string(a.key).c_str(), {{"Cookie", "other=1; km_token=t0ken"}});
    ASSERT_TRUE(r) << a.key;
    EXPECT_EQ(r->status, 200) << a.key;
    EXPECT_EQ(r->get_header_value("Content-Type"), a.mime);
    // The page is left out because the host adds the bridge tag to it; the other bodies must equal
    // the unpacked asset byte for byte.
    if (a.key != "/index.html") EXPECT_EQ(r->body, *unpack_asset(a)) << a.key;
  }
  auto script = client->Get("/__km/bridge.js", {{"Cookie", "km_token=t0ken"}});
  ASSERT_TRUE(script);
  EXPECT_NE(script->body.find("__km_host__"), std::string::npos);
  // The cookie is right here, so the 404 is about the path and not the token.
  EXPECT_EQ(client->Get("/missing.js", {{"Cookie", "km_token=t0ken"}})->status, 404);
}

// A missing or wrong token gives 401. Each 403 row carries the right token, so that only its Host
// or Origin can be the cause of the refusal. The longer token in the third row would pass a check
// that compared just the expected length.
TEST_F(BrowserHostFixture, RefusesRequestsWithoutTheRightTokenHostOrOrigin) {
  // Table: method, path, headers, expected status.
  const struct {
    const char* what;
    // Chooses how `path` is read: for a post it is the command name, otherwise the whole path of a
    // GET.
    bool post;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"page without token", false, "/", {}, 401},
      {"page with wrong token", false, "/?token=t0kem", {}, 401},
      {"page with a longer token", false, "/?token=t0ken0", {}, 401},
      {"asset without cookie", false, "/favicon.svg", {}, 401},
      {"asset with wrong cookie", false, "/favicon.svg", {{"Cookie", "km_token=x"}}, 401},
      {"events without token", false, "/__km/events", {}, 401},
      {"page from a rebound name", false, "/?token=t0ken", {{"Host", "evil.example:80"}}, 403},
      {"page for localhost", false, "/?token=t0ken", {{"Host", "localhost:" + std::to_string(host.port())}}, 403},
      {"page for another port", false, "/?token=t0ken", {{"Host", "127.0.0.1:1"}}, 403},
      {"page from a foreign origin", false, "/?token=t0ken", {{"Origin", "http://evil.example"}}, 403},
      {"invoke without token", true, "echo", {}, 401},
      {"invoke with cookie only", true, "echo", {{"Cookie", "km_token=t0ken"}}, 401},
      {"invoke with wrong bearer", true, "echo", {{"Authorization", "Bearer t0kem"}}, 401},
      {"invoke with the token as query", true, "echo?token=t0ken", {}, 401},
      {"invoke from a foreign origin", true, "echo",
       {{"Authorization", "Bearer t0ken"}, {"Origin", "http://evil.example"}}, 403},
      {"invoke from a null origin", true, "echo", {{"Authorization", "Bearer t0ken"}, {"Origin", "null"}}, 403},
      {"invoke from a rebound name", true, "echo", {{"Authorization", "Bearer t0ken"}, {"Host", "evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    auto res = c.post ? post(c.path, "{}", c.headers) : client->Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
  }
  // The fake records a call before it answers, whatever the name, so an empty record shows that
  // each refusal came before the command was handed on.
  EXPECT_TRUE(router.calls().empty()) << "a refused request never reaches a command";
}

TEST_F(BrowserHostFixture, InvokesCommandsAndAnswersOkOrErr) {
  auto ok = post("echo", R"({"caseId":"case_1","n":2})", bearer());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":{"caseId":"case_1","n":2}})");
  // A command's own failure is a normal answer with "err" in its body, unlike the 400 below for a
  // body that cannot be parsed.
  EXPECT_EQ(post("fail", "{}", bearer())->body, R"({"err":"案件不存在"})");
  // This command answers from another thread, so the request has to stay open until its callback
  // runs.
  EXPECT_EQ(post("later", "", bearer())->body, R"({"ok":{"late":true}})");
  EXPECT_EQ(post("__km.dialog.open", "{}", bearer())->body, R"({"ok":null})") << "dialogs answer cancelled";
  EXPECT_EQ(post("echo", "{", bearer())->status, 400) << "a body that is not JSON is refused";
  // Five requests leave three calls: echo, fail and later. The dialog is answered before the
  // command host, and the broken body is never handed on.
  ASSERT_EQ(router.calls().size(), 3u);
  EXPECT_EQ(router.calls()[2].args, Json::object()) << "an empty body is an empty argument object";
}

TEST_F(BrowserHostFixture, CommandAnswersAreSentUncompressed) {
  // A page image's answer is megabytes of Base64; compressing it per request
  // cost far more than sending it over loopback.
  auto headers = bearer();
  // The client offers three encodings, so a missing Content-Encoding is the host's choice and not
  // a limit of the client.
  headers.emplace("Accept-Encoding", "br, gzip, deflate");
  const std::string big(1 << 20, 'A');
  auto res = post("echo", R"({"data":")" + big + R"("})", headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // The wrapper without data is 18 characters and the data 1,048,576, so the body must be
  // 1,048,594 bytes long.
  EXPECT_EQ(res->body.size(), big.size() + std::string(R"({"ok":{"data":""}})").size());
}

// The router decides about every name and every JSON value, as in the window:
// a value that is not an object reaches it unchanged (there it has no keys).
TEST_F(BrowserHostFixture, PassesEveryNameAndJsonValueToTheRouter) {
  // The last two rows check decoding: %20 becomes a space, and %2F becomes a slash inside one name
  // instead of splitting the path.
  const struct {
    std::string path;
    std::string body;
    std::string name;
    Json args;
  } cases[] = {
      {"echo", "[1]", "echo", Json::array({1})},
      {"echo", "\"s\"", "echo", Json("s")},
      {"echo", "null", "echo", Json(nullptr)},
      {"no%20such", "{}", "no such", Json::object()},
      {"a%2Fb", "{}", "a/b", Json::object()},
  };
  for (const auto& c : cases) {
    auto res = post(c.path, c.body, bearer());
    ASSERT_TRUE(res) << c.path;
    // The fake does not know "no such" or "a/b", yet the status is 200, because an unknown command
    // is the router's error and not an HTTP one.
    EXPECT_EQ(res->status, 200) << c.path;
    // back() on an empty vector is undefined, so the test stops here if nothing was recorded.
    ASSERT_FALSE(router.calls().empty());
    EXPECT_EQ(router.calls().back().name, c.name);
    EXPECT_EQ(router.calls().back().args, c.args) << c.body;
  }
  const std::size_t before = router.calls().size();
  // The brackets are balanced, so the body is well-formed JSON and only its depth can be the
  // reason for the 400.
  std::string deep(100000, '[');
  auto res = post("echo", deep + std::string(100000, ']'), bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"err":"请求体 JSON 嵌套超过 256 层"})");
  EXPECT_EQ(router.calls().size(), before) << "a body too deep never reaches the router";
}

// A page that reloads leaves its old stream; what the stream holds is freed
// as soon as the client is gone, not at the next keep-alive comment.
TEST_F(BrowserHostFixture, AStreamWhoseClientLeftIsReleasedAtOnce) {
  // Each round expects exactly one open stream, so a stream left over from the round before would
  // show as two.
  for (int round = 0; round < 3; ++round) {
    httplib::Client sse("127.0.0.1", host.port());
    // Longer than the gap between keep-alive comments, so the client does not give up by itself
    // while the test is watching.
    sse.set_read_timeout(30, 0);
    std::atomic<bool> connected{false};
    std::thread reader([&] {
      // Get() blocks for as long as the stream lives, hence the thread. Returning true from the
      // receiver keeps the stream open.
      sse.Get("/__km/events", {{"Authorization", "Bearer t0ken"}}, [&](const char*, size_t) {
        connected = true;
        return true;
      });
    });
    ASSERT_TRUE(km::test::wait_until([&] { return connected.load(); }, std::chrono::seconds(5)));
    EXPECT_EQ(host.open_event_streams(), 1u);
    // Closing the client from this thread makes the blocked Get() return; without it join() would
    // go on waiting for the stream.
    sse.stop();
    reader.join();
    // Well inside the 15 s between keep-alive comments.
    km::test::wait_until([&] { return host.open_event_streams() == 0; }, std::chrono::seconds(3),
                         std::chrono::milliseconds(10));
    // The wait above may simply run out, so its result is not used and the count is checked here.
    EXPECT_EQ(host.open_event_streams(), 0u) << "round " << round;
  }
}

TEST_F(BrowserHostFixture, EventStreamCarriesEachEventAsNameAndData) {
  // Written by the reader thread alone and read here only after join(), so it needs no lock; `got`
  // is polled while the thread runs and must be atomic.
  std::string received;
  std::atomic<bool> got{false};
  httplib::Client sse("127.0.0.1", host.port());
  // Shorter than the keep-alive gap: if no event arrives, the request ends by itself, join()
  // returns and the check of `got` fails.
  sse.set_read_timeout(10, 0);
  std::thread reader([&] {
    sse.Get("/__km/events?token=t0ken", [&](const char* data, size_t len) {
      received.append(data, len);
      // A chunk can end anywhere in a frame, so the search covers all bytes so far. It looks for
      // the blank line after "event: ", so that one belonging to an earlier comment does not
      // count.
      if (received.find("\n\n", received.find("event: ")) != std::string::npos &&
          received.find("event: ") != std::string::npos) {
        got = true;
        // Returning false makes the client drop the stream, which ends Get() and the thread.
        return false;
      }
      return true;
    });
  });
  // Emit until the stream has subscribed (its first write comes first).
  for (int i = 0; i < 200 && !got; ++i) {
    // An event sent before the stream subscribes is not seen by it, so the same one is repeated,
    // at most 200 times 20 ms or about 4 s. OrderedJson keeps job_id before stage, as the expected
    // text needs.
    hub.emit("import-progress", OrderedJson{{"job_id", "j1"}, {"stage", "卷宗"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_NE(received.find("event: import-progress\ndata: {\"job_id\":\"j1\",\"stage\":\"卷宗\"}\n\n"), std::string::npos);
}

TEST_F(BrowserHostFixture, StopEndsOpenEventStreams) {
  httplib::Client sse("127.0.0.1", host.port());
  sse.set_read_timeout(30, 0);
  std::atomic<bool> connected{false};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    sse.Get("/__km/events", {{"Authorization", "Bearer t0ken"}}, [&](const char*, size_t) {
      connected = true;
      return true;
    });
    ended = true;
  });
  // The stream's first frame proves it is open: a reader that never
  // connected would end at once whatever stop() does.
  const bool open = km::test::wait_until([&] { return connected.load(); }, std::chrono::seconds(5));
  // Taken before stop(), which ends the streams, and checked only after the join.
  const std::size_t streams = host.open_event_streams();
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing on the client's side closes the stream, so join() can return early only if stop() ends
  // it.
  host.stop();
  reader.join();
  // Asserted only now because a failed ASSERT leaves the function, and destroying a thread that is
  // not joined ends the whole program.
  ASSERT_TRUE(open) << "the stream never sent its first frame";
  EXPECT_EQ(streams, 1u);
  EXPECT_TRUE(ended);
  // The limit is below both the keep-alive gap and the client's 30 s timeout, so neither of them
  // can pass for the work of stop().
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  host.stop();  // harmless twice
}

}  // namespace
}  // namespace km::shell

namespace km::shell {
namespace {

// An asset table holding only a page made of `html`.
struct OnePageConfig {
  std::vector<unsigned char> packed;
  EmbeddedAsset asset;
  // Its asset span points at this object's own `asset`, so the object must outlive the host and
  // must not be copied or moved.
  AppConfig config;
  explicit OnePageConfig(const std::string& html) {
    packed.resize(BrotliEncoderMaxCompressedSize(html.size()) + 64);
    // Goes in as the room in the buffer and comes back as the number of bytes written, to which
    // the buffer is then cut.
    std::size_t size = packed.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, html.size(),
                          reinterpret_cast<const std::uint8_t*>(html.data()), &size, packed.data());
    packed.resize(size);
    // Set after the cut, so the asset covers the compressed bytes alone; the last value is the
    // page's length before compression.
    asset = {"/index.html", "text/html; charset=utf-8", packed, html.size()};
    config = generated_context();
    config.assets = std::span<const EmbeddedAsset>(&asset, 1);
  }
};

TEST(BrowserHostStart, APageWithNowhereForTheBridgeIsRefusedNotACrash) {
  // The words "head" and "script" appear only as plain text, so a search for the bare words
  // instead of the tags would wrongly find a place.
  OnePageConfig one("<html><body>no head, no script</body></html>");
  FakeCommandHost router;
  ScriptedDialogs dialogs;
  NoWindow window;
  PageBridge bridge{router, dialogs, window};
  EventHub hub;
  BrowserHost host{one.config, bridge, hub};
  auto started = host.start("t0ken");
  // Building the host with this page succeeds; it is start() that must report the error as a
  // value.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "界面资源 index.html 没有可放入桥接脚本的位置");
}

}  // namespace
}  // namespace km::shell
