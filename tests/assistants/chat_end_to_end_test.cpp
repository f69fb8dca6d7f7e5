// The case chat with our own agent: start_case_chat on a case with an
// imported page, a fake OpenAI-compatible endpoint on 127.0.0.1 that asks for
// one search and one page, and the answer citing that page; the key is in
// no chat event, also when the endpoint quotes it back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "lib/assistants/chat_service.h"
#include "lib/router/neighbours.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "state/compute_routing.h"
#include "test_support/app_harness.h"
#include "test_support/runtime_core.h"
#include "test_support/server_child.h"
#include "test_support/wait.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

// Distinctive text, so a plain substring search over a dumped event is enough to tell whether the
// key leaked.
constexpr const char* kKey = "sk-e2e-SECRET-5150";

// The scripted endpoint as a child of the test; ends with it.
struct FakeEndpoint : km::test::ServerChild {
  explicit FakeEndpoint(const std::vector<std::string>& args)
      : ServerChild("tests/test_support/fake_chat_model.py", args) {}
};

// Each test starts its own endpoint, calls route_to with that endpoint's address and only then
// calls run, because the port is not known until the child is up.
struct ChatEndToEnd : ::testing::Test {
  km::test::AppHarness h;

  void SetUp() override {
    h.build_state();
    km::test::install_runtime_core(h.vault);
    h.state->python_path = km::test::runtime_python();
    RouterConfig config;
    // The chat service takes h.state, so build_state has to come first, and it must be in the
    // config before route takes the config by move.
    config.neighbours.chat = make_chat_service(h.state);
    h.route(std::move(config));
    const auto db_path = state::get_db_path(*h.state);
    ASSERT_TRUE(db::ensure_db_initialized(db_path, h.vault));
    auto c = db::open_db(db_path);
    ASSERT_TRUE(c);
    // Only page 2 gets a block, and that block holds the amount 伍万元. A citation of page 2
    // therefore has to come from the page with the text, not from a default to the first page. The
    // case is local_only, the same level route_to asks a route for.
    ASSERT_TRUE(c->exec(
        "INSERT INTO cases (id, name, security_level) VALUES ('c1', '借款纠纷', 'local_only');"
        "INSERT INTO documents (id, case_id, doc_title) VALUES ('d1', 'c1', '借条');"
        "INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('d1_p1', 'c1', 'd1', 1);"
        "INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('d1_p2', 'c1', 'd1', 2);"
        "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
        "VALUES ('d1_b0', 'c1', 'd1', 'd1_p2', 0, '今借到张三人民币伍万元整，借款人李四。')"));
  }

  // Points the profile a local_only case routes to at `base_url`, with the key.
  void route_to(const std::string& base_url) {
    // The first routing call is made only to learn which profile id serves this level; the
    // settings change then edits that profile and leaves the others as they were.
    auto route = state::route_compute_profile(*h.state, "local_only", state::kPurposeLlm);
    ASSERT_TRUE(route) << route.error().text;
    auto changed = state::change_settings(*h.state, [&](state::AppSettings& s) -> Result<void> {
      for (auto& p : s.profiles) {
        if (p.id == route->profile_id) {
          p.base_url = base_url;
          p.api_key = kKey;
          p.llm_model = "fake-text";
        }
      }
      return {};
    });
    ASSERT_TRUE(changed) << changed.error().text;
    // Routing again reads the key back through the lookup instead of trusting the edit. Without
    // this, a key that was never applied would let the leak checks pass for nothing.
    auto now = state::route_compute_profile(*h.state, "local_only", state::kPurposeLlm);
    ASSERT_TRUE(now);
    ASSERT_EQ(now->api_key, kKey) << "the key must reach the agent for the test to mean anything";
  }

  // Every chat event of the job, once its "done" or "error" came.
  std::vector<OrderedJson> run(const std::string& question) {
    Json args = Json::object();
    args["req"] = Json{{"case_id", "c1"}, {"messages", Json::array({Json{{"role", "user"}, {"content", question}}})}};
    auto id = h.call_with("start_case_chat", args);
    EXPECT_TRUE(id) << id.error().text;
    // The function returns a vector, so gtest's ASSERT macros cannot be used here; the explicit
    // return keeps a failed start from reading an id that does not exist.
    if (!id) return {};
    const std::string job_id = id->get<std::string>();
    std::vector<OrderedJson> out;
    EXPECT_TRUE(km::test::wait_until([&] {
      // Each poll reads the recorded events from the beginning, so the list is emptied first or
      // earlier events would be counted twice.
      out.clear();
      for (const auto& e : h.events->events()) {
        if (e.name == "chat-event" && e.payload["job_id"] == job_id) out.push_back(e.payload);
      }
      // Waits until the job has left the registry and at least one event carries its id. On a
      // timeout the expectation fails and whatever was collected is still returned.
      return h.state->jobs.find(job_id) == nullptr && !out.empty();
    }));
    return out;
  }
};

TEST_F(ChatEndToEnd, AnAnswerCitesTheImportedPageItRead) {
  FakeEndpoint model({"伍万元", "stream"});
  ASSERT_NE(model.port(), 0);
  route_to(model.base_url());
  const auto events = run("借了多少钱？");
  ASSERT_FALSE(events.empty());
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    kinds.push_back(e["event"].get<std::string>());
    EXPECT_EQ(dump_compact(e).find(kKey), std::string::npos) << dump_compact(e);
    // The size is the same for tool_call and done events alike: the field set does not vary with
    // the kind.
    EXPECT_EQ(e.size(), 17u);
  }
  ASSERT_EQ(kinds.back(), "done") << ::testing::PrintToString(kinds);
  EXPECT_EQ(kinds[0], "tool_call");
  EXPECT_EQ(events[0]["tool"], "search_case");
  EXPECT_EQ(events[2]["tool"], "read_page");
  const OrderedJson& done = events.back();
  // Comparing the whole dump pins the field order and the count too: search and read both ran, yet
  // there is one citation. Its page_no 2 is the seq_page_num of d1_p2.
  EXPECT_EQ(dump_compact(done["citations"]), R"([{"doc_id":"d1","doc_title":"借条","page_no":2,"label":"已阅读"}])");
  EXPECT_EQ(done["tool_traces"].size(), 2u);
  EXPECT_EQ(done["total_tokens"], 30);
  EXPECT_NE(done["content"].get<std::string>().find("第2页"), std::string::npos) << done["content"];
}

TEST_F(ChatEndToEnd, AnEndpointQuotingTheKeyShowsItMasked) {
  FakeEndpoint model({"伍万元", "json", "401"});
  ASSERT_NE(model.port(), 0);
  route_to(model.base_url());
  const auto events = run("借了多少钱？");
  // Exactly one event means the failure ends the job at once, with no tool_call before it.
  ASSERT_EQ(events.size(), 1u);
  const std::string text = dump_compact(events[0]);
  // Searches the whole event, so a key in a field other than message would fail as well.
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  EXPECT_EQ(events[0]["event"], "error");
  // Only the prefix is compared, as what follows the status depends on the endpoint's reply.
  EXPECT_TRUE(events[0]["message"].get<std::string>().starts_with("模型请求失败: HTTP 401: ")) << text;
}

}  // namespace
}  // namespace km::lib
