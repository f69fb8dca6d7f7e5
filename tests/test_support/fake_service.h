// The scripted stand-in for the maker's service (fake_service.py) as a child
// of the test: a route table of replies (status, body, headers, delay, a
// dropped connection, a reply held until the test releases it), the log of
// every request it read, and an HTTPS mode
// with a throw-away certificate made by openssl for the test.
//
//   km::test::FakeService service;
//   service.route("GET", "/cdn-cgi/trace", {{.status = 200, .body = "loc=DE\n"}});
//   ... point the code at service.base_url() ...
//   EXPECT_EQ(service.requests().size(), 1u);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_support/temp_dir.h"
#include "util/crypto.h"
#include "util/json.h"

namespace km::test {

// One reply of a route. Absent headers: "Content-Type: application/json".
struct FakeReply {
  int status = 200;
  std::string body;
  std::optional<std::map<std::string, std::string>> headers;
  int delay_ms = 0;
  // Close the connection after reading the request, without any answer.
  bool drop = false;
  // Not empty: the reply waits until release(hold) (the request is logged
  // at once), so a test puts a late reply after its own steps, not a delay.
  std::string hold;
};

// One request as the fake read it.
struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name in any letter case, or none.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

class FakeService {
 public:
  enum class Scheme { http, https };

  explicit FakeService(Scheme scheme = Scheme::http) : scheme_(scheme) {
    std::vector<std::string> args = {(std::filesystem::path(KM_SOURCE_ROOT) / "tests/test_support/fake_service.py").string()};
    if (scheme == Scheme::https) {
      tls_dir_ = std::make_unique<TempDir>();
      cert_ = tls_dir_->path() / "cert.pem";
      const auto key = tls_dir_->path() / "key.pem";
      const std::string cmd =
          "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
          "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" + cert_.string() +
          "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "openssl could not make the test certificate";
        return;
      }
      args.insert(args.end(), {"--tls", cert_.string(), key.string()});
    }
    platform::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = std::move(args);
    cmd.stdin_mode = platform::Stdio::kPipe;
    cmd.stdout_mode = platform::Stdio::kPipe;
    cmd.stderr_mode = platform::Stdio::kInherit;
    auto started = platform::spawn(cmd);
    if (!started) {
      ADD_FAILURE() << "the fake service did not start: " << started.error().text;
      return;
    }
    child_ = std::move(*started);
    stdin_ = child_->take_stdin();
    lines_ = std::make_unique<platform::LineReader>(child_->take_stdout());
    auto first = lines_->next_line();
    if (first && *first) port_ = std::stoi(**first);
    if (port_ == 0) ADD_FAILURE() << "the fake service printed no port";
  }
  ~FakeService() {
    stdin_.close();
    if (child_ && !child_->wait_for(std::chrono::seconds(5)).value_or(std::nullopt)) {
      child_->kill();
      (void)child_->wait();
    }
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}" (or https), no trailing slash.
  std::string base_url() const {
    return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string url(const std::string& path) const { return base_url() + path; }
  // The fake under a name that is not this machine's, as a remote service is
  // reached ("http://service.test:{port}"), and the pin of that name to
  // 127.0.0.1 a client needs to get there (HttpClientOptions::resolve).
  std::string named_url(const std::string& path) const {
    return std::string(scheme_ == Scheme::https ? "https" : "http") + "://service.test:" + std::to_string(port_) + path;
  }
  std::vector<std::string> name_pin() const { return {"service.test:" + std::to_string(port_) + ":127.0.0.1"}; }
  // The certificate a client must trust in HTTPS mode.
  const std::filesystem::path& certificate() const { return cert_; }

  // Makes `method` `path` answer `replies` in turn (the last one repeats).
  void route(const std::string& method, const std::string& path, const std::vector<FakeReply>& replies) {
    Json list = Json::array();
    for (const auto& r : replies) {
      Json one = {{"status", r.status}, {"body", r.body}, {"delay_ms", r.delay_ms}, {"drop", r.drop}};
      if (r.headers) one["headers"] = *r.headers;
      if (!r.hold.empty()) one["hold"] = r.hold;
      list.push_back(std::move(one));
    }
    (void)ask({{"op", "route"}, {"method", method}, {"path", path}, {"replies", std::move(list)}});
  }
  // Shorthand: one JSON reply.
  void route_json(const std::string& method, const std::string& path, int status, const Json& body) {
    route(method, path, {{.status = status, .body = body.dump()}});
  }

  // Returns every request read so far, oldest first.
  std::vector<FakeRequest> requests() {
    std::vector<FakeRequest> out;
    const Json answer = ask({{"op", "log"}});
    if (!answer.contains("requests")) return out;
    for (const auto& r : answer["requests"]) {
      FakeRequest one{r.value("method", ""), r.value("target", ""), {}, {}};
      for (const auto& h : r["headers"]) one.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      one.body = decode_base64(r.value("body_b64", ""));
      out.push_back(std::move(one));
    }
    return out;
  }
  // Returns the targets of every request so far, "GET /path?query" each.
  std::vector<std::string> request_lines() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Lets every reply held on `name` go, now and later.
  void release(const std::string& name) { (void)ask({{"op", "release"}, {"name", name}}); }
  // Releases every held reply, forgets every route and the log.
  void reset() { (void)ask({{"op", "reset"}}); }

 private:
  Json ask(const Json& command) {
    if (!child_ || !lines_) return Json::object();
    if (auto w = stdin_.write_all(command.dump() + "\n"); !w) {
      ADD_FAILURE() << "the fake service stopped: " << w.error().text;
      return Json::object();
    }
    auto line = lines_->next_line();
    if (!line || !*line) {
      ADD_FAILURE() << "the fake service did not answer";
      return Json::object();
    }
    auto parsed = Json::parse(**line, nullptr, false);
    return parsed.is_discarded() ? Json::object() : parsed;
  }

  static std::string decode_base64(const std::string& in) {
    return crypto::base64_decode(in, crypto::Base64Alphabet::standard, crypto::Base64Padding::required).value_or("");
  }

  Scheme scheme_;
  std::unique_ptr<TempDir> tls_dir_;
  std::filesystem::path cert_;
  std::unique_ptr<platform::Child> child_;
  platform::StdinPipe stdin_;
  std::unique_ptr<platform::LineReader> lines_;
  int port_ = 0;
};

}  // namespace km::test
