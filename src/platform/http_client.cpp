// The HTTP client over libcurl. Each request gets its own easy handle; the
// handles of one client share a connection cache, DNS cache and TLS sessions
// through one share handle guarded by a lock per shared part, so a client can
// be used from many threads and still reuses its connections.
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "km_version.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace km::platform {

namespace {

// The proxy variables read from the environment, lower case first: that is
// the form every other program reads, and libcurl alone ignores the upper
// case of HTTP_PROXY.
constexpr std::array<const char*, 8> kProxyVariables = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                        "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lookup(const std::map<std::string, std::string>& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (auto it = env.find(name); it != env.end() && !text::trim(it->second).empty()) {
      return std::string(text::trim(it->second));
    }
  }
  return {};
}

// The scheme of `url` in lower case, "" when it has none.
std::string scheme_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  return text::ascii_lower(url.substr(0, sep));
}

// The host of `url` in lower case, without brackets, user or port.
std::string host_of(std::string_view url) {
  std::string_view t = text::trim(url);
  if (auto sep = t.find("://"); sep != std::string_view::npos) t.remove_prefix(sep + 3);
  t = t.substr(0, t.find_first_of("/?#\\"));
  if (auto at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
  if (t.starts_with('[')) {
    const auto close = t.find(']');
    return text::ascii_lower(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return text::ascii_lower(t.substr(0, t.find(':')));
}

bool no_proxy_matches(std::string_view host, std::string_view list) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = text::ascii_lower(text::trim(list.substr(pos, end - pos)));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool is_token_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Control bytes other than the tab end a header line or the request line
// where the server reads them: libcurl sends them as they are.
bool has_control_byte(std::string_view s, bool allow_tab) {
  return std::any_of(s.begin(), s.end(), [&](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') return !allow_tab;
    return c < 0x20 || c == 0x7f;
  });
}

// Whether the authority of `url` (between "://" and the path, query or
// fragment) holds a backslash. Parsers disagree on where such an authority
// ends: the routing and origin rules read "http://a\@b/" as host a, the
// transfer library connects to b, so a request or redirect could reach a
// host no check saw, with the credentials meant for another.
bool authority_has_backslash(std::string_view url) {
  std::string_view t = text::trim(url);
  const auto sep = t.find("://");
  if (sep == std::string_view::npos) return false;
  t.remove_prefix(sep + 3);
  return t.substr(0, t.find_first_of("/?#")).find('\\') != std::string_view::npos;
}

HttpError refused(std::string text) { return HttpError{.stage = HttpStage::refused, .text = std::move(text)}; }

// Returns the refusal of a request that must not go out, or none.
std::optional<HttpError> check_request(const HttpRequest& r) {
  const std::string scheme = scheme_of(text::trim(r.url));
  if (scheme != "http" && scheme != "https") {
    return refused(scheme.empty() ? "地址缺少 http:// 或 https:// 前缀"
                                  : "只支持 http 与 https 地址，不支持 " + scheme + "://");
  }
  if (has_control_byte(r.url, false) || text::contains(r.url, " ")) return refused("地址含有空白或控制字符");
  if (authority_has_backslash(r.url)) return refused("地址的主机部分含有反斜杠");
  if (!is_token(r.method)) return refused("请求方法无效");
  for (const auto& h : r.headers) {
    // The value is not shown: it is often a credential.
    if (!is_token(h.name)) return refused("请求头名称无效");
    if (has_control_byte(h.value, true)) return refused("请求头 " + h.name + " 的值含有换行或控制字符，未发送");
  }
  return std::nullopt;
}

// The statuses whose Location a followed request goes on to.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer learns while it runs.
struct Transfer {
  const BodySink* sink = nullptr;
  const HttpRequest* request = nullptr;
  std::string* body = nullptr;  // when not streamed
  std::size_t cap = 0;
  std::size_t received = 0;
  bool over_cap = false;
  bool cancelled = false;
  bool following = false;
  // The current answer's status and headers; `final_head` once its header
  // block ended and it is not a redirect libcurl goes on to follow.
  long status = 0;
  std::vector<HttpHeader> headers;
  bool has_location = false;
  bool final_head = false;
  // The answer is a redirect the client goes on to follow: its body is
  // dropped.
  bool redirect = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.has_location = false;
    t.final_head = false;
    t.redirect = false;
    t.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) t.status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    const bool interim = t.status >= 100 && t.status < 200;
    t.redirect = t.following && t.has_location && is_followed_redirect(t.status);
    t.final_head = !interim && !t.redirect;
    if (t.final_head && t.request != nullptr && t.request->on_head) {
      bool go = false;
      try {
        go = t.request->on_head(t.status, t.headers);
      } catch (...) {
        go = false;
      }
      if (!go) {
        t.cancelled = true;
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    HttpHeader h{std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1)))};
    if (text::iequals_ascii(h.name, "location")) t.has_location = true;
    t.headers.push_back(std::move(h));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.redirect) return n;
  if (n > t.cap - t.received) {
    t.over_cap = true;
    return 0;
  }
  t.received += n;
  const std::string_view piece(data, n);
  if (t.sink != nullptr) {
    bool go = false;
    try {
      go = (*t.sink)(t.status, piece);
    } catch (...) {
      go = false;
    }
    if (!go) {
      t.cancelled = true;
      return 0;
    }
  } else {
    t.body->append(piece);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  bool stop = false;
  try {
    stop = t.request->stop_requested();
  } catch (...) {
    stop = true;
  }
  if (stop) t.cancelled = true;
  return stop ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

std::string percent_encode(std::string_view s, bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The secret as it stands inside a JSON string: the one JSON writer's text
// of it without the quotes.
std::string json_escape(std::string_view s) {
  const std::string quoted = dump_compact(Json(std::string(s)));
  return quoted.substr(1, quoted.size() - 2);
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

struct HttpClient::Impl {
  HttpClientOptions options;
  std::map<std::string, std::string> environment;
  std::string user_agent;
  CURLSH* share = nullptr;
  // One lock per kind of shared data libcurl asks for.
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<const Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<const Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

std::string desktop_user_agent() { return "Kestrelmound-Desktop/" + std::string(kVersion); }

std::string status_text(long status) {
  // The phrases of the HTTP status code registry (RFC 9110 and its companions).
  static constexpr std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {421, "Misdirected Request"},
      {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::iequals_ascii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  int parts = 0;
  int first = -1;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = host.find('.', pos);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(pos, end - pos);
    if (part.empty() || part.size() > 3) return false;
    // "010" is octal to some readers and "099" a host name to others:
    // only the one spelling every reader takes for the same address.
    if (part.size() > 1 && part[0] == '0') return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (end == host.size()) break;
    pos = end + 1;
  }
  return parts == 4 && first == 127;
}

std::string proxy_for_url(std::string_view url, const std::map<std::string, std::string>& environment) {
  if (is_loopback_host(host_of(url))) return {};
  const std::string scheme = scheme_of(text::trim(url));
  std::string proxy;
  if (scheme == "http") proxy = lookup(environment, "http_proxy", "HTTP_PROXY");
  if (scheme == "https") proxy = lookup(environment, "https_proxy", "HTTPS_PROXY");
  if (proxy.empty()) proxy = lookup(environment, "all_proxy", "ALL_PROXY");
  if (proxy.empty()) return {};
  if (no_proxy_matches(host_of(url), lookup(environment, "no_proxy", "NO_PROXY"))) return {};
  return proxy;
}

std::string mask_secret(std::string_view text_in, std::string_view secret) {
  if (text::trim(secret).empty()) return std::string(text_in);
  std::vector<std::string> forms = {std::string(secret),
                                    std::string(text::trim(secret)),
                                    percent_encode(secret, false),
                                    percent_encode(secret, true),
                                    json_escape(secret),
                                    html_escape(secret),
                                    crypto::base64_encode(secret),
                                    crypto::base64_encode("Bearer " + std::string(secret))};
  // The longest first, so a form holding another is masked whole.
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(text_in);
  for (const auto& form : forms) {
    if (!form.empty()) out = text::replace_all(out, form, "••••");
  }
  return out;
}

Result<HttpClient> make_http_client(HttpClientOptions options) {
  global_init_once();
  auto impl = std::make_shared<HttpClient::Impl>();
  if (options.environment) {
    impl->environment = *options.environment;
  } else {
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) impl->environment[name] = v;
    }
  }
  impl->user_agent = options.user_agent.empty() ? desktop_user_agent() : options.user_agent;
  if (has_control_byte(impl->user_agent, true)) return fail("User-Agent 含有换行或控制字符");
  if (options.max_body_bytes == 0) options.max_body_bytes = kDefaultMaxBodyBytes;
  impl->options = std::move(options);

  impl->share = curl_share_init();
  if (impl->share == nullptr) return fail("libcurl 无法建立共享连接缓存");
  const HttpClient::Impl* self = impl.get();
  CURLSHcode sc = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &HttpClient::Impl::lock);
  if (sc == CURLSHE_OK) sc = curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Impl::unlock);
  if (sc == CURLSHE_OK) sc = curl_share_setopt(impl->share, CURLSHOPT_USERDATA, self);
  for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (sc == CURLSHE_OK) sc = curl_share_setopt(impl->share, CURLSHOPT_SHARE, d);
  }
  if (sc != CURLSHE_OK) return fail(std::string("libcurl: ") + curl_share_strerror(sc));
  return HttpClient(std::move(impl));
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  return send_streamed(request, BodySink{});
}

namespace {

// "scheme://host:port" of an address, the port spelled out, for telling
// whether a redirect leaves the origin its credentials were given for.
std::string origin_of(std::string_view url) {
  const std::string scheme = scheme_of(text::trim(url));
  std::string_view t = text::trim(url);
  if (auto sep = t.find("://"); sep != std::string_view::npos) t.remove_prefix(sep + 3);
  t = t.substr(0, t.find_first_of("/?#\\"));
  if (auto at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
  std::string_view port;
  if (t.starts_with('[')) {
    const auto close = t.find(']');
    if (close != std::string_view::npos && close + 1 < t.size() && t[close + 1] == ':') port = t.substr(close + 2);
  } else if (auto colon = t.rfind(':'); colon != std::string_view::npos) {
    port = t.substr(colon + 1);
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + host_of(url) + ":" + std::string(port);
}

// One exchange of a request, redirects not followed.
struct Hop {
  const HttpRequest* request = nullptr;
  std::string url;
  std::string method;
  const std::vector<HttpHeader>* headers = nullptr;
  const std::string* body = nullptr;  // null: no body
  std::string proxy;
  std::string no_proxy;
  long timeout_ms = 0;
};

// Returns the answer of one hop; `redirect_to` gets the address a followed
// redirect goes on to.
HttpResult<HttpResponse> perform(const HttpClient::Impl& impl, const Hop& h, const BodySink& sink, std::size_t cap,
                                 bool following, std::string& redirect_to) {
  const HttpClientOptions& o = impl.options;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{.stage = HttpStage::send, .text = "libcurl 无法建立请求"});
  CURL* e = easy.get();

  HttpResponse response;
  Transfer t;
  t.sink = sink ? &sink : nullptr;
  t.body = &response.body;
  t.cap = cap;
  t.following = following;
  t.request = h.request;

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& x : *h.headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    add_header(x.value.empty() ? x.name + ";" : x.name + ": " + x.value);
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  add_header("Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, h.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT, impl.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, h.timeout_ms);
  if (o.max_idle.count() > 0) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.max_idle.count()));
  if (o.stall_timeout.count() > 0) {
    // Less than one byte a second over the whole span counts as stalled.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = o.ca_file ? o.ca_file->string() : std::string();
  if (o.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, impl.share);
  std::unique_ptr<curl_slist, SlistFree> pins;
  for (const auto& pin : o.resolve) {
    curl_slist* next = curl_slist_append(pins.get(), pin.c_str());
    if (next != nullptr) {
      (void)pins.release();
      pins.reset(next);
    }
  }
  if (pins) curl_easy_setopt(e, CURLOPT_RESOLVE, pins.get());
  // An empty proxy turns off libcurl's own reading of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, h.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, h.no_proxy.c_str());
  // A proxy's answer to CONNECT is not the server's: kept out of the header
  // callback, it cannot pass for an answer whose body then failed.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (h.request->stop_requested) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  if (h.request->max_piece_bytes != 0) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(h.request->max_piece_bytes));
  }

  if (h.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (h.body == nullptr) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (h.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, h.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, h.body->data());
    if (h.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, h.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(e);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    HttpError err;
    const bool body_failed = t.over_cap || t.cancelled || t.final_head;
    err.stage = body_failed ? HttpStage::read : HttpStage::send;
    err.status = body_failed ? (t.status != 0 ? t.status : code) : 0;
    if (t.over_cap) {
      err.text = "响应正文超过 " + std::to_string(t.cap) + " 字节上限";
    } else if (t.cancelled) {
      err.text = "已取消";
    } else {
      err.text = errbuf[0] != '\0' ? std::string(text::trim(errbuf)) : std::string(curl_easy_strerror(rc));
      err.cause = curl_easy_strerror(rc);
    }
    return std::unexpected(std::move(err));
  }
  if (t.redirect) {
    char* location = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      redirect_to = location;
    }
  }
  response.status = code;
  response.headers = std::move(t.headers);
  return response;
}

}  // namespace

HttpResult<HttpResponse> HttpClient::send_streamed(const HttpRequest& request, const BodySink& sink) const {
  if (auto refusal = check_request(request)) return std::unexpected(*refusal);
  const HttpClientOptions& o = impl_->options;
  const auto started = std::chrono::steady_clock::now();

  std::string url(text::trim(request.url));
  if (o.https_only && scheme_of(url) != "https") {
    return std::unexpected(HttpError{.stage = HttpStage::refused, .text = "只允许 https:// 地址"});
  }
  std::string method = request.method;
  std::vector<HttpHeader> headers = request.headers;
  bool with_body = !(request.method == "GET" && request.body.empty()) && request.method != "HEAD";
  const std::size_t cap = request.max_body_bytes.value_or(0) != 0 ? *request.max_body_bytes : o.max_body_bytes;

  // Redirects are followed here rather than by libcurl, so every hop takes
  // the proxy its own address calls for and the origin rule for
  // credentials is this client's own.
  for (long hop = 0;; ++hop) {
    Hop h{.request = &request, .url = url, .method = method, .headers = &headers, .body = with_body ? &request.body : nullptr};
    if (o.proxy == ProxyMode::environment) {
      h.proxy = proxy_for_url(url, impl_->environment);
      h.no_proxy = lookup(impl_->environment, "no_proxy", "NO_PROXY");
    }
    if (o.total_timeout.count() > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      const auto left = o.total_timeout - spent;
      if (left.count() <= 0) return std::unexpected(HttpError{.stage = HttpStage::send, .text = "请求超时"});
      h.timeout_ms = static_cast<long>(left.count());
    }

    std::string next;
    auto answer = perform(*impl_, h, sink, cap, o.follow_redirects, next);
    if (!answer || next.empty()) return answer;

    if (hop + 1 > o.max_redirects) {
      return std::unexpected(
          HttpError{.stage = HttpStage::send, .text = "重定向超过 " + std::to_string(o.max_redirects) + " 次"});
    }
    const std::string scheme = scheme_of(next);
    if (scheme != "http" && scheme != "https") {
      return std::unexpected(HttpError{.stage = HttpStage::send,
                                       .text = "重定向地址只支持 http 与 https，不支持 " + scheme + "://"});
    }
    if (o.https_only && scheme != "https") {
      return std::unexpected(HttpError{.stage = HttpStage::send, .text = "重定向地址必须为 https://，不支持 " + scheme + "://"});
    }
    if (authority_has_backslash(next)) {
      return std::unexpected(HttpError{.stage = HttpStage::send, .text = "重定向地址的主机部分含有反斜杠"});
    }
    if (origin_of(next) != origin_of(url)) {
      std::erase_if(headers, [](const HttpHeader& x) {
        return text::iequals_ascii(x.name, "authorization") || text::iequals_ascii(x.name, "cookie");
      });
    }
    // As browsers do: 303 always, and 301 / 302 after a POST, go on as GET.
    if ((answer->status == 303 && method != "HEAD") || ((answer->status == 301 || answer->status == 302) && method == "POST")) {
      method = "GET";
      with_body = false;
    }
    url = std::move(next);
  }
}

}  // namespace km::platform
