// The program's one HTTP client (libcurl): HTTP/1.1 over plain TCP or
// verified TLS, only to http and https addresses, with the proxies of the
// environment (both letter cases) or none, per-client time-outs, redirects
// that never carry the Authorization header to another origin, and a body
// read that stops at a size cap. Every caller of a web address builds one of
// these, so a rule for the wire is kept in one place.
//
//   auto client = km::platform::make_http_client({.total_timeout = 120s});
//   if (!client) return km::fail("初始化 HTTP 客户端失败: " + client.error().text);
//   auto r = client->send({.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
//                          .body = body});
//   if (!r) ... r.error().stage says whether the send or the body read failed
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace km::platform {

// --- Client options ----------------------------------------------------------

// Whether requests go through the proxies the environment names or straight
// to the server (probes of local endpoints, health checks).
enum class ProxyMode { environment, direct };

// Bodies larger than this are refused unless a client or request says
// otherwise: a model answer of the largest size asked for is far below it,
// and an endpoint that streams without end cannot fill the memory.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20;

// Returns "Kestrelmound-Desktop/{version}" from the one version constant.
std::string desktop_user_agent();

struct HttpClientOptions {
  // Time to reach the server (connection and TLS handshake); zero: the
  // total time-out alone bounds it.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Time for a whole request, the body read included; zero: no bound (a
  // download, bounded by its caller's cancel instead).
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // Longest a cached connection may have been idle and still be reused;
  // zero: libcurl's own limit.
  std::chrono::seconds max_idle{0};
  ProxyMode proxy = ProxyMode::environment;
  // The proxy variables to use in place of the process environment (tests);
  // names as in the environment.
  std::optional<std::map<std::string, std::string>> environment;
  // Empty: desktop_user_agent().
  std::string user_agent;
  // Redirects (301, 302, 303, 307, 308) are followed hop by hop: each hop
  // takes the proxy of its own address, Authorization and Cookie headers
  // are dropped once the origin (scheme, host, port) changes, and a POST
  // goes on as GET after 301, 302 and 303. Only to http and https.
  bool follow_redirects = true;
  long max_redirects = 10;
  // Only https: the request and every redirect hop (downloads of code,
  // which must never pass through a plain-http hop).
  bool https_only = false;
  // A transfer that receives nothing for this long fails (a stalled
  // server); zero: only the total time-out bounds it.
  std::chrono::seconds stall_timeout{0};
  // Certificate authorities to trust instead of the system store (a test
  // server's self-signed certificate). Verification always stays on.
  std::optional<std::filesystem::path> ca_file;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Fixed addresses for host names, "host:port:address" each, used in place
  // of name resolution: tests reach a server on this machine under a name
  // that is not this machine's, as a remote service would be reached.
  std::vector<std::string> resolve;
};

// --- Requests and answers ----------------------------------------------------

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // In place of the client's cap, for this request (0: the client's).
  std::optional<std::size_t> max_body_bytes;
  // Called once with the final answer's status and headers, before any of
  // its body reaches the sink; false stops the transfer (a read failure
  // "已取消"), so a caller can refuse an answer before it writes anything.
  std::function<bool(long status, const std::vector<HttpHeader>& headers)> on_head;
  // Asked while the request runs, also while nothing arrives (about once a
  // second at the least); true stops it ("已取消"), so a cancel reaches a
  // stalled server too.
  std::function<bool()> stop_requested;
  // The largest piece the sink is handed at once (libcurl's receive
  // buffer); 0: libcurl's default of 16 KiB.
  std::size_t max_piece_bytes = 0;
};

struct HttpResponse {
  long status = 0;
  // Of the final response, in the order received, names as sent.
  std::vector<HttpHeader> headers;
  // The body as received (bytes; not checked for UTF-8). Empty when it went
  // to a sink.
  std::string body;

  // Returns the first header value whose name equals `name` in any letter
  // case, or none.
  std::optional<std::string> header(std::string_view name) const;
};

// Where a request failed: before anything was sent (a refused address or
// header), while sending or waiting for the answer's status and headers, or
// while reading the body of an answer that had arrived.
enum class HttpStage { refused, send, read };

struct HttpError {
  HttpStage stage = HttpStage::send;
  // The client's description (libcurl's message with its detail).
  std::string text;
  // Where known, the general name of the failure (libcurl's text of its
  // code, "Couldn't connect to server"), which `text` details.
  std::string cause;
  // The status of the answer whose body failed; 0 before one arrived.
  long status = 0;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

// Receives the body in pieces as they arrive, with the answer's status; a
// false return stops the transfer (a read failure "已取消").
using BodySink = std::function<bool(long status, std::string_view piece)>;

// --- The client --------------------------------------------------------------

// One configured client. Copies share one connection cache; any number of
// threads may send through one client at once.
class HttpClient {
 public:
  // Returns the whole answer, any status. Fails with the stage and text; a
  // body over the cap fails at the read stage.
  [[nodiscard]] HttpResult<HttpResponse> send(const HttpRequest& request) const;

  // As send, with the body handed to `sink` instead of kept (the answer's
  // body stays empty); the cap still applies.
  [[nodiscard]] HttpResult<HttpResponse> send_streamed(const HttpRequest& request, const BodySink& sink) const;

  struct Impl;

 private:
  friend Result<HttpClient> make_http_client(HttpClientOptions options);
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Returns a client with `options`, or libcurl's text when it cannot make one.
[[nodiscard]] Result<HttpClient> make_http_client(HttpClientOptions options = {});

// --- Rules the client applies, for callers and tests -------------------------

// Returns the status as failure texts write it: the code, a blank and its
// standard reason phrase ("404 Not Found"), or "<unknown status code>" in
// place of the phrase for a code HTTP does not define. Our own table, so the
// text never depends on what a server sent.
std::string status_text(long status);

// Returns whether `host` (lower case, without brackets or port) names this
// machine's loopback interface: "localhost", "::1", or a dotted IPv4
// address of four decimal parts in 127.0.0.0/8, none with a leading zero.
bool is_loopback_host(std::string_view host);

// Returns the proxy a request to `url` takes under `environment` ("" for
// none): the scheme's variable (http_proxy / HTTP_PROXY, https_proxy /
// HTTPS_PROXY, lower case first), else all_proxy / ALL_PROXY; none when the
// host matches no_proxy / NO_PROXY (names, domain suffixes, "*"), and none
// for a loopback host whatever the variables say: a proxy's loopback is not
// this machine's, and plain http to this machine must not leave it.
std::string proxy_for_url(std::string_view url, const std::map<std::string, std::string>& environment);

// Returns `text` with every form in which an answer commonly quotes `secret`
// (as sent, trimmed, URL-encoded, JSON-escaped, HTML-escaped, in base64
// alone and as a bearer credential) replaced by "••••", longest first. A
// blank secret changes nothing.
std::string mask_secret(std::string_view text, std::string_view secret);

}  // namespace km::platform
