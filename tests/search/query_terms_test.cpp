// The pure parts of the evidence search: splitting a query into terms, the
// full-text phrases, the mode and limit rules, the lexical statement's
// pieces and labels, and the rank fusion with its fixed tie rule.
#include "db/search/evidence_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace km::db {
namespace {

using Terms = std::vector<std::string>;

// Exercises the free functions of the evidence search that need no database, mostly as tables of
// inputs and expected results. They follow a query's path: the text is split into terms, the terms
// are divided by length into full-text phrases and substring patterns, mode and limits are
// settled, and build_lexical_statement turns it all into SQL plus bound values. The last test
// merges a lexical and a vector ranking into one order. Two small helpers flatten bound values and
// fused entries into text, so that one string comparison covers a whole list. The tests share no
// state and can run in any order.
TEST(SplitQueryTerms, CasesFromTable) {
  struct Case {
    const char* query;
    Terms terms;
  };
  // Quotes with nothing but white space inside yield no term, and an unclosed quote takes the rest
  // of the query as its phrase. Phrases are trimmed at the ends but keep their inner spaces.
  const Case cases[] = {
      {"", {}},
      {" \t\u3000 ", {}},
      {"\"\" '' \"", {}},
      {"借款 合同", {"借款", "合同"}},
      {"借款\u3000合同\u00a0利息", {"借款", "合同", "利息"}},  // ideographic and no-break spaces
      {"\"甲方 应于\" 付款", {"甲方 应于", "付款"}},
      {"'甲方 应于' 付款", {"甲方 应于", "付款"}},
      {"\"未闭合 的 引号", {"未闭合 的 引号"}},
      {"'他说\"好\"' 合同", {"他说\"好\"", "合同"}},  // the other quote is part of the phrase
      {"合同\"违约 责任\"", {"合同", "违约 责任"}},      // a quote inside a word splits it
      {"ab'cd'ef", {"ab", "cd", "ef"}},
      {"\"  padded  \"", {"padded"}},
      {"  a  ", {"a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_query_terms(c.query), c.terms) << c.query;
  }
}

TEST(SplitQueryTerms, LengthsCountCodePointsNotBytes) {
  // "İİ" is four bytes but two code points and "合同" is six bytes but two, so a byte count would
  // wrongly send both to the trigram index, which cannot match fewer than three characters.
  const Terms terms = {"合同", "违约金", "ab", "abc", "x", "İİ", "a\"b"};
  EXPECT_EQ(keep_fts_terms(terms), (Terms{"违约金", "abc", "a\"b"}));
  // The two filters split the seven terms without loss or overlap, three here above and four
  // below, each keeping the order of the query.
  EXPECT_EQ(keep_short_terms(terms), (Terms{"合同", "ab", "x", "İİ"}));
}

TEST(QuoteFtsTerms, WrapsAndDoublesQuotes) {
  // Inside an FTS5 string a double quote is written twice, so a"b"c is bound as "a""b""c";
  // undoubled, the inner quote would end the phrase early.
  EXPECT_EQ(quote_fts_terms({"违约金", "a\"b\"c", "有 空格"}),
            (Terms{"\"违约金\"", "\"a\"\"b\"\"c\"", "\"有 空格\""}));
  EXPECT_TRUE(quote_fts_terms({}).empty());
}

TEST(SearchMode, TrimmedAndLowerCasedAbsentIsHybrid) {
  struct Case {
    std::optional<std::string> given;
    std::string mode;
  };
  // An absent mode becomes "hybrid", but a given empty text stays empty, so the two must not be
  // merged. Lower-casing is full Unicode: "İ" grows into "i" plus a combining dot.
  const Case cases[] = {
      {std::nullopt, "hybrid"}, {"  SEMANTIC \u3000", "semantic"}, {"Hybrid", "hybrid"},
      {"", ""},                 {"exact", "exact"},                {"İ", "i\u0307"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_search_mode(c.given), c.mode) << c.given.value_or("<none>");
}

TEST(SearchLimits, DoublingClampAndVectorCandidates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t k62 = std::int64_t{1} << 62;
  struct Case {
    std::optional<std::int64_t> limit;
    // "other" holds the results when the flag is false, "hybrid" when it is true.
    std::optional<std::int64_t> lexical_other, lexical_hybrid, vectors_other, vectors_hybrid;
  };
  // Absent, zero and negative limits all mean no lexical limit, with 60 vector candidates in
  // hybrid mode. Otherwise hybrid doubles the limit, and the candidates stop at 200: 150 gives 300
  // lexical rows but 200 candidates. Doubling must saturate: 2^62 - 1 still fits when doubled,
  // while 2^62 would overflow and becomes the largest int64.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 60},
      {0, std::nullopt, std::nullopt, std::nullopt, 60},
      {-3, std::nullopt, std::nullopt, std::nullopt, 60},
      {1, 1, 2, 1, 2},
      {10, 10, 20, 10, 20},
      {99, 99, 198, 99, 198},
      {100, 100, 200, 100, 200},
      {150, 150, 300, 150, 200},
      {k62 - 1, k62 - 1, 2 * (k62 - 1), k62 - 1, 200},
      {k62, k62, kMax, k62, 200},
      {kMax, kMax, kMax, kMax, 200},
  };
  for (const auto& c : cases) {
    const auto label = c.limit ? std::to_string(*c.limit) : std::string("<none>");
    EXPECT_EQ(lexical_limit(c.limit, false), c.lexical_other) << label;
    EXPECT_EQ(lexical_limit(c.limit, true), c.lexical_hybrid) << label;
    EXPECT_EQ(vector_candidates(c.limit, false), c.vectors_other) << label;
    EXPECT_EQ(vector_candidates(c.limit, true), c.vectors_hybrid) << label;
  }
}

// Text is put in single quotes and integers are left bare, so a limit bound as text by mistake
// would show up as a difference. A value of another kind makes std::get throw.
std::string params_text(const std::vector<BoundValue>& params) {
  std::vector<std::string> out;
  for (const auto& p : params) {
    if (const auto* s = std::get_if<std::string>(&p)) {
      out.push_back("'" + *s + "'");
    } else {
      out.push_back(std::to_string(std::get<std::int64_t>(p)));
    }
  }
  return fmt::format("{}", fmt::join(out, ","));
}

TEST(LexicalStatement, PiecesLabelsAndBindings) {
  struct Case {
    Terms terms;
    std::optional<std::string> doc_id, section_key;
    std::optional<std::int64_t> limit;
    std::string label;
    // The order of the conditions matters as much as their wording, because each ? takes the next
    // value of params. With "合同", "违约金" and "x", the long term goes into MATCH first, then come
    // case, document and section, then one LIKE for each short term.
    std::string where;  // the conditions as they stand in the SQL
    std::string params;
  };
  // Without a section asked for, each page's layout note is left out.
  const Case cases[] = {
      {{"违约金"}, std::nullopt, std::nullopt, std::nullopt, "fts5_trigram",
       "blocks_fts MATCH ? AND b.case_id = ? AND b.section_key IS NOT 'layout_overview'", "'\"违约金\"','case_1'"},
      {{"违约金", "逾期利息"}, std::nullopt, std::nullopt, 20, "fts5_trigram",
       "blocks_fts MATCH ? AND b.case_id = ? AND b.section_key IS NOT 'layout_overview'", "'\"违约金\" AND \"逾期利息\"','case_1',20"},
      {{"合同", "违约金", "x"}, "doc_a", "summary", 7, "fts5_trigram+like",
       "blocks_fts MATCH ? AND b.case_id = ? AND b.doc_id = ? AND b.section_key = ? AND "
       "b.content_text LIKE ? ESCAPE '\\' AND b.content_text LIKE ? ESCAPE '\\'",
       "'\"违约金\"','case_1','doc_a','summary','%合同%','%x%',7"},
      {{"合同"}, "", "", std::nullopt, "exact_substring_short_cjk",
       "b.case_id = ? AND b.section_key IS NOT 'layout_overview' AND b.content_text LIKE ? ESCAPE '\\'", "'case_1','%合同%'"},
      // White space is a value: only the empty text adds no condition.
      {{"5%"}, " ", std::nullopt, std::nullopt, "exact_substring_short_cjk",
       "b.case_id = ? AND b.doc_id = ? AND b.section_key IS NOT 'layout_overview' AND b.content_text LIKE ? ESCAPE '\\'", "'case_1',' ','%5\\%%'"},
      {{"_", "\\"}, std::nullopt, std::nullopt, 3, "exact_substring_short_cjk",
       "b.case_id = ? AND b.section_key IS NOT 'layout_overview' AND b.content_text LIKE ? ESCAPE '\\' AND b.content_text LIKE ? ESCAPE '\\'",
       "'case_1','%\\_%','%\\\\%',3"},
  };
  for (const auto& c : cases) {
    const auto s = build_lexical_statement("case_1", c.terms, c.doc_id, c.section_key, c.limit);
    const std::string name = fmt::format("{}", fmt::join(c.terms, "|"));
    EXPECT_EQ(s.label, c.label) << name;
    EXPECT_EQ(s.uses_fts, c.label != "exact_substring_short_cjk") << name;
    EXPECT_EQ(params_text(s.params), c.params) << name;
    // Anchoring the text between WHERE and ORDER BY makes this an exact check: an extra or missing
    // condition fails it.
    EXPECT_NE(s.sql.find(" WHERE " + c.where + " ORDER BY "), std::string::npos) << s.sql;
    EXPECT_EQ(s.sql.ends_with(" LIMIT ?"), c.limit.has_value()) << s.sql;
    if (s.uses_fts) {
      EXPECT_NE(s.sql.find("ROUND(bm25(blocks_fts), 4) AS bm25_score FROM blocks_fts JOIN blocks b ON "
                           "b.rowid = blocks_fts.rowid LEFT JOIN pages p ON p.id = b.page_id LEFT JOIN "
                           "documents d ON d.id = b.doc_id WHERE"),
                std::string::npos)
          << s.sql;
      // bm25 gives better matches lower numbers, hence ascending order; title, page and block
      // index then settle equal scores.
      EXPECT_NE(s.sql.find("ORDER BY bm25(blocks_fts) ASC, d.doc_title ASC, p.seq_page_num ASC, b.block_index ASC"),
                std::string::npos);
    } else {
      // Without a MATCH there is no full-text table to score from, so the score column is NULL and
      // document order alone decides.
      EXPECT_EQ(s.sql.find("blocks_fts"), std::string::npos) << s.sql;
      EXPECT_NE(s.sql.find("NULL AS bm25_score FROM blocks b LEFT JOIN pages p"), std::string::npos) << s.sql;
      EXPECT_NE(s.sql.find("ORDER BY d.doc_title ASC, p.seq_page_num ASC, b.block_index ASC"), std::string::npos);
    }
  }
}

TEST(LexicalStatement, NoQueryTextEverReachesTheSql) {
  const Terms terms = {"'); DROP TABLE blocks; --", "\"x\" OR 1=1", "%_"};
  const auto s = build_lexical_statement("case' OR '1'='1", terms, "d'1", "s\"2", 5);
  for (const char* piece : {"DROP", "OR 1=1", "case'", "d'1", "s\"2"}) {
    EXPECT_EQ(s.sql.find(piece), std::string::npos) << piece;
  }
  // None of the inputs contains a question mark, so each one counted is a placeholder. Here there
  // are six: MATCH, case, document, section, one LIKE for the two-character "%_", and the limit.
  EXPECT_EQ(std::count(s.sql.begin(), s.sql.end(), '?'), static_cast<long>(s.params.size()));
}

std::string order_of(const std::vector<FusedEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.block_id);
  return fmt::format("{}", fmt::join(ids, ","));
}

TEST(Fusion, ScoresOrderAndTies) {
  struct Case {
    const char* name;
    Terms lexical, vectors;
    std::string order;
  };
  // l1..l19 fill the lexical ranks before "t", which stands at rank 20.
  Terms twenty;
  for (int i = 1; i < 20; ++i) twenty.push_back("l" + std::to_string(i));
  twenty.push_back("t");
  // Ranks count from one; a lexical hit adds 1.25 / (60 + rank) and a vector hit 1 / (60 + rank).
  // In the last case a reaches about 0.03656 and b about 0.03637, so a leads although b is the
  // first lexical hit.
  const Case cases[] = {
      {"both first leads", {"a", "b"}, {"a", "c"}, "a,b,c"},
      {"lexical first beats vector first", {"l"}, {"v"}, "l,v"},
      {"no vectors keeps lexical order", {"x", "y", "z"}, {}, "x,y,z"},
      {"no lexical keeps vector order", {}, {"p", "q"}, "p,q"},
      // 1.25/61 + 1/63 for b against 1.25/62 + 1/61 for a.
      {"sums of both sides", {"b", "a"}, {"a", "x", "b"}, "a,b,x"},
  };
  for (const auto& c : cases) EXPECT_EQ(order_of(collect_fused_scores(c.lexical, c.vectors)), c.order) << c.name;

  // An id found by both sides must come out as one entry that carries both ranks and the summed
  // score, not as two entries.
  const auto both = collect_fused_scores({"a"}, {"a"});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_DOUBLE_EQ(both[0].score, 1.25 / 61 + 1.0 / 61);
  EXPECT_EQ(both[0].lexical_rank, 1u);
  EXPECT_EQ(both[0].vector_rank, 1u);

  // Lexical rank 20 (1.25/80) and vector rank 4 (1/64) are the same double;
  // the tie goes to the lexical hit, on every run.
  const auto tie = collect_fused_scores(twenty, {"v1", "v2", "v3", "v4"});
  ASSERT_EQ(tie.size(), 24u);
  EXPECT_EQ(1.25 / 80, 1.0 / 64);
  // The 19 lexical fillers and v1 to v3 all score above 1/64, which puts 22 entries ahead of the
  // tied pair at indexes 22 and 23.
  EXPECT_EQ(tie[22].block_id, "t");
  EXPECT_EQ(tie[23].block_id, "v4");
  EXPECT_EQ(tie[22].score, tie[23].score);
}

}  // namespace
}  // namespace km::db
