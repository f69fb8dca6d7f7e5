// Amounts written with either width of separator: the forms of a term and
// their bound, the match positions behind a snippet, the MATCH text the
// statement binds, and the real search over a small case whose blocks write
// the same amounts with ASCII and with full-width separators.
#include "db/search/term_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/search/evidence_search.h"
#include "db/search/search_hits.h"
#include "search/search_fixture.h"

namespace km::db {
namespace {

using Terms = std::vector<std::string>;

TEST(TermForms, SeparatorsBetweenDigitsInEitherWidth) {
  struct Case {
    const char* term;
    Terms forms;
  };
  const Case cases[] = {
      {"800,000", {"800,000", "800，000"}},
      {"500，000", {"500，000", "500,000"}},
      {"1，234.56", {"1，234.56", "1,234.56", "1,234．56", "1，234．56"}},
      {"10:30", {"10:30", "10：30"}},
      {"人民币800,000元", {"人民币800,000元", "人民币800，000元"}},
      // Not between two digits: matched as written.
      {"你好，世界", {"你好，世界"}},
      {"800,", {"800,"}},
      {",000", {",000"}},
      {"a,b", {"a,b"}},
      {"800,,000", {"800,,000"}},
      {"１,２", {"１,２"}},  // full-width digits are not folded
      {"违约金", {"违约金"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(term_forms(c.term), c.forms) << c.term;
}

TEST(TermForms, EveryMixUpToTheBoundOneFormPerKindPastIt) {
  // Four separators: every one of the 2^4 mixes, each once, as written first.
  const auto four = term_forms("1,234,567,890.12");
  ASSERT_EQ(four.size(), 16u);
  EXPECT_EQ(four.front(), "1,234,567,890.12");
  EXPECT_NE(std::find(four.begin(), four.end(), "1，234,567，890．12"), four.end());
  EXPECT_EQ(std::set<std::string>(four.begin(), four.end()).size(), 16u);
  // Five: as written, then each of the three kinds in one width throughout
  // (all ASCII is the term as written here).
  const auto five = term_forms("1,234,567,890.12:34");
  ASSERT_EQ(five.size(), 8u);
  EXPECT_EQ(five.front(), "1,234,567,890.12:34");
  EXPECT_NE(std::find(five.begin(), five.end(), "1，234，567，890.12：34"), five.end());
  EXPECT_EQ(std::find(five.begin(), five.end(), "1，234,567,890.12:34"), five.end());
  // A mixed term past the bound is still asked for as written.
  EXPECT_EQ(term_forms("1，2,3,4,5,6,7,8"), (Terms{"1，2,3,4,5,6,7,8", "1,2,3,4,5,6,7,8", "1，2，3，4，5，6，7，8"}));
}

TEST(FindTerm, EitherWidthAnyMixByteOffsets) {
  struct Case {
    const char* text;
    const char* term;
    std::optional<std::size_t> at;  // byte offset
  };
  const Case cases[] = {
      {"人民币800，000元", "800,000", 9},
      {"共计800,000元", "800，000", 6},
      {"1，23 与 1，234.56", "1,234.56", 11},  // a near miss first
      {"10：30 开庭", "10:30", 0},
      {"你好,世界", "你好，世界", std::nullopt},  // not between digits: as written only
      {"你好，世界", "你好，世界", 0},
      {"800,000", "800，00", 0},
      {"800，，000", "800,000", std::nullopt},
      {"合同违约金", "违约金", 6},
      {"合同", "违约金", std::nullopt},
      {"合同", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_term(c.text, c.term), c.at) << c.text << " / " << c.term;
}

TEST(FindTerm, TheSnippetWindowFindsAFullWidthAmount) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "甲";
  text += "人民币800，000元";
  for (int i = 0; i < 400; ++i) text += "乙";
  const std::string s = build_search_snippet(text, {"800,000"}, 180);
  EXPECT_TRUE(s.starts_with("…")) << s;
  EXPECT_NE(s.find("人民币800，000元"), std::string::npos) << s;
}

TEST(TermForms, TheMatchTextOrsTheFormsAndLeavesOrdinaryTermsAlone) {
  struct Case {
    Terms terms;
    std::string match;
  };
  const Case cases[] = {
      {{"违约金"}, "\"违约金\""},
      {{"违约金", "逾期利息"}, "\"违约金\" AND \"逾期利息\""},
      {{"800,000"}, "(\"800,000\" OR \"800，000\")"},
      {{"违约金", "1，234.56", "付款"},
       "\"违约金\" AND (\"1，234.56\" OR \"1,234.56\" OR \"1,234．56\" OR \"1，234．56\")"},
      {{"你好，世界"}, "\"你好，世界\""},
  };
  for (const auto& c : cases) {
    const auto s = build_lexical_statement("case_1", c.terms, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(s.params.empty());
    EXPECT_EQ(std::get<std::string>(s.params.front()), c.match) << fmt::format("{}", fmt::join(c.terms, "|"));
  }
}

class AmountSearch : public ::testing::Test {
 protected:
  AmountSearch() {
    db.exec(R"sql(
      INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, content_text) VALUES
        ('blk_fw', 'page_b1', 'doc_b', 'case_1', 1, '判令被告支付人民币800，000元及利息'),
        ('blk_as', 'page_b1', 'doc_b', 'case_1', 2, '原告主张借款500,000元'),
        ('blk_mx', 'page_b1', 'doc_b', 'case_1', 3, '利息1，234.56元，于10：30送达'),
        ('blk_cm', 'page_b1', 'doc_b', 'case_1', 4, '本院认为,原告的请求');
    )sql");
  }

  // "label|id,id" of a lexical search.
  std::string found(std::string_view query) {
    auto r = hybrid_block_search(db.db_path, "case_1", std::string(query), "exact", std::nullopt, std::nullopt, 0);
    if (!r) return "error: " + r.error().text;
    std::vector<std::string> ids;
    for (const auto& h : r->hits) ids.push_back(h.block_id);
    EXPECT_EQ(r->total_hits, r->hits.size()) << query;
    return fmt::format("{}|{}", r->effective_mode, fmt::join(ids, ","));
  }

  search_test::SearchDb db;
};

TEST_F(AmountSearch, EitherWidthFindsTheSameAmount) {
  const std::pair<const char*, std::string> cases[] = {
      {"800,000", "fts5_trigram|blk_fw"},          // ASCII query, full-width text
      {"800，000", "fts5_trigram|blk_fw"},         // as written
      {"500，000", "fts5_trigram|blk_as"},         // full-width query, ASCII text
      {"1,234.56", "fts5_trigram|blk_mx"},         // mixed text
      {"1，234．56", "fts5_trigram|blk_mx"},
      {"10:30", "fts5_trigram|blk_mx"},
      {"800,000 利息", "fts5_trigram+like|blk_fw"},  // with a short term beside it
      {"\"人民币800,000元\"", "fts5_trigram|blk_fw"},
      // A comma not between digits is matched as written.
      {"本院认为，原告", "fts5_trigram|"},
      {"本院认为,原告", "fts5_trigram|blk_cm"},
      {"元，于", "fts5_trigram|blk_mx"},
      {"元,于", "fts5_trigram|"},
      // Ordinary terms as before.
      {"违约金", "fts5_trigram|blk_a3_0,blk_a2_0"},
      {"800", "fts5_trigram|blk_fw"},
      {"800,001", "fts5_trigram|"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(found(query), expected) << query;
}

TEST_F(AmountSearch, TheAnswerWrittenAsItComesCountsTheFoldedHits) {
  std::string streamed;
  auto r = stream_block_search(db.db_path, "case_1", "800,000", "exact", std::nullopt, std::nullopt, 0,
                               [&](std::string_view piece) {
                                 streamed.append(piece);
                                 return true;
                               });
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_FALSE(r->has_value());
  EXPECT_NE(streamed.find("\"total_hits\":1,"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("\"block_id\":\"blk_fw\""), std::string::npos) << streamed;
}

}  // namespace
}  // namespace km::db
