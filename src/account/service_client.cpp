// The service client's shared clients, its three attempts and the reading of
// a reply.
#include "account/service_client.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

namespace km::account {

namespace {

using namespace std::chrono_literals;

// How long the shared client keeps an idle connection.
constexpr auto kMaxIdle = 25s;

// Gives an unreadable or non-JSON body the shape of an ordinary refusal. Because `ok` is false,
// refusal_text reports it as refused even when the status is 200.
OrderedJson not_json_reply() {
  OrderedJson v = OrderedJson::object();
  v["ok"] = false;
  v["message"] = kNotJsonReplyText;
  return v;
}

}  // namespace

// Strips every trailing slash but adds none, so `path` must bring its own leading one: "gw//" with
// "/v1/account/sync" gives "gw/v1/account/sync". An empty base ends the loop at once and leaves
// just the path.
std::string service_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

std::string error_chain_text(const platform::HttpError& error) {
  std::vector<std::string> parts;
  for (const std::string& part : {error.text, error.cause}) {
    // Skips a cause that merely repeats the description: "timeout" with cause "timeout" gives
    // "timeout", not "timeout | timeout". With both empty the result is empty.
    if (!part.empty() && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " | ";
    out += p;
  }
  return out;
}

Result<platform::HttpClient> build_http_client(bool direct, const ServiceNetwork& network,
                                               const ServiceTimeouts& timeouts) {
  auto client = platform::make_http_client({
      .connect_timeout = timeouts.connect,
      .total_timeout = timeouts.total,
      .max_idle = kMaxIdle,
      .proxy = direct ? platform::ProxyMode::direct : platform::ProxyMode::environment,
      .environment = network.proxy_environment,
      // A bearer token must never travel on to an address nobody checked.
      .follow_redirects = false,
      .ca_file = network.ca_file,
      .resolve = network.resolve,
  });
  if (!client) return failf("初始化网络客户端失败: {}", client.error().text);
  return client;
}

ServiceClient::ServiceClient(ServiceNetwork network, std::chrono::milliseconds retry_pause, ServiceTimeouts timeouts)
    : network_(std::move(network)), retry_pause_(retry_pause), timeouts_(timeouts) {}

// A function-local static is built on the first call, and the language makes that safe when
// several threads arrive together.
ServiceClient& ServiceClient::shared() {
  static ServiceClient client;
  return client;
}

Result<platform::HttpClient> ServiceClient::standard_client() {
  // The lock covers the check and the build, so two threads cannot both build the client. It is
  // released on return, before the caller sends anything, so a slow request does not hold up other
  // callers.
  std::lock_guard lock(mutex_);
  if (!standard_) {
    auto built = build_http_client(false, network_, timeouts_);
    if (!built) return built;
    standard_ = std::move(*built);
  }
  return *standard_;
}

Result<platform::HttpClient> ServiceClient::direct_client() {
  std::lock_guard lock(mutex_);
  // Kept apart from the standard client because the proxy mode is fixed when a client is built. It
  // is built only once a post has failed twice.
  if (!direct_) {
    auto built = build_http_client(true, network_, timeouts_);
    if (!built) return built;
    direct_ = std::move(*built);
  }
  return *direct_;
}

Result<ServiceReply> ServiceClient::post(std::string_view base_url, std::string_view path,
                                         std::optional<std::string_view> bearer_token, const Json& body) {
  const std::string url = service_url(base_url, path);
  auto standard = standard_client();
  if (!standard) return std::unexpected(standard.error());

  // Built once and reused, so each attempt sends the same bytes. With the default time-outs and
  // pause, three attempts can block the caller for about 60.3 s (3 × 20 s + 0.3 s).
  const platform::HttpRequest request = request_for(url, bearer_token, body);

  // A status of any kind is a reply; only a failure before one arrived is
  // tried again, and a refused request (a malformed address) fails at once.
  auto answer = standard->send(request);
  std::optional<platform::HttpError> first;
  if (!answer && answer.error().stage == platform::HttpStage::send) {
    // Kept because later attempts overwrite `answer`; the final message then names the original
    // failure, not that of the direct fallback.
    first = answer.error();
    std::this_thread::sleep_for(retry_pause_);
    answer = standard->send(request);
    if (!answer && answer.error().stage == platform::HttpStage::send) {
      // If the direct client cannot be built, `answer` still holds the second failure and the post
      // ends with the connection error below.
      if (auto direct = direct_client()) answer = direct->send(request);
    }
  }
  // A failure at the read stage passes through, since a status had already arrived; reply_of turns
  // it into a reply. `first` is empty when the first attempt failed at a stage that is not
  // retried, and its own error is reported then.
  if (!answer && answer.error().stage != platform::HttpStage::read) {
    const platform::HttpError& cause = first ? *first : answer.error();
    return failf("无法连接授权服务器（{}）：{}", url, error_chain_text(cause));
  }

  return reply_of(answer);
}

Result<ServiceReply> ServiceClient::post_once(std::string_view base_url, std::string_view path,
                                              std::optional<std::string_view> bearer_token, const Json& body) {
  const std::string url = service_url(base_url, path);
  auto standard = standard_client();
  if (!standard) return std::unexpected(standard.error());
  auto answer = standard->send(request_for(url, bearer_token, body));
  // Same split as in post: a body that could not be read still counts as a reply, any other
  // failure is an error.
  if (!answer && answer.error().stage != platform::HttpStage::read) {
    return failf("无法连接授权服务器（{}）：{}", url, error_chain_text(answer.error()));
  }
  return reply_of(answer);
}

platform::HttpRequest ServiceClient::request_for(const std::string& url, std::optional<std::string_view> bearer_token,
                                                 const Json& body) const {
  platform::HttpRequest request{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
                                .body = dump_compact(body)};
  // An empty token is treated like none, so no bare "Bearer " header goes out.
  if (bearer_token && !bearer_token->empty()) {
    request.headers.push_back({"Authorization", "Bearer " + std::string(*bearer_token)});
  }
  return request;
}

// A status whose body could not be read, or was no JSON, stands for a
// refusal with kNotJsonReplyText.
ServiceReply ServiceClient::reply_of(const platform::HttpResult<platform::HttpResponse>& answer) {
  ServiceReply reply;
  if (!answer) {
    // Callers let only read-stage failures get here, so the error carries the status that came
    // before the body broke off.
    reply.status = static_cast<std::uint16_t>(answer.error().status);
    reply.value = not_json_reply();
    return reply;
  }
  reply.status = static_cast<std::uint16_t>(answer->status);
  auto parsed = parse_ordered_json(answer->body);
  reply.value = parsed ? std::move(*parsed) : not_json_reply();
  return reply;
}

std::optional<std::string> refusal_text(const ServiceReply& reply, std::string_view fallback) {
  // Only a boolean false counts; a missing `ok`, or one that is 0 or "false", leaves the decision
  // to the status. The contains test must come first, as indexing a const object by an absent key
  // is undefined.
  const bool ok_false = reply.value.is_object() && reply.value.contains("ok") && reply.value["ok"].is_boolean() &&
                        !reply.value["ok"].get<bool>();
  // Either sign is enough: 200 with `ok` false is refused, and so is 400 with `ok` true, while 399
  // without `ok` is accepted.
  if (reply.status <= 399 && !ok_false) return std::nullopt;
  // An empty `message` string is returned as it is; `fallback` serves only when the member is
  // absent or not a string.
  if (reply.value.is_object() && reply.value.contains("message") && reply.value["message"].is_string()) {
    return reply.value["message"].get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace km::account
