// The browser host's HTTP server (cpp-httplib): the guard on Host, Origin and
// token, the page with the bridge script added, the invoke route and the
// event streams.
#include "shell/browser_host.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shell/bridge_script.h"
#include "util/crypto.h"

namespace km::shell {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
// A stalled event stream keeps at most this many frames; older ones go.
constexpr std::size_t kMaxQueuedFrames = 4096;
// How often an idle event stream sends a comment, which also notices a
// client that went away.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookie_value(const std::string& header, std::string_view name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

// SSE event names must be one line; anything else would break framing.
std::string sse_frame(std::string_view name, const OrderedJson& payload) {
  std::string clean;
  for (char c : name) clean += (c == '\r' || c == '\n') ? ' ' : c;
  // dump_compact never emits a raw newline, so the data is one line.
  return "event: " + clean + "\ndata: " + dump_compact(payload) + "\n\n";
}

struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
};

}  // namespace

struct BrowserHost::Impl {
  const AppConfig& config;
  lib::CommandHost& commands;
  EventHub& events;
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;
  std::string token;
  std::string page;  // index.html with the bridge script added
  AssetFiles files;
  std::mutex streams_mu;
  std::set<std::shared_ptr<EventStream>> streams;
  bool started = false;

  Impl(const AppConfig& c, lib::CommandHost& h, EventHub& e) : config(c), commands(h), events(e) {}

  std::string own_host() const { return std::string(kLoopback) + ":" + std::to_string(port); }
  std::string own_origin() const { return "http://" + own_host(); }

  // Returns the refusal status for a request from outside, or 0.
  int refusal(const httplib::Request& req) const {
    if (req.get_header_value("Host") != own_host()) return 403;
    if (req.has_header("Origin") && req.get_header_value("Origin") != own_origin()) return 403;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ") && same_secret(std::string_view(auth).substr(7), token)) return 0;
    if (!auth.empty()) return 401;
    // Only reads may carry the token as a query parameter or cookie: an
    // event stream cannot set headers, and sub-resources of the page carry
    // the cookie. Invoking a command always needs the header.
    if (req.method != "GET") return 401;
    if (req.has_param("token") && same_secret(req.get_param_value("token"), token)) return 0;
    if (same_secret(cookie_value(req.get_header_value("Cookie"), kTokenCookie), token)) return 0;
    return 401;
  }

  void set_common_headers(httplib::Response& res, std::string_view path) const {
    res.set_header("Content-Security-Policy", config.csp_header(path));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
  }

  Result<void> load_files() {
    auto unpacked = unpack_assets(config.assets);
    if (!unpacked) return std::unexpected(unpacked.error());
    files = std::move(*unpacked);
    auto it = files.find("/index.html");
    if (it == files.end()) return fail("界面资源缺少 index.html");
    page = it->second.second;
    const std::string tag = std::string("<script src=\"") + std::string(kBridgeScriptRoute) + "\"></script>";
    // Before the page's own module script, so the bridge exists when it runs.
    auto at = page.find("<script");
    if (at == std::string::npos) at = page.find("</head>");
    if (at == std::string::npos) return fail("界面资源 index.html 没有可放入桥接脚本的位置");
    page.insert(at, tag + "\n    ");
    return {};
  }

  void serve_page(const httplib::Request& req, httplib::Response& res) {
    set_common_headers(res, "/index.html");
    if (req.has_param("token")) {
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    res.set_content(page, "text/html; charset=utf-8");
  }

  void serve_invoke(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.path.substr(kInvokeRoutePrefix.size());
    set_common_headers(res, req.path);
    Json args = Json::object();
    if (!req.body.empty()) {
      auto parsed = parse_json(req.body);
      if (!parsed || !parsed->is_object()) {
        res.status = 400;
        res.set_content(dump_compact(OrderedJson{{"err", "请求体必须是一个 JSON 对象"}}), "application/json");
        return;
      }
      args = std::move(*parsed);
    }
    auto answer = std::make_shared<std::promise<lib::CommandAnswer>>();
    auto future = answer->get_future();
    commands.invoke(name, args, [answer](lib::CommandAnswer a) { answer->set_value(std::move(a)); });
    const lib::CommandAnswer result = future.get();
    OrderedJson body = OrderedJson::object();
    if (result) body["ok"] = *result;
    else body["err"] = result.error().text;
    res.set_content(dump_compact(body), "application/json");
  }

  void serve_events(httplib::Response& res) {
    auto stream = std::make_shared<EventStream>();
    {
      std::lock_guard lock(streams_mu);
      streams.insert(stream);
    }
    const auto sub = events.subscribe([stream](std::string_view name, const OrderedJson& payload) {
      std::lock_guard lock(stream->mu);
      if (stream->closed) return;
      if (stream->frames.size() >= kMaxQueuedFrames) stream->frames.pop_front();
      stream->frames.push_back(sse_frame(name, payload));
      stream->cv.notify_one();
    });
    set_common_headers(res, kEventsRoute);
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            const std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::unique_lock lock(stream->mu);
          stream->cv.wait_for(lock, kKeepAliveInterval, [&] { return stream->closed || !stream->frames.empty(); });
          if (stream->closed) return false;
          std::string out;
          while (!stream->frames.empty()) {
            out += stream->frames.front();
            stream->frames.pop_front();
          }
          lock.unlock();
          if (out.empty()) out = ": keep-alive\n\n";
          return sink.is_writable() && sink.write(out.data(), out.size());
        },
        [this, stream, sub](bool) {
          events.unsubscribe(sub);
          std::lock_guard lock(streams_mu);
          streams.erase(stream);
        });
  }

  void close_streams() {
    std::lock_guard lock(streams_mu);
    for (const auto& s : streams) {
      std::lock_guard l(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }
};

BrowserHost::BrowserHost(const AppConfig& config, lib::CommandHost& commands, EventHub& events)
    : impl_(std::make_unique<Impl>(config, commands, events)) {}

BrowserHost::~BrowserHost() { stop(); }

Result<void> BrowserHost::start(std::string token) {
  Impl& m = *impl_;
  if (m.started) return fail("浏览器界面服务已在运行");
  if (token.empty()) {
    unsigned char raw[32];
    crypto::random_bytes(raw, sizeof raw);
    token = crypto::to_hex(raw, sizeof raw);
  }
  m.token = std::move(token);
  if (auto loaded = m.load_files(); !loaded) return loaded;

  m.server.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response& res) {
    if (const int status = m.refusal(req)) {
      res.status = status;
      res.set_content(status == 401 ? "missing or wrong token" : "forbidden host or origin", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  m.server.Get("/", [&m](const httplib::Request& req, httplib::Response& res) { m.serve_page(req, res); });
  m.server.Get("/index.html", [&m](const httplib::Request& req, httplib::Response& res) { m.serve_page(req, res); });
  m.server.Get(std::string(kBridgeScriptRoute), [&m](const httplib::Request& req, httplib::Response& res) {
    m.set_common_headers(res, req.path);
    res.set_content(std::string(bridge_script()), "text/javascript; charset=utf-8");
  });
  m.server.Get(std::string(kEventsRoute), [&m](const httplib::Request&, httplib::Response& res) { m.serve_events(res); });
  m.server.Post(std::string(kInvokeRoutePrefix) + "([A-Za-z0-9_.\\-]+)",
                [&m](const httplib::Request& req, httplib::Response& res) { m.serve_invoke(req, res); });
  m.server.Get(".*", [&m](const httplib::Request& req, httplib::Response& res) {
    auto it = m.files.find(req.path);
    if (it == m.files.end() || req.path == "/index.html") {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    m.set_common_headers(res, req.path);
    res.set_content(it->second.second, it->second.first.c_str());
  });

  const int port = m.server.bind_to_any_port(std::string(kLoopback));
  if (port <= 0) return fail("浏览器界面服务无法绑定 127.0.0.1 的端口");
  m.port = static_cast<std::uint16_t>(port);
  m.started = true;
  m.thread = std::thread([&m] { m.server.listen_after_bind(); });
  // stop() is lost on a server that has not begun listening; wait for it.
  while (!m.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void BrowserHost::stop() {
  Impl& m = *impl_;
  if (!m.started) return;
  m.started = false;
  m.close_streams();
  m.server.stop();
  if (m.thread.joinable()) m.thread.join();
}

std::uint16_t BrowserHost::port() const { return impl_->port; }
const std::string& BrowserHost::token() const { return impl_->token; }
std::string BrowserHost::url() const {
  return "http://" + impl_->own_host() + "/?token=" + impl_->token;
}

}  // namespace km::shell
