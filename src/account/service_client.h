// Requests to the maker's service: JSON POSTs to a gateway base URL through
// one shared client (6 s to connect, 20 s per request), retried once after
// 300 ms and then once more on a shared client that never takes a proxy, and
// the reply convention by which callers tell a refusal from an acceptance.
//
//   auto reply = account::ServiceClient::shared().post(gateway, "/v1/account/sync", token, body);
//   if (!reply) return km::fail(reply.error().text);
//   if (auto refused = account::refusal_text(*reply, "同步账号失败")) return km::fail(*refused);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "util/error.h"
#include "util/json.h"

namespace km::account {

// The object a reply whose body is not JSON (or could not be read) stands
// for; its `message` then is the refusal.
inline constexpr const char* kNotJsonReplyText = "服务端返回非 JSON 响应";

// Where the service clients connect: the defaults are the process's proxy
// variables and the system's certificate store; tests give their own.
struct ServiceNetwork {
  // The proxy variables in place of the environment (names as there).
  std::optional<std::map<std::string, std::string>> proxy_environment;
  // Certificate authorities to trust in place of the system's.
  std::optional<std::filesystem::path> ca_file;
  // Fixed addresses for host names ("host:port:address"), in place of name
  // resolution.
  std::vector<std::string> resolve;
};

// How long a service client waits: to connect, and for a whole request. The
// defaults are the account requests'; background uploads give up sooner.
struct ServiceTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(6)};
  std::chrono::milliseconds total{std::chrono::seconds(20)};
};

// One reply: its HTTP status and its JSON value as it came.
struct ServiceReply {
  std::uint16_t status = 0;
  OrderedJson value;
};

// Returns `base_url` without its trailing "/" followed by `path`.
std::string service_url(std::string_view base_url, std::string_view path);

// Returns the text of an HTTP failure: its description, then its general
// cause, each not empty and not repeated, joined with " | ".
std::string error_chain_text(const platform::HttpError& error);

// Returns a service client (`timeouts`, 6 s / 20 s by default, idle
// connections reused for 25 s, HTTP/1.1, the desktop user agent,
// redirects never followed, proxies from `network` unless `direct`), or
// "初始化网络客户端失败: {}".
[[nodiscard]] Result<platform::HttpClient> build_http_client(bool direct, const ServiceNetwork& network = {},
                                                             const ServiceTimeouts& timeouts = {});

class ServiceClient {
 public:
  explicit ServiceClient(ServiceNetwork network = {}, std::chrono::milliseconds retry_pause = std::chrono::milliseconds(300),
                         ServiceTimeouts timeouts = {});

  // The one client of the process over its own environment.
  static ServiceClient& shared();

  // Return the standard (proxied) and the direct client, each built on first
  // use and kept; a failed build is tried again next time.
  [[nodiscard]] Result<platform::HttpClient> standard_client();
  [[nodiscard]] Result<platform::HttpClient> direct_client();

  // Sends `body` as a JSON POST to `base_url` + `path`, with "Authorization:
  // Bearer {token}" when the token is not empty. Any status is a reply; a
  // body that is not JSON gives {"ok": false, "message": kNotJsonReplyText}.
  // Fails with the client's build text, or "无法连接授权服务器（{url}）：{}"
  // with the first attempt's error when no attempt got a reply. Blocking.
  [[nodiscard]] Result<ServiceReply> post(std::string_view base_url, std::string_view path,
                                          std::optional<std::string_view> bearer_token, const Json& body);

  // As post, but one attempt on the standard client: no retry and no direct
  // fallback, for callers that try again later anyway (telemetry uploads).
  [[nodiscard]] Result<ServiceReply> post_once(std::string_view base_url, std::string_view path,
                                               std::optional<std::string_view> bearer_token, const Json& body);

 private:
  platform::HttpRequest request_for(const std::string& url, std::optional<std::string_view> bearer_token,
                                    const Json& body) const;
  static ServiceReply reply_of(const platform::HttpResult<platform::HttpResponse>& answer);

  ServiceNetwork network_;
  std::chrono::milliseconds retry_pause_;
  ServiceTimeouts timeouts_;
  std::mutex mutex_;
  std::optional<platform::HttpClient> standard_;
  std::optional<platform::HttpClient> direct_;
};

// The reply convention: returns the refusal's text when the status is above
// 399 or the value is an object whose `ok` is false — its `message` when that
// is a string, else `fallback` — or none for an accepted reply.
std::optional<std::string> refusal_text(const ServiceReply& reply, std::string_view fallback);

}  // namespace km::account
