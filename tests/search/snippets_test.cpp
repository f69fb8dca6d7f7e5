// Snippets: compaction of white space, the window around the earliest term
// counted in code points, the "…" marks, case-blind matching, and a window
// that stays inside the text when lower-casing lengthens characters.
#include "db/search/search_hits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.h"

namespace km::db {
namespace {

using Terms = std::vector<std::string>;

// `n` distinct-looking code points: "甲" repeated, so positions are easy to count.
std::string run(std::size_t n, std::string_view unit = "甲") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

// A 1,000-character text with "合同" starting at character `at`.
std::string text_with_term_at(std::size_t at) { return run(at) + "合同" + run(1000 - at - 2); }

std::string snippet(std::string_view text, const Terms& terms) { return build_search_snippet(text, terms, 180); }

TEST(CollectWords, RunsOfNonWhiteSpace) {
  EXPECT_EQ(collect_words("  甲方\t应于\n\u3000三日 "), (std::vector<std::string_view>{"甲方", "应于", "三日"}));
  EXPECT_TRUE(collect_words(" \u3000\u2028\t").empty());
  EXPECT_EQ(collect_words("one"), (std::vector<std::string_view>{"one"}));
}

TEST(SearchSnippet, WindowsAndMarks) {
  struct Case {
    const char* name;
    std::string text;
    Terms terms;
    std::string expected;
  };
  const Case cases[] = {
      {"180 characters whole", run(180), {"合同"}, run(180)},
      {"181 without a match", run(181), {"合同"}, run(180) + "…"},
      {"compacted white space", "  甲方\n\n应于\t\u3000三日   内 ", {}, "甲方 应于 三日 内"},
      // Short texts kept whole only when compacting would change nothing.
      {"single spaces kept", "甲方 应于 三日", {}, "甲方 应于 三日"},
      {"a double space", "甲方  应于", {}, "甲方 应于"},
      {"a leading space", " 甲方", {}, "甲方"},
      {"a trailing space", "甲方 ", {}, "甲方"},
      {"a line break", "甲方\r\n应于", {}, "甲方 应于"},
      {"an ideographic space", "甲方\u3000应于", {}, "甲方 应于"},
      {"a no-break space", "甲方\u00a0应于", {}, "甲方 应于"},
      {"empty", "", {}, ""},
      {"180 with a space", run(90) + " " + run(89), {}, run(90) + " " + run(89)},
      {"181 with a space", run(90) + " " + run(90), {}, run(90) + " " + run(89) + "…"},
      {"match at 50", text_with_term_at(50), {"合同"}, run(50) + "合同" + run(128) + "…"},
      {"match at 500", text_with_term_at(500), {"合同"}, "…" + run(60) + "合同" + run(118) + "…"},
      {"match at 990", text_with_term_at(990), {"合同"}, "…" + run(60) + "合同" + run(8)},
      {"match at 60", text_with_term_at(60), {"合同"}, run(60) + "合同" + run(118) + "…"},
      {"match at 61", text_with_term_at(61), {"合同"}, "…" + run(60) + "合同" + run(118) + "…"},
      {"earlier term decides", run(100) + "借款" + run(300) + "合同" + run(100), {"合同", "借款"},
       "…" + run(60) + "借款" + run(118) + "…"},
      {"case-blind, cut in its own case", run(300, "x") + "CONTRACT" + run(300, "x"), {"contract"},
       "…" + run(60, "x") + "CONTRACT" + run(112, "x") + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(snippet(c.text, c.terms), c.expected) << c.name;
}

// A short text is its own snippet exactly when compacting its white space
// changes nothing. Every white-space character, and characters that share
// its first bytes but are none, at each place of an eight-byte word, alone
// or doubled, inside and at either end: the snippet is always the text's
// words joined by single spaces.
TEST(SearchSnippet, ShortTextsKeepOnlyTidyWhiteSpace) {
  const std::string white[] = {" ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000",
                               "\u2005", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  const std::string other[] = {"\x01", "\x1f", "\u00a1", "\u0084", "\u1681", "\u200b", "\u2027", "\u2030",
                               "\u205e", "\u3001", "\u3002", "\u0800", "\u00c2", "x", "\u4e00"};
  const auto joined = [](std::string_view text) {
    std::string out;
    for (std::string_view w : collect_words(text)) {
      if (!out.empty()) out.push_back(' ');
      out.append(w);
    }
    return out;
  };
  std::vector<std::string> pieces;
  for (const auto& w : white) pieces.insert(pieces.end(), {w, w + w, w + " "});
  for (const auto& o : other) pieces.insert(pieces.end(), {o, o + " " + o});
  for (const auto& piece : pieces) {
    for (std::size_t lead = 0; lead <= 9; ++lead) {
      for (const std::string& before : {std::string(lead, 'a'), run(lead % 4) + std::string(lead / 4, 'b')}) {
        for (const std::string& after : {std::string(), std::string("c"), run(3) + "defghij"}) {
          const std::string text = before + piece + after;
          EXPECT_EQ(snippet(text, {}), joined(text)) << testing::PrintToString(text);
        }
      }
    }
  }
}

TEST(SearchSnippet, ChineseIsCutByCharactersNotBytes) {
  const std::string s = snippet(run(200), {});
  EXPECT_EQ(text::scalar_count(s), 181u);  // 180 and the mark
  EXPECT_TRUE(s.ends_with("…"));
}

// "İ" lower-cases to two code points: counted in the lower-cased text the
// match lies at 600 of a 302-character text. The window must stay inside the
// text and still show the match.
TEST(SearchSnippet, LengtheningLowerCaseKeepsTheWindowInsideTheText) {
  const std::string text = run(300, "İ") + "合同" + run(10, "x");
  const std::string s = snippet(text, {"合同"});
  EXPECT_NE(s.find("合同"), std::string::npos) << s;
  EXPECT_TRUE(s.starts_with("…")) << s;
  EXPECT_LE(text::scalar_count(s), 182u);
  EXPECT_EQ(s, "…" + run(60, "İ") + "合同" + run(10, "x"));

  // A term that itself lower-cases longer still finds its place.
  const std::string mixed = run(200, "a") + "İSTANBUL" + run(200, "b");
  const std::string t = snippet(mixed, {"İstanbul"});
  EXPECT_EQ(t, "…" + run(60, "a") + "İSTANBUL" + run(112, "b") + "…") << t;
}

TEST(SearchSnippet, EveryWindowFitsTheLimit) {
  // Matches near both ends and in the middle, with long and short texts.
  for (std::size_t len : {181u, 240u, 1000u}) {
    for (std::size_t at : {0u, 59u, 61u, 120u, 178u}) {
      if (at + 2 > len) continue;
      const std::string text = run(at, "İ") + "合同" + run(len - at - 2);
      const std::string s = snippet(text, {"合同"});
      EXPECT_LE(text::scalar_count(s), 182u) << len << "/" << at;
      EXPECT_NE(s.find("合同"), std::string::npos) << len << "/" << at;
    }
  }
}

}  // namespace
}  // namespace km::db
