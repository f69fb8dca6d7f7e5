// The browser host's HTTP server (cpp-httplib): the guard on Host, Origin and
// token, the page with the bridge script added, the invoke route and the
// event streams.
#include "shell/browser_host.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <thread>

#include "lib/router/worker_pool.h"
#include "shell/bridge_script.h"
#include "util/crypto.h"

namespace km::shell {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
// A stalled event stream keeps at most this many frames; older ones go.
constexpr std::size_t kMaxQueuedFrames = 4096;
// How often an idle event stream sends a comment (proxies and browsers drop
// a silent stream); a client that went away is noticed at once, not then.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);

// Connections. Each one has a thread of its own from a pool that grows up
// to kMaxConnectionThreads, so open event streams and slow clients never
// take the threads that answer commands; the deadlines below cut idle and
// slow clients, whoever they are (no token is needed to connect).
constexpr std::size_t kMaxConnectionThreads = 256;
// More simultaneous event streams than this are refused (503): a page keeps
// one, and a reloaded page's old one ends as soon as its client leaves.
constexpr std::size_t kMaxEventStreams = 32;
// A connection that sends nothing for this long is closed, before its first
// request and between requests.
constexpr int kIdleTimeoutSeconds = 5;
// A request line and headers must arrive in full within this time of their
// first byte, however slowly they trickle in.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// An admitted request's body must arrive in full within this time.
constexpr auto kBodyDeadline = std::chrono::seconds(60);
// One read or write that makes no progress for this long fails.
constexpr int kIoTimeoutSeconds = 5;
// Command bodies larger than this are refused with 413.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
// Command answers are sent as they are: the HTTP library brotli-compresses a
// bare "application/json" body at its slowest setting, which cost about
// 0.8 s for one page image's answer over loopback. With the charset named the
// library leaves the body alone.
constexpr const char* kInvokeAnswerType = "application/json; charset=utf-8";
// Stopping waits this long for connections still busy (a command that does
// not end); then the process goes on to exit without them.
constexpr auto kStopGrace = std::chrono::seconds(2);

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

// One command's answer on its way to the page: the pieces a command writes
// while it works (AnswerStream), handed to the connection's thread in
// order, or the answer itself for a command that writes none. A command
// that writes faster than the page reads waits once this much is queued, so
// a large answer is never held whole; a page that goes away ends its wait.
class AnswerPieces final : public lib::AnswerStream {
 public:
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;
  enum class Next { kPiece, kEnd, kFailed };

  bool write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || queued_ < kMaxQueuedBytes; });
    if (closed_) return false;
    queue_.emplace_back(bytes);
    queued_ += bytes.size();
    started_ = true;
    ready_.notify_all();
    return true;
  }
  void finish(lib::CommandAnswer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
    ready_.notify_all();
  }
  // The page has gone, or has had everything: a waiting writer gives up.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.notify_all();
  }
  // Waits for the first piece (true) or the answer of a command that wrote
  // none (false).
  bool wait_first_piece() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return started_ || answer_.has_value(); });
    return started_;
  }
  lib::CommandAnswer take_answer() {
    std::lock_guard lock(mu_);
    return std::move(*answer_);
  }
  // Waits for the next piece; kEnd once the command answered after its last
  // one, kFailed when it failed.
  Next next(std::string& piece) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !queue_.empty() || answer_.has_value(); });
    if (!queue_.empty()) {
      piece = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= piece.size();
      room_.notify_all();
      return Next::kPiece;
    }
    return *answer_ ? Next::kEnd : Next::kFailed;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool started_ = false, closed_ = false;
  std::optional<lib::CommandAnswer> answer_;
};

// The queue of one event stream; the connection's thread sleeps in poll()
// on `wake` and on its socket, so new frames, a stop and a departed client
// all end the wait at once.
struct EventStream {
  std::mutex mu;
  std::deque<std::string> frames;
  bool closed = false;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() {
    if (wake >= 0) ::close(wake);
  }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t n;
    [[maybe_unused]] auto r = ::read(wake, &n, sizeof n);
  }
};

using Clock = std::chrono::steady_clock;

int millis_until(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// Returns the poll() result for `events` on `fd`, retrying on signals.
int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r >= 0 || errno != EINTR) return r > 0 ? p.revents : r;
  }
}

// One accepted connection as cpp-httplib reads and writes it: buffered reads
// that give up at the connection's deadline as well as after a read that
// makes no progress, and writes that never raise SIGPIPE.
class Connection final : public httplib::Stream {
 public:
  explicit Connection(int sock) : sock_(sock) {}

  int socket() const override { return sock_; }

  // Waits for the next request; false when the client stays silent.
  bool await_request() {
    deadline_.reset();
    if (buffered() == 0 && poll_one(sock_, POLLIN, kIdleTimeoutSeconds * 1000) <= 0) return false;
    deadline_ = Clock::now() + kHeadDeadline;
    return true;
  }
  // The request's headers passed the guard: its body gets its own time.
  void admit() { deadline_ = Clock::now() + kBodyDeadline; }
  // The request is read in full; the handler's time is its own.
  void read_done() { deadline_.reset(); }

  bool is_readable() const override { return buffered() > 0 || wait(POLLIN, true); }

  bool is_writable() const override {
    if (!wait(POLLOUT, false)) return false;
    char c;
    // A client that closed its end reads as end of file.
    return ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered() == 0) {
      if (!is_readable()) return -1;
      ssize_t n;
      do n = ::recv(sock_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, buffered());
    std::memcpy(ptr, buf_ + begin_, take);
    begin_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, false)) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }

 private:
  std::size_t buffered() const { return end_ - begin_; }

  // Waits for `events` at most kIoTimeoutSeconds; a read never waits past
  // the deadline.
  bool wait(short events, bool reading) const {
    int timeout = kIoTimeoutSeconds * 1000;
    if (reading && deadline_) {
      timeout = std::min(timeout, millis_until(*deadline_));
      if (timeout == 0) return false;
    }
    const int r = poll_one(sock_, events, timeout);
    return r > 0 && (r & (events | POLLHUP | POLLERR));
  }

  void address(bool local, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((local ? ::getsockname(sock_, sa, &len) : ::getpeername(sock_, sa, &len)) != 0 || addr.ss_family != AF_INET) {
      return;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  int sock_;
  std::optional<Clock::time_point> deadline_;
  char buf_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The connection the calling thread serves: handlers run on it.
thread_local Connection* t_connection = nullptr;

// The live connections' sockets, so that stopping can end the idle ones at
// once. A socket leaves the set before it is closed, so its number is never
// shut down after the system gave it to someone else.
struct LiveSockets {
  std::mutex mu;
  std::set<int> socks;
  bool stopping = false;
  // Returns false once stopping: the connection is then not served.
  bool add(int s) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    socks.insert(s);
    return true;
  }
  void remove(int s) {
    std::lock_guard lock(mu);
    socks.erase(s);
  }
  void shutdown_all() {
    std::lock_guard lock(mu);
    stopping = true;
    for (int s : socks) ::shutdown(s, SHUT_RDWR);
  }
};

// cpp-httplib's server with our own connection loop: the same request
// handling (process_request), read through Connection.
class Server final : public httplib::Server {
 public:
  explicit Server(LiveSockets& live) : live_(live) {}

 private:
  bool process_and_close_socket(int sock) override {
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    bool ok = false;
    if (live_.add(sock)) {
      ok = true;
      Connection conn(sock);
      t_connection = &conn;
      for (std::size_t served = 0; served < keep_alive_max_count_ && is_running(); ++served) {
        if (!conn.await_request()) break;
        bool closed = false;
        const bool last = served + 1 == keep_alive_max_count_ || !is_running();
        ok = process_request(conn, last, closed, nullptr);
        if (!ok || closed) break;
      }
      t_connection = nullptr;
      live_.remove(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  LiveSockets& live_;
};

// Runs each connection on the worker pool; stopping waits only kStopGrace
// for connections still busy and reports whether any was left behind.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(std::atomic<bool>& left_behind)
      : pool_({.min_threads = 2, .max_threads = kMaxConnectionThreads, .idle_timeout = std::chrono::seconds(10)}),
        left_behind_(left_behind) {}
  void enqueue(std::function<void()> fn) override { (void)pool_.submit(std::move(fn)); }
  void shutdown() override {
    if (!pool_.shutdown(kStopGrace)) left_behind_ = true;
  }

 private:
  lib::WorkerPool pool_;
  std::atomic<bool>& left_behind_;
};

}  // namespace

struct BrowserHost::Impl {
  const AppConfig& config;
  lib::CommandHost& commands;
  EventHub& events;
  LiveSockets live;
  Server server{live};
  // Set when stopping gave up on a busy connection: its thread still uses
  // this object, which then must outlive the host.
  std::atomic<bool> left_behind{false};
  std::thread thread;
  std::uint16_t port = 0;
  std::string token;
  std::string page;  // index.html with the bridge script added
  AssetFiles files;
  mutable std::mutex streams_mu;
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
    if (t_connection) t_connection->read_done();
    // The name as the page sent it (percent-decoded by the server): the
    // router answers an unknown one, whatever it holds.
    const std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    set_common_headers(res, req.path);
    auto refuse = [&res](const std::string& text) {
      res.status = 400;
      res.set_content(dump_compact(OrderedJson{{"err", text}}), kInvokeAnswerType);
    };
    // A value that is not an object goes to the router as it is; there it
    // has no keys. Only text that is not JSON at all is refused here.
    Json args = Json::object();
    if (!req.body.empty()) {
      if (json_nesting_exceeds(req.body)) return refuse(body_too_deep_text());
      auto parsed = parse_json(req.body);
      if (!parsed) return refuse("请求体必须是一个 JSON 对象");
      if (auto repeated = first_repeated_key(req.body)) {
        // Answered as the router answers any argument it cannot read.
        res.set_content(dump_compact(OrderedJson{{"err", repeated_key_refusal(name, *repeated)}}), kInvokeAnswerType);
        return;
      }
      args = std::move(*parsed);
    }
    auto pieces = std::make_shared<AnswerPieces>();
    commands.invoke_streamed(name, args, pieces, [pieces](lib::CommandAnswer a) { pieces->finish(std::move(a)); });
    if (pieces->wait_first_piece()) return send_streamed_answer(res, pieces);
    auto result = std::make_shared<lib::CommandAnswer>(pieces->take_answer());
    if (*result) {
      if (const JsonBytes* text = written_text(**result)) return send_written_answer(res, result, *text);
    }
    OrderedJson body = OrderedJson::object();
    if (*result) body["ok"] = **result;
    else body["err"] = result->error().text;
    res.set_content(dump_compact(body), kInvokeAnswerType);
  }

  // Sends `{"ok":<text>}` for an answer already written as text, from the
  // answer's own bytes: a large answer is never copied into a second body.
  static void send_written_answer(httplib::Response& res, std::shared_ptr<lib::CommandAnswer> owner,
                                  const JsonBytes& text) {
    constexpr std::string_view kHead = "{\"ok\":";
    constexpr std::string_view kTail = "}";
    constexpr std::size_t kSlice = std::size_t{1} << 20;
    const std::size_t total = kHead.size() + text.size() + kTail.size();
    const char* bytes = reinterpret_cast<const char*>(text.data());
    const std::size_t n = text.size();
    res.set_content_provider(
        total, kInvokeAnswerType,
        [owner = std::move(owner), bytes, n, kHead, kTail, kSlice](std::size_t offset, std::size_t length,
                                                                   httplib::DataSink& sink) {
          // The three parts as one run of bytes: the head, the text, the tail.
          std::size_t left = std::min(length, kSlice);
          while (left > 0) {
            std::string_view part;
            if (offset < kHead.size()) part = kHead.substr(offset);
            else if (offset < kHead.size() + n) part = std::string_view(bytes + offset - kHead.size(), n - (offset - kHead.size()));
            else part = kTail.substr(offset - kHead.size() - n);
            part = part.substr(0, left);
            if (part.empty()) break;
            if (!sink.write(part.data(), part.size())) return false;
            offset += part.size();
            left -= part.size();
          }
          return true;
        });
  }

  // Sends `{"ok":<text>}` for an answer whose text the command writes while
  // the page reads it, each piece as it comes; an answer that fails after
  // its first piece can only be cut off.
  static void send_streamed_answer(httplib::Response& res, std::shared_ptr<AnswerPieces> pieces) {
    res.set_chunked_content_provider(
        kInvokeAnswerType,
        [pieces, head = true](std::size_t, httplib::DataSink& sink) mutable {
          if (head) {
            head = false;
            constexpr std::string_view kHead = "{\"ok\":";
            return sink.write(kHead.data(), kHead.size());
          }
          std::string piece;
          switch (pieces->next(piece)) {
            case AnswerPieces::Next::kPiece:
              return sink.write(piece.data(), piece.size());
            case AnswerPieces::Next::kEnd:
              if (!sink.write("}", 1)) return false;
              sink.done();
              return true;
            case AnswerPieces::Next::kFailed:
              break;
          }
          return false;
        },
        [pieces](bool) { pieces->close(); });
  }

  void serve_events(httplib::Response& res) {
    if (t_connection) t_connection->read_done();
    auto stream = std::make_shared<EventStream>();
    {
      std::lock_guard lock(streams_mu);
      if (streams.size() >= kMaxEventStreams || stream->wake < 0 || !t_connection) {
        res.status = 503;
        res.set_content("too many event streams", "text/plain");
        return;
      }
      streams.insert(stream);
    }
    const int sock = t_connection->socket();
    const auto sub = events.subscribe([stream](std::string_view name, const OrderedJson& payload) {
      std::lock_guard lock(stream->mu);
      if (stream->closed) return;
      if (stream->frames.size() >= kMaxQueuedFrames) stream->frames.pop_front();
      stream->frames.push_back(sse_frame(name, payload));
      stream->signal();
    });
    set_common_headers(res, kEventsRoute);
    // The provider runs on this connection's thread, so `sock` stays open
    // for as long as it is called.
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, sock, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            const std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          pollfd waits[2] = {{sock, POLLRDHUP, 0}, {stream->wake, POLLIN, 0}};
          const int timeout = static_cast<int>(std::chrono::milliseconds(kKeepAliveInterval).count());
          int r;
          do r = ::poll(waits, 2, timeout);
          while (r < 0 && errno == EINTR);
          if (r < 0 || (waits[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return false;
          stream->drain();
          std::string out;
          {
            std::lock_guard lock(stream->mu);
            if (stream->closed) return false;
            while (!stream->frames.empty()) {
              out += stream->frames.front();
              stream->frames.pop_front();
            }
          }
          if (out.empty()) out = ": keep-alive\n\n";
          return sink.write(out.data(), out.size());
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
      s->signal();
    }
  }
};

BrowserHost::BrowserHost(const AppConfig& config, lib::CommandHost& commands, EventHub& events)
    : impl_(std::make_unique<Impl>(config, commands, events)) {}

BrowserHost::~BrowserHost() {
  stop();
  // A connection still busy in a command that never ended uses the server
  // and the state behind it; the process is about to end, so they stay.
  if (impl_->left_behind) (void)impl_.release();
}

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

  m.server.set_read_timeout(kIoTimeoutSeconds, 0);
  m.server.set_write_timeout(kIoTimeoutSeconds, 0);
  m.server.set_keep_alive_timeout(kIdleTimeoutSeconds);
  m.server.set_payload_max_length(kMaxBodyBytes);
  m.server.set_tcp_nodelay(true);
  m.server.new_task_queue = [&m] { return new ConnectionQueue(m.left_behind); };
  m.server.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response& res) {
    if (const int status = m.refusal(req)) {
      res.status = status;
      res.set_content(status == 401 ? "missing or wrong token" : "forbidden host or origin", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (t_connection) t_connection->admit();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  m.server.Get("/", [&m](const httplib::Request& req, httplib::Response& res) { m.serve_page(req, res); });
  m.server.Get("/index.html", [&m](const httplib::Request& req, httplib::Response& res) { m.serve_page(req, res); });
  m.server.Get(std::string(kBridgeScriptRoute), [&m](const httplib::Request& req, httplib::Response& res) {
    m.set_common_headers(res, req.path);
    res.set_content(std::string(bridge_script()), "text/javascript; charset=utf-8");
  });
  m.server.Get(std::string(kEventsRoute), [&m](const httplib::Request&, httplib::Response& res) { m.serve_events(res); });
  m.server.Post(std::string(kInvokeRoutePrefix) + "(.*)",
                [&m](const httplib::Request& req, httplib::Response& res) { m.serve_invoke(req, res); });
  m.server.Get(".*", [&m](const httplib::Request& req, httplib::Response& res) {
    if (t_connection) t_connection->read_done();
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
  // Idle connections and event streams end now; a connection inside a
  // command is waited for at most kStopGrace (ConnectionQueue::shutdown).
  m.live.shutdown_all();
  if (m.thread.joinable()) m.thread.join();
}

std::size_t BrowserHost::open_event_streams() const {
  std::lock_guard lock(impl_->streams_mu);
  return impl_->streams.size();
}

std::uint16_t BrowserHost::port() const { return impl_->port; }
const std::string& BrowserHost::token() const { return impl_->token; }
std::string BrowserHost::url() const {
  return "http://" + impl_->own_host() + "/?token=" + impl_->token;
}

}  // namespace km::shell
