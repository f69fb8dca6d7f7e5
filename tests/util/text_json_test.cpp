// UTF-8 helpers and the JSON writing conventions.
#include <gtest/gtest.h>

#include <cmath>

#include "util/json.h"
#include "util/text.h"

namespace km {
namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\u3000案件\u3000", "案件"},
      {"\u00a0x\u00a0", "x"},
      {"\t\n\u2003 y \u2028", "y"},
      {"\u200bz", "\u200bz"},  // zero-width space is not White_Space
      {"\u3000\u3000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, ScalarsAndCase) {
  EXPECT_EQ(text::scalar_count("案件a😀"), 4u);
  EXPECT_EQ(text::first_scalars("案件名称", 2), "案件");
  EXPECT_EQ(text::last_scalars("案件名称", 2), "名称");
  EXPECT_EQ(text::last_scalars("ab", 5), "ab");
  EXPECT_EQ(text::ascii_lower("ÄBC-x"), "Äbc-x");
  EXPECT_TRUE(text::iequals_ascii("DeepSeek", "deepseek"));
  EXPECT_FALSE(text::is_valid_utf8("\xff"));
  EXPECT_EQ(text::to_valid_utf8("a\xffz"), "a\uFFFDz");
}

TEST(Json, RecordsKeepOrderFreeValuesSortAndNanIsNull) {
  OrderedJson rec = OrderedJson::object();
  rec["zeta"] = 1;
  rec["alpha"] = "隼丘";
  rec["nan"] = std::nan("");
  EXPECT_EQ(dump_compact(rec), R"({"zeta":1,"alpha":"隼丘","nan":null})");
  Json free = Json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  EXPECT_EQ(dump_compact(free), R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(dump_compact(Json(std::string("bad\xff"))), "\"bad\uFFFD\"");
  EXPECT_FALSE(parse_json("{"));
  EXPECT_TRUE(parse_json("[]"));
}

}  // namespace
}  // namespace km
