// A search answer sent by the browser host as the command writes it: over
// real loopback HTTP the page gets {"ok":<the pieces, in order>} in chunks; a
// command that writes nothing answers as before; one that fails after its
// first piece cuts the answer off rather than sending half of it as whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/browser_host.h"
#include "shell/dialogs.h"
#include "shell/page_bridge.h"
#include "test_support/browser_host_rig.h"

namespace km::shell {
namespace {

// Answers "pieces" by writing three pieces from a thread of its own (as the
// worker pool does) and answering null; "pieces_then_fail" fails after one;
// "whole" writes nothing and answers a value.
class StreamingHost final : public lib::CommandHost {
 public:
  ~StreamingHost() override {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  void invoke(std::string_view name, const Json&, lib::AnswerCallback done) override {
    done(failf("not offered a stream: {}", name));
  }
  void invoke_streamed(std::string_view name, const Json&, std::shared_ptr<lib::AnswerStream> stream,
                       lib::AnswerCallback done) override {
    const std::string command(name);
    std::lock_guard lock(mu_);
    threads_.emplace_back([command, stream, done = std::move(done)] {
      if (command == "whole") return done(OrderedJson{{"total_hits", 0}});
      for (const char* piece : {R"({"total_hits":2,"hits":[)", R"({"block_id":"b1"},)", R"({"block_id":"b2"}]})"}) {
        if (!stream->write(piece)) return done(fail("reader gone"));
        if (command == "pieces_then_fail") return done(fail("第二行读取失败"));
      }
      done(OrderedJson(nullptr));
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

struct StreamedAnswer : ::km::test::BrowserHostRig<StreamingHost> {
  httplib::Result post(const std::string& command) { return BrowserHostRig::post(command, "{}", bearer()); }
};

TEST_F(StreamedAnswer, PiecesGoOutInOrderAsOneAnswer) {
  struct Case {
    const char* command;
    const char* body;
    bool chunked;
  };
  const Case cases[] = {
      {"pieces", R"({"ok":{"total_hits":2,"hits":[{"block_id":"b1"},{"block_id":"b2"}]}})", true},
      {"whole", R"({"ok":{"total_hits":0}})", false},
  };
  for (const auto& c : cases) {
    auto res = post(c.command);
    ASSERT_TRUE(res) << c.command;
    EXPECT_EQ(res->status, 200) << c.command;
    EXPECT_EQ(res->body, c.body) << c.command;
    EXPECT_EQ(res->get_header_value("Transfer-Encoding") == "chunked", c.chunked) << c.command;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << c.command;
  }
}

TEST_F(StreamedAnswer, FailureAfterTheFirstPieceCutsTheAnswerOff) {
  auto res = post("pieces_then_fail");
  // The chunked body never ends: the client sees a broken answer, never a
  // complete one.
  if (res) {
    EXPECT_NE(res->body.back(), '}') << res->body;
    EXPECT_EQ(parse_json(res->body).has_value(), false) << res->body;
  }
  // The host keeps answering.
  auto next = post("whole");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"({"ok":{"total_hits":0}})");
}

}  // namespace
}  // namespace km::shell
