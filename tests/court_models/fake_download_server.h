// A download server on 127.0.0.1 for the engine download tests, over plain
// sockets so every answer is exactly what a test asks for: Range honoured
// (206, 416) or ignored (200), a bare status, a body cut short, a range that
// starts elsewhere, or a body held open until the client goes. Every request
// is logged with its Range header. One thread per connection; the
// destructor stops them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace km::test {

// Serves prepared HTTP answers on a loopback port. One thread accepts connections and gives each
// to a worker, which reads a single request, logs it, copies the route for its path and answers by
// the route's mode. Routes, log and worker list share one mutex, which is not held while an answer
// is sent. start() must succeed, and be called only once, before base() or url() give a usable
// address; routes may be added or replaced before or after it.
class FakeDownloadServer {
 public:
  enum class Mode {
    kHonourRange,  // 200 whole, 206 from the asked offset, 416 past the end
    kIgnoreRange,  // always 200 with the whole body
    kStatus,       // the status alone, empty body
    kCutShort,     // as kHonourRange, but the connection closes after `limit` bytes
    kMisaligned,   // a Range answered 206 from byte 0
    kHold,         // as kCutShort, then held open until the client closes (or release())
  };
  struct Route {
    Mode mode = Mode::kHonourRange;
    std::string body;
    int status = 200;
    // Counts body bytes from the asked offset, not from the file's start; 0 sends the header
    // alone. Only kCutShort and kHold read it.
    std::size_t limit = 0;
  };
  struct Logged {
    std::string path;
    std::string range;  // "" when none was sent
  };

  FakeDownloadServer() = default;
  // The order matters. stop_ comes first so the accept loop does not retry, shutdown wakes the
  // blocked accept, and the socket is closed only after the join, so its number cannot be reused
  // under the acceptor.
  ~FakeDownloadServer() {
    stop_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      // The list is taken out under the lock but joined without it, because a worker needs mu_ to
      // log its request and could otherwise never finish.
      std::lock_guard l(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  FakeDownloadServer(const FakeDownloadServer&) = delete;
  FakeDownloadServer& operator=(const FakeDownloadServer&) = delete;

  void route(const std::string& path, Route r) {
    std::lock_guard l(mu_);
    routes_[path] = std::move(r);
  }

  bool start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port was left at 0, so the system chooses a free one and getsockname reads it back.
    // After a failure the socket stays open for the destructor to close.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  std::vector<Logged> requests() const {
    std::lock_guard l(mu_);
    return log_;
  }
  // Ends every held answer.
  void release() { released_ = true; }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard l(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
      // One send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that
      // has gone, as after a cancel, from ending the process with SIGPIPE.
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  static std::string head(int status, std::size_t length, const std::string& extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n" + extra + "\r\n";
  }

  void serve(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = req.find(' ');
    const auto sp2 = req.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string range;
    // pos rests on the line end before a header line. The last line end closes the request, so
    // there pos + 2 equals the size and the loop stops.
    for (std::size_t pos = req.find("\r\n"); pos != std::string::npos && pos + 2 < req.size();) {
      const auto end = req.find("\r\n", pos + 2);
      const std::string line = req.substr(pos + 2, end - pos - 2);
      if (line.size() > 6 && (line.rfind("Range:", 0) == 0 || line.rfind("range:", 0) == 0)) {
        range = line.substr(6);
        while (!range.empty() && range.front() == ' ') range.erase(0, 1);
      }
      pos = end;
    }
    Route r;
    bool found = false;
    {
      std::lock_guard l(mu_);
      // Logged before the lookup and the answer, so unknown paths count too and a test can see a
      // request while its answer is held.
      log_.push_back({path, range});
      if (auto it = routes_.find(path); it != routes_.end()) {
        r = it->second;
        found = true;
      }
    }
    if (!found) r = Route{.mode = Mode::kStatus, .status = 404};
    std::size_t offset = 0;
    const bool ranged = range.rfind("bytes=", 0) == 0;
    // Parsing stops at the dash: bytes=50000- gives 50000, and an end after the dash is ignored.
    if (ranged) offset = std::stoull(range.substr(6));
    const std::string& body = r.body;

    switch (r.mode) {
      case Mode::kStatus:
        send_all(fd, head(r.status, 0));
        break;
      case Mode::kIgnoreRange:
        send_all(fd, head(200, body.size()) + body);
        break;
      case Mode::kMisaligned:
        send_all(fd, head(206, body.size(),
                          "Content-Range: bytes 0-" + std::to_string(body.size() - 1) + "/" +
                              std::to_string(body.size()) + "\r\n") +
                         body);
        break;
      case Mode::kHonourRange:
      case Mode::kCutShort:
      case Mode::kHold: {
        // An offset equal to the size is already past the end: asking for byte 153600 of a
        // 153600-byte body gives 416.
        if (ranged && offset >= body.size()) {
          send_all(fd, head(416, 0, "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n"));
          break;
        }
        const std::string rest = body.substr(offset);
        // For offset 50000 of 153600 bytes the range reads 50000-153599/153600 and the length is
        // 103600.
        std::string h = ranged ? head(206, rest.size(),
                                      "Content-Range: bytes " + std::to_string(offset) + "-" +
                                          std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                                          "\r\n")
                               : head(200, rest.size());
        if (r.mode == Mode::kHonourRange) {
          send_all(fd, h + rest);
          break;
        }
        // The header has promised all of rest, so a smaller limit leaves the client short of its
        // Content-Length.
        send_all(fd, h + rest.substr(0, std::min(r.limit, rest.size())));
        if (r.mode == Mode::kHold) hold(fd);
        break;
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Waits until the client closes, release() or the server's end; bounded.
  void hold(int fd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!released_ && !stop_ && std::chrono::steady_clock::now() < end) {
      // The wait is only 10 ms, so release() or the destructor is noticed soon even if the client
      // stays silent.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char c;
        // Readable with nothing to read means the client has closed; bytes that do arrive are
        // dropped and the wait goes on.
        if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) return;
      }
    }
  }

  // The value -1 means no socket, which lets the destructor run on a server that was not started.
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Logged> log_;
  std::vector<std::thread> workers_;
};

}  // namespace km::test
