// A key given twice in a command's arguments is refused by both hosts with
// one text, for every command and every record inside the arguments; a page
// message that repeats its own id, command or args is malformed.
#include <gtest/gtest.h>

#include <string>

#include "shell/page_bridge.h"

namespace km::shell {
namespace {

TEST(RepeatedKey, TheWindowsMessageCarriesTheRepetitionOfItsArguments) {
  const struct {
    std::string text;
    std::string refusal;  // empty: none
  } cases[] = {
      {R"({"id":1,"command":"get_case_hotwords","args":{"caseId":"甲","caseId":"乙"}})",
       "invalid args `caseId` for command `get_case_hotwords`: duplicate field `caseId`"},
      {R"({"id":2,"command":"start_case_chat","args":{"req":{"case_id":"甲","message":"m","case_id":"乙"}}})",
       "invalid args `req` for command `start_case_chat`: duplicate field `case_id`"},
      {R"({"id":3,"command":"list_cases","args":{"a":{"x":1},"b":{"x":1}}})", ""},
  };
  for (const auto& c : cases) {
    auto msg = parse_bridge_message(c.text);
    ASSERT_TRUE(msg) << c.text;
    if (c.refusal.empty()) {
      EXPECT_FALSE(msg->repeated_key.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(msg->repeated_key.has_value()) << c.text;
    EXPECT_EQ(repeated_key_refusal(msg->command, *msg->repeated_key), c.refusal);
  }
  for (const char* ambiguous : {R"({"id":1,"command":"list_cases","command":"delete_case","args":{}})",
                                R"({"id":1,"id":2,"command":"list_cases"})",
                                R"({"id":1,"command":"x","args":{},"args":{"caseId":"c"}})"}) {
    auto msg = parse_bridge_message(ambiguous);
    ASSERT_FALSE(msg) << ambiguous;
    EXPECT_EQ(msg.error().text, "页面消息格式错误");
  }
}

}  // namespace
}  // namespace km::shell
