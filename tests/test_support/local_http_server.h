// An HTTP (or HTTPS) server on 127.0.0.1 inside the test process, on a free
// port, that records every request it gets: the peer the HTTP client and the
// page translation tests talk to. Handlers are added before start().
//
//   km::test::LocalHttpServer s;
//   s.server->Post("/v1/chat/completions", [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
//   s.start();
//   client.send({.method = "POST", .url = s.url("/v1/chat/completions")});
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/wait.h"

namespace km::test {

// One request as the server read it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

class LocalHttpServer {
 public:
  LocalHttpServer() : server(std::make_unique<httplib::Server>()) { record(); }
  // An HTTPS server with the certificate and key files given.
  LocalHttpServer(const std::filesystem::path& cert, const std::filesystem::path& key)
      : server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    record();
  }
  ~LocalHttpServer() {
    server->stop();
    if (thread_.joinable()) thread_.join();
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Binds a free port and serves on a thread of its own; false when it could not.
  bool start() {
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    thread_ = std::thread([this] { server->listen_after_bind(); });
    return wait_until([this] { return server->is_running(); }, std::chrono::seconds(10));
  }

  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  std::unique_ptr<httplib::Server> server;
  int port = 0;

 private:
  void record() {
    // Runs as each answer is about to be written: the body has been read by
    // then, and the client cannot have the answer before it is recorded.
    server->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.method, req.target, req.headers, req.body});
    });
  }

  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace km::test
