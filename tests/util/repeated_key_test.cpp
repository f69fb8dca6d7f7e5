// The one scan that finds a key an object repeats, which a parsed value
// would silently keep once: where it is (the member keys leading to its
// object), at any depth, inside arrays, and nothing for texts without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json.h"

namespace km {
namespace {

TEST(RepeatedKey, FoundWhereverAnObjectRepeatsAKey) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> path;  // none: no repetition
    std::string key;
  };
  const Case cases[] = {
      {R"({"caseId":"甲","caseId":"乙"})", std::vector<std::string>{}, "caseId"},
      {R"({"req":{"case_id":"a","query":"q","case_id":"b"}})", std::vector<std::string>{"req"}, "case_id"},
      {R"({"items":[{"a":1},{"a":1,"b":2,"a":3}]})", std::vector<std::string>{"items"}, "a"},
      {R"({"a":{"b":{"c":1,"c":2}}})", std::vector<std::string>{"a", "b"}, "c"},
      {R"({"x":1,"y":{"x":2},"z":[{"x":3}]})", std::nullopt, ""},  // the same key in different objects
      {R"({"k":"\u0061","a":1})", std::nullopt, ""},
      {R"({"a":1,"\u0061":2})", std::vector<std::string>{}, "a"},  // the same key once unescaped
      {R"([{"a":1},{"a":2}])", std::nullopt, ""},
      {R"({"a":[1,{"b":1}],"c":{"d":1},"a":0})", std::vector<std::string>{}, "a"},
      {"not json", std::nullopt, ""},
      {R"({"a":1,"a":)", std::vector<std::string>{}, "a"},  // found before the text breaks
      {"42", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto r = first_repeated_key(c.text);
    ASSERT_EQ(r.has_value(), c.path.has_value()) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->path, *c.path) << c.text;
    EXPECT_EQ(r->key, c.key) << c.text;
  }
}

}  // namespace
}  // namespace km
