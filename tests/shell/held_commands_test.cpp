// The window's commands before the back end exists: held in order, handed to
// the router once it is attached, each answer reaching its own caller; the
// names the shell answers itself never wait.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/fake_host.h"
#include "shell/held_commands.h"
#include "shell/page_bridge.h"

namespace km::shell {
namespace {

using test::FakeCommandHost;
using test::RecordingWindow;

// The compact JSON of an answer, or "error: <text>".
std::string text_of(const lib::CommandAnswer& answer) {
  // The test is whether there is an answer, not what it holds: a JSON null is a success and gives
  // "null".
  return answer ? dump_compact(*answer) : "error: " + answer.error().text;
}

std::vector<std::string> names_of(const std::vector<FakeCommandHost::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

TEST(HeldCommands, CallsBeforeTheRouterWaitAndAreHandedOverInOrderEachAnswerToItsCaller) {
  HeldCommands held;
  FakeCommandHost router;
  // Table: command, args, the answer its caller must get.
  const struct {
    std::string name;
    Json args;
    std::string answer;
  } cases[] = {
      {"echo", {{"caseId", "case_1"}}, R"({"caseId":"case_1"})"},
      {"fail", Json::object(), "error: 案件不存在"},
      {"echo", {{"n", 2}}, R"({"n":2})"},
      {"nope", Json::object(), "error: 未知命令: nope"},
  };
  // An empty optional means "not answered yet". The vector has its full size from the start, so
  // each callback can write to its own index.
  std::vector<std::optional<std::string>> answers(std::size(cases));
  // The callbacks run long after this loop has moved on, so each one captures `i` by value.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    held.invoke(cases[i].name, cases[i].args, [&answers, i](lib::CommandAnswer a) { answers[i] = text_of(a); });
  held.handle_menu_event("toggle_advanced_mode");
  EXPECT_FALSE(held.attached());
  EXPECT_TRUE(router.calls().empty());
  EXPECT_TRUE(router.menu_events().empty());
  for (const auto& a : answers) EXPECT_FALSE(a.has_value());

  // The fake answers these four names before its invoke() returns, so all the answers are in when
  // attach() returns and no waiting is needed.
  held.attach(router);
  EXPECT_TRUE(held.attached());
  EXPECT_EQ(names_of(router.calls()), (std::vector<std::string>{"echo", "fail", "echo", "nope"}));
  // The two echo calls differ only in their arguments, so this and the answers below would show a
  // mix-up between them.
  EXPECT_EQ(router.calls()[2].args, (Json{{"n", 2}}));
  EXPECT_EQ(router.menu_events(), (std::vector<std::string>{"toggle_advanced_mode"}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i], cases[i].answer);
  }
}

TEST(HeldCommands, OnceAttachedACallGoesStraightToTheRouterAndASecondRouterIsIgnored) {
  HeldCommands held;
  FakeCommandHost router, other;
  held.attach(router);
  // The first router stays in place; `other` must end the test with no calls.
  held.attach(other);
  std::optional<std::string> answer;
  held.invoke("echo", {{"x", 1}}, [&](lib::CommandAnswer a) { answer = text_of(a); });
  // A synchronous command has answered before invoke returns.
  EXPECT_EQ(answer, R"({"x":1})");
  // The fake answers this one from a thread of its own, so the test has to block until the answer
  // comes.
  auto late = lib::invoke_and_wait(held, "later", Json::object());
  EXPECT_EQ(text_of(late), R"({"late":true})");
  EXPECT_EQ(names_of(router.calls()), (std::vector<std::string>{"echo", "later"}));
  EXPECT_TRUE(other.calls().empty());
}

// The first answer arrives in the middle of attach(), while step 2 is still held. Sending the new
// call straight on would give the order 1, 3, 2; queueing it gives 1, 2, 3.
TEST(HeldCommands, ACallSentFromAHeldCallsAnswerQueuesBehindTheOtherHeldCalls) {
  HeldCommands held;
  FakeCommandHost router;
  std::optional<std::string> third;
  held.invoke("echo", {{"step", 1}}, [&](lib::CommandAnswer) {
    held.invoke("echo", {{"step", 3}}, [&](lib::CommandAnswer a) { third = text_of(a); });
  });
  held.invoke("echo", {{"step", 2}}, [](lib::CommandAnswer) {});
  held.attach(router);
  const auto calls = router.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].args, (Json{{"step", i + 1}}));
  // The call added during the handover is answered within the same attach() as well.
  EXPECT_EQ(third, R"({"step":3})");
}

// The bridge stands in front of the held commands: it answers the title command itself and passes
// echo on, which then waits.
TEST(HeldCommands, ThroughThePageBridgeTheShellsOwnNamesAnswerWhileTheRoutersWait) {
  HeldCommands held;
  FakeCommandHost router;
  ScriptedDialogs dialogs;
  RecordingWindow window;
  PageBridge bridge(held, dialogs, window);
  std::optional<std::string> title_answer, routed_answer;
  bridge.invoke(kSetTitleCommand, {{"title", "案件一"}}, [&](lib::CommandAnswer a) { title_answer = text_of(a); });
  bridge.invoke("echo", {{"caseId", "case_9"}}, [&](lib::CommandAnswer a) { routed_answer = text_of(a); });
  EXPECT_EQ(window.titles, (std::vector<std::string>{"案件一"}));
  // The JSON null of a success; a failure would begin with "error: ".
  EXPECT_EQ(title_answer, "null");
  EXPECT_FALSE(routed_answer.has_value());
  held.attach(router);
  EXPECT_EQ(routed_answer, R"({"caseId":"case_9"})");
  // The title command was neither held nor handed over later.
  EXPECT_EQ(names_of(router.calls()), (std::vector<std::string>{"echo"}));
}

}  // namespace
}  // namespace km::shell
