// UTF-8 helpers and the JSON writing conventions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Bytes that are no UTF-8 next to the white space at either end: each bad
// byte is one character that is not white space, and white space is only
// whole scalars, never the tail of a longer or broken sequence.
TEST(Text, TrimAroundInvalidBytes) {
  struct Case {
    std::string in;
    std::string trimmed;
    std::string trimmed_end;
  };
  const Case cases[] = {
      {"\xff ", "\xff", "\xff"},
      {" \xff", "\xff", " \xff"},
      {"\xe3\x80 ", "\xe3\x80", "\xe3\x80"},             // U+3000 cut short is no white space
      {"a\x80\x80", "a\x80\x80", "a\x80\x80"},           // lone continuation bytes
      {"a\xe0\x80\x80", "a\xe0\x80\x80", "a\xe0\x80\x80"},  // overlong, not U+0000
      {"a\xe2\xc2\xa0", "a\xe2", "a\xe2"},                // bad lead, then a real U+00A0
      {"\xf0\x9f\x98\x80\u3000", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"x\xc2\x85\xe1\x9a\x80\xe2\x80\xaf\xe2\x81\x9f", "x", "x"},  // U+0085 U+1680 U+202F U+205F
      {"\u3000\xc2 \u3000", "\xc2", "\u3000\xc2"},
      {" \u3000 ", "", ""},
      {"\xed\xa0\x80 ", "\xed\xa0\x80", "\xed\xa0\x80"},  // a surrogate's bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.trimmed) << testing::PrintToString(c.in);
    EXPECT_EQ(text::trim_end(c.in), c.trimmed_end) << testing::PrintToString(c.in);
  }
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

// The one decoder every scalar walk uses: strict, and one byte on per bad one.
TEST(Text, DecodeScalarIsStrict) {
  struct Case {
    std::string in;
    std::optional<char32_t> scalar;
    std::size_t next;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA4", U'\u00E4', 2},
      {"\xE6\xA1\x88", U'\u6848', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xA0", std::nullopt, 1},          // overlong space
      {"\xC1\x81", std::nullopt, 1},          // overlong "A"
      {"\xE0\x80\xAF", std::nullopt, 1},      // overlong "/"
      {"\xF0\x80\x80\x80", std::nullopt, 1},  // overlong NUL
      {"\xED\xA0\x80", std::nullopt, 1},      // surrogate U+D800
      {"\xED\xBF\xBF", std::nullopt, 1},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", std::nullopt, 1},  // above U+10FFFF
      {"\xE6\xA1", std::nullopt, 1},          // cut short
      {"\xE6" "a\x88", std::nullopt, 1},      // not a continuation byte
      {"\x80", std::nullopt, 1},              // stray continuation byte
      {"\xFF", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    EXPECT_EQ(text::decode_scalar(c.in, pos), c.scalar) << testing::PrintToString(c.in);
    EXPECT_EQ(pos, c.next) << testing::PrintToString(c.in);
  }
  std::size_t pos = 1;
  EXPECT_EQ(text::decode_scalar("a\u3000", pos), U'\u3000');
  EXPECT_EQ(pos, 4u);
}

// The validator and the JSON string writer read eight ASCII bytes and most
// three-byte characters at a time: each kind of byte, at every place of a
// word and after a run of Chinese text, is judged as the decoder and the
// library's writer judge it.
TEST(Text, ValidatorAndStringWriterAgreeWithTheByteRules) {
  const std::string pieces[] = {"a",        "\"",        "\\",        "\x1f",        "\x7f",        "\n",
                                "\xC3\xA4", "\xE6\xA1\x88", "\xE1\x80\x80", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80",
                                "\xE0\x80\xAF", "\xED\xA0\x80", "\xEE\x80",    "\xE6" "a\x88",  "\x80",
                                "\xFF",     "\xC0\xA0"};
  for (const auto& piece : pieces) {
    std::size_t pos = 0;
    bool valid = true;
    while (pos < piece.size()) valid = text::decode_scalar(piece, pos).has_value() && valid;
    for (std::size_t lead = 0; lead <= 9; ++lead) {
      for (const std::string& before : {std::string(lead, 'x'), "案件" + std::string(lead, 'y')}) {
        const std::string s = before + piece + std::string(9 - lead, 'z');
        EXPECT_EQ(text::is_valid_utf8(s), valid) << testing::PrintToString(s);
        JsonBytes out;
        append_json_string(out, s);
        EXPECT_EQ(std::string(out.begin(), out.end()), dump_compact(Json(s))) << testing::PrintToString(s);
      }
    }
  }
}

// Numbers are written as the library writes them, whole ones by a shortcut.
TEST(Json, NumbersAsTheLibraryWritesThem) {
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 72.0, 1119.0, 0.5, 72.48, 1e-7, 1e15 - 1, 1e15, -1e15 + 1,
                                1e16, 123456789012345.0, 9007199254740992.0, 1e300, 5e-324};
  for (double p = 1; p < 1e16; p *= 10) values.insert(values.end(), {p, p - 1, p + 1, -p, p / 3});
  for (int k = 0; k < 60; ++k) values.push_back(std::ldexp(1.0, k) + 1);
  for (const double x : values) {
    JsonBytes out;
    append_json_number(out, x);
    EXPECT_EQ(std::string(out.begin(), out.end()), dump_compact(Json(x))) << testing::PrintToString(x);
  }
}

TEST(Text, WhiteSpaceTable) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(text::is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'\0', U'\b', U'a', U'\u200B', U'\u2060', U'\uFEFF', U'\u180E', U'\u3001', U'\uFFFD'}) {
    EXPECT_FALSE(text::is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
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

// Nesting is refused by a scan before the parser builds anything, so even
// a value far too deep to copy never exists; exactly the bound is accepted.
TEST(Json, ParsingRefusesNestingDeeperThanTheBound) {
  auto nested = [](std::size_t depth, char open, char close, std::string_view inner = "") {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : std::string(1, open);
    s += inner.empty() ? (open == '{' ? "{}" : "[]") : std::string(inner);
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  const struct {
    const char* what;
    std::string text;
    bool refused;
  } cases[] = {
      {"objects at the bound", nested(kMaxJsonDepth - 1, '{', '}'), false},
      {"arrays at the bound", nested(kMaxJsonDepth - 1, '[', ']'), false},
      {"objects one deeper", nested(kMaxJsonDepth, '{', '}'), true},
      {"arrays one deeper", nested(kMaxJsonDepth, '[', ']'), true},
      {"objects 100,000 deep", nested(100000, '{', '}'), true},
      {"arrays 300,000 deep, unclosed", std::string(300000, '['), true},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"{\"]", false},
      {"siblings do not add up", "[" + nested(200, '[', ']') + "," + nested(200, '[', ']') + "]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_exceeds(c.text), c.refused) << c.what;
    auto free = parse_json(c.text);
    auto ordered = parse_ordered_json(c.text);
    if (c.refused) {
      ASSERT_FALSE(free) << c.what;
      EXPECT_EQ(free.error().text, json_too_deep_text()) << c.what;
      ASSERT_FALSE(ordered) << c.what;
      EXPECT_EQ(ordered.error().text, json_too_deep_text()) << c.what;
    } else if (c.text.back() == ']' || c.text.back() == '}') {
      EXPECT_TRUE(free) << c.what;
      EXPECT_TRUE(ordered) << c.what;
    }
  }
  EXPECT_EQ(json_too_deep_text(), "JSON 嵌套超过 256 层");

  // The outline of a message far too deep still shows its top-level fields.
  const std::string message = R"({"id":7,"command":"x","args":)" + nested(100000, '{', '}') + "}";
  auto outline = parse_json_outline(message, 1);
  ASSERT_TRUE(outline);
  EXPECT_EQ(*outline, (Json{{"id", 7}, {"command", "x"}}));
  EXPECT_FALSE(parse_json_outline("{\"id\":", 1));
}

}  // namespace
}  // namespace km
