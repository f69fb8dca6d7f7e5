// A fake OpenAI-compatible chat-completions endpoint on 127.0.0.1 for the
// translation tests: it records every request and answers what the test set
// last (status, body, delay), by default a reply translating the blocks it
// was sent.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "test_support/local_http_server.h"
#include "util/json.h"

namespace km::translate_test {

class FakeModel {
 public:
  FakeModel() {
    http.server->Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lock(mutex_);
        a = answer_;
      }
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      res.set_content(a.body ? a.body(req.body) : echo_translation(req.body), "application/json");
    });
    started = http.start();
  }

  // The next answers: `status` with `body` as sent (a raw text), after `delay`.
  void answer_with(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mutex_);
    answer_ = {status, [body](const std::string&) { return body; }, delay};
  }
  // The next answers: 200 with a chat completion whose content is `content`.
  void reply_content(const std::string& content) { answer_with(200, completion(content)); }

  static std::string completion(const std::string& content) {
    return dump_compact(Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}});
  }

  // Every block of the user message, as "EN:" and its text.
  static std::string echo_translation(const std::string& request_body) {
    auto body = parse_json(request_body);
    Json out = {{"translations", Json::array()}};
    if (body) {
      auto user = parse_json((*body)["messages"][1]["content"].get<std::string>());
      if (user) {
        for (const auto& b : (*user)["blocks"]) {
          out["translations"].push_back({{"id", b["id"]}, {"markdown", "EN:" + b["markdown"].get<std::string>()}});
        }
      }
    }
    return completion("```json\n" + dump_compact(out) + "\n```");
  }

  std::string base_url() const { return http.url("/v1"); }

  km::test::LocalHttpServer http;
  bool started = false;

 private:
  struct Answer {
    int status = 200;
    std::function<std::string(const std::string&)> body;
    std::chrono::milliseconds delay{0};
  };
  std::mutex mutex_;
  Answer answer_;
};

}  // namespace km::translate_test
