// Reading records straight from stored JSON text: keys in text order, a field
// met twice refused, syntax and depth limits, and the line and column every
// refusal carries.
#include "util/record/args_extra.h"

#include <gtest/gtest.h>

#include "db/core/records.h"
#include "test_support/decode.h"

namespace {

using namespace km;
using km::db::AnomalyRef;
using namespace km::args;

std::string text_refusal(std::string_view text) {
  auto r = read_text<std::vector<AnomalyRef>>(text);
  return r ? std::string() : r.error().text;
}

TEST(TextReader, RefusalsArePlacedByLineAndColumn) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a value at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {R"([{"doc_id":"d"}])", "missing field `doc_title` at line 1 column 15"},
      {R"([{"doc_id":"a","doc_id":"b"}])", "duplicate field `doc_id` at line 1 column 23"},
      {"[{\"doc_id\":\"d\",\n \"doc_title\":5}]", "invalid type: integer `5`, expected a string at line 2 column 14"},
      {R"(["x"])", "invalid type: string \"x\", expected struct AnomalyRef at line 1 column 4"},
      {R"([["d","t",3]])", "invalid length 3, expected struct AnomalyRef with 4 elements at line 1 column 12"},
      {R"([["d","t",3,"q",1]])", "invalid length 5, expected fewer elements in array at line 1 column 18"},
      {R"([{"doc_id":"d","doc_title":"t","page_no":3.0,"quote":"q"}])",
       "invalid type: floating point `3.0`, expected i64 at line 1 column 44"},
      {"[\"\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"a\\q\"]", "invalid escape at line 1 column 5"},
      {"[tru]", "expected value at line 1 column 2"},
      {"[1e999]", "number out of range at line 1 column 6"},
  };
  for (const auto& [text, refused] : rows) EXPECT_EQ(text_refusal(text), refused) << text;
}

TEST(TextReader, KeysAreVisitedInTextOrder) {
  // In an argument object keys are visited in byte order, so `doc_id`'s type
  // error would win; in stored text the first key of the text is met first.
  const char* text = R"([{"quote":1,"doc_id":2}])";
  EXPECT_EQ(text_refusal(text), "invalid type: integer `1`, expected a string at line 1 column 11");
  const Json value = km::test::json(text);
  auto from_value = ValueReader<std::vector<AnomalyRef>>::read(value);
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().text, "invalid type: integer `2`, expected a string");
}

TEST(TextReader, DepthLimit) {
  const std::string ok = std::string(kTextDepthLimit, '[') + std::string(kTextDepthLimit, ']');
  auto inside = read_text<Json>(ok);
  EXPECT_TRUE(inside) << (inside ? "" : inside.error().text);
  const std::string deep = std::string(kTextDepthLimit + 1, '[') + std::string(kTextDepthLimit + 1, ']');
  auto refused = read_text<Json>(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "recursion limit exceeded at line 1 column 129");
}

TEST(TextReader, ValuesKeepTheirForm) {
  auto v = read_text<Json>(R"({"b":[1,-2,18446744073709551616,0.5,"\u00e9\ud83d\ude00"],"a":null,"b2":true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(*v), "{\"a\":null,\"b\":[1,-2,1.8446744073709552e+19,0.5,\"é😀\"],\"b2\":true}");
  EXPECT_TRUE((*v)["b"][2].is_number_float());
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
}

TEST(LenientReaders, DropWhatDoesNotDecode) {
  const Json line = km::test::json(R"({"n":"x","list":["a",1],"ok":["a"]})");
  EXPECT_FALSE(read_member_or_none<std::vector<std::string>>(line, "missing"));
  EXPECT_FALSE(read_member_or_none<std::vector<std::string>>(line, "n"));
  EXPECT_FALSE(read_member_or_none<std::vector<std::string>>(line, "list"));
  EXPECT_EQ(read_member_or_none<std::vector<std::string>>(line, "ok"), std::vector<std::string>{"a"});
  EXPECT_FALSE(read_member_or_none<std::int64_t>(line, "n"));
  EXPECT_EQ(read_text_or<std::int64_t>("12", 9), 12);
  EXPECT_EQ(read_text_or<std::int64_t>("12 x", 9), 9);
}

}  // namespace
