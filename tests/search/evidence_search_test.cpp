// The evidence search over a small Chinese case: the three lexical labels and
// their row orders, filters, literal wildcards, modes and limits, strict row
// typing, the full-text-first plan and the statistics that keep it, the database's own text for a
// query too large for it, and fusion with stored vectors.
#include "db/search/evidence_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/core/planner_stats.h"
#include "search/search_fixture.h"
#include "test_support/vault_fixture.h"
#include "util/text.h"

namespace km::db {
namespace {

using search_test::SearchDb;

class EvidenceSearch : public ::testing::Test {
 protected:
  Result<SearchResult> search(std::string_view query, std::optional<std::string> mode = std::nullopt,
                              std::optional<std::int64_t> limit = 0, std::optional<std::string> doc_id = std::nullopt,
                              std::optional<std::string> section_key = std::nullopt) {
    return hybrid_block_search(db.db_path, "case_1", std::string(query), mode, doc_id, section_key, limit);
  }

  // "mode|id,id,…" of an answer, or "error: …".
  std::string summary(const Result<SearchResult>& r) {
    if (!r) return "error: " + r.error().text;
    std::vector<std::string> ids;
    for (const auto& h : r->hits) ids.push_back(h.block_id);
    EXPECT_EQ(r->total_hits, r->hits.size());
    return fmt::format("{}|{}", r->effective_mode, fmt::join(ids, ","));
  }

  SearchDb db;
};

TEST_F(EvidenceSearch, LabelsAndRowOrders) {
  struct Case {
    const char* query;
    std::string expected;
  };
  const Case cases[] = {
      // Three characters: the trigram index, best bm25 first.
      {"违约金", "fts5_trigram|blk_a3_0,blk_a2_0"},
      // Two characters: substring scan, by document title, page and block.
      {"付款", "exact_substring_short_cjk|blk_a1_0,blk_a1_1,blk_a2_0,blk_a3_0"},
      {"判决", "exact_substring_short_cjk|blk_b1_0"},
      {"违约金 付款", "fts5_trigram+like|blk_a3_0,blk_a2_0"},
      {"违约金 三日", "fts5_trigram+like|blk_a3_0"},
      {"\"5% 适用\"", "fts5_trigram|blk_a3_1"},
      {"不存在的词", "fts5_trigram|"},
      {"甲", "exact_substring_short_cjk|blk_a1_0"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(search(c.query)), c.expected) << c.query;
}

TEST_F(EvidenceSearch, HitFieldsScoresAndSnippets) {
  auto r = search("违约金");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->hits.size(), 2u);
  EXPECT_EQ(r->case_id, "case_1");
  EXPECT_EQ(r->query, "违约金");
  for (const auto& h : r->hits) {
    EXPECT_TRUE(h.bm25_score.has_value());
    EXPECT_FALSE(h.semantic_score.has_value());
    EXPECT_EQ(h.match_source, "lexical");
    EXPECT_NE(h.snippet.find("违约金"), std::string::npos);
  }
  const SearchHit& a2 = r->hits[1];
  EXPECT_EQ(a2.doc_id, "doc_a");
  EXPECT_EQ(a2.doc_title, "A 合同");
  EXPECT_EQ(a2.doc_type, "contract");
  EXPECT_EQ(a2.seq_page_num, 2);
  EXPECT_EQ(a2.image_rel_path, "img/a2.png");
  EXPECT_EQ(a2.section_key, "verbatim_text");
  ASSERT_TRUE(a2.bbox.has_value());
  EXPECT_DOUBLE_EQ(a2.bbox->y2, 0.3);
  // bbox_x1 null: no box although the other corners are set.
  EXPECT_FALSE(r->hits[0].bbox.has_value());
  // A lower bm25 is better and comes first; the query rounds it to 4 places.
  EXPECT_LE(*r->hits[0].bm25_score, *r->hits[1].bm25_score);
  EXPECT_DOUBLE_EQ(*r->hits[0].bm25_score, std::round(*r->hits[0].bm25_score * 10000) / 10000);

  auto s = search("付款");
  ASSERT_TRUE(s.has_value());
  for (const auto& h : s->hits) EXPECT_FALSE(h.bm25_score.has_value()) << h.block_id;
  // bbox_y2 null with bbox_x1 set: a box with y2 0.0.
  auto t = search("5%");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->hits.size(), 1u);
  ASSERT_TRUE(t->hits[0].bbox.has_value());
  EXPECT_DOUBLE_EQ(t->hits[0].bbox->x1, 1.0);
  EXPECT_DOUBLE_EQ(t->hits[0].bbox->y2, 0.0);
  EXPECT_EQ(t->hits[0].block_type, "table");
}

TEST_F(EvidenceSearch, WildcardsMatchLiterally) {
  db.exec(R"sql(
    INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, content_text) VALUES
      ('blk_w1', 'page_a2', 'doc_a', 'case_1', 5, '折扣 50 适用于 ab 项'),
      ('blk_w2', 'page_a2', 'doc_a', 'case_1', 6, '路径 C:\temp 与 5 x');
  )sql");
  const std::pair<const char*, std::string> cases[] = {
      {"5%", "exact_substring_short_cjk|blk_a3_1"},
      {"_", "exact_substring_short_cjk|blk_a3_1"},
      {"a_b", "fts5_trigram|blk_a3_1"},
      {"\\", "exact_substring_short_cjk|blk_w2"},
      {"ab", "exact_substring_short_cjk|blk_w1"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(summary(search(query)), expected) << query;
}

// Each page's layout note says how the engine read the page, not what the
// evidence says: a search leaves it out, on both the full-text and the
// short-term path, unless its section is asked for.
TEST_F(EvidenceSearch, LayoutNotesAreNotEvidence) {
  db.exec(R"sql(
    INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, block_type, content_text) VALUES
      ('blk_l1', 'page_a2', 'doc_a', 'case_1', 0, 'layout_overview', 'paragraph', 'PDF 文字层直接提取：3 个文本块'),
      ('blk_l2', 'page_a2', 'doc_a', 'case_1', 7, 'verbatim_text', 'paragraph', '原告于当日提取现金 3 万元');
  )sql");
  const std::tuple<const char*, std::optional<std::string>, std::string> cases[] = {
      {"提取", std::nullopt, "exact_substring_short_cjk|blk_l2"},
      {"文字层直接提取", std::nullopt, "fts5_trigram|"},
      {"提取", "layout_overview", "exact_substring_short_cjk|blk_l1"},
      {"文字层直接提取", "layout_overview", "fts5_trigram|blk_l1"},
  };
  for (const auto& [query, section, expected] : cases) {
    EXPECT_EQ(summary(search(query, std::nullopt, 0, std::nullopt, section)), expected) << query;
  }
}

TEST_F(EvidenceSearch, FiltersModesAndLimits) {
  struct Case {
    const char* name;
    const char* query;
    std::optional<std::string> mode;
    std::optional<std::int64_t> limit;
    std::optional<std::string> doc_id, section_key;
    std::string expected;
  };
  const Case cases[] = {
      {"doc filter", "判决", std::nullopt, 0, "doc_b", std::nullopt, "exact_substring_short_cjk|blk_b1_0"},
      {"other doc", "判决", std::nullopt, 0, "doc_a", std::nullopt, "exact_substring_short_cjk|"},
      {"section filter", "付款", std::nullopt, 0, std::nullopt, "summary", "exact_substring_short_cjk|blk_a1_1"},
      {"empty filters add nothing", "违约金", std::nullopt, 0, "", "", "fts5_trigram|blk_a3_0,blk_a2_0"},
      {"spaces are a filter value", "违约金", std::nullopt, 0, " ", std::nullopt, "fts5_trigram|"},
      {"hybrid limit without vectors", "付款", "hybrid", 2, std::nullopt, std::nullopt,
       "exact_substring_short_cjk|blk_a1_0,blk_a1_1"},
      {"lexical limit", "付款", "exact", 3, std::nullopt, std::nullopt,
       "exact_substring_short_cjk|blk_a1_0,blk_a1_1,blk_a2_0"},
      {"negative limit is none", "付款", "exact", -3, std::nullopt, std::nullopt,
       "exact_substring_short_cjk|blk_a1_0,blk_a1_1,blk_a2_0,blk_a3_0"},
      {"absent limit is none", "违约金", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "fts5_trigram|blk_a3_0,blk_a2_0"},
      {"empty mode is lexical", "违约金", "", 0, std::nullopt, std::nullopt, "fts5_trigram|blk_a3_0,blk_a2_0"},
      {"padded capital semantic", "违约金", " SEMANTIC ", 0, std::nullopt, std::nullopt, "semantic_unindexed|"},
      {"capital hybrid", "违约金", "HYBRID", 0, std::nullopt, std::nullopt, "fts5_trigram|blk_a3_0,blk_a2_0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(search(c.query, c.mode, c.limit, c.doc_id, c.section_key)), c.expected) << c.name;
  }
}

TEST(EvidenceSearchNoTerms, AnswersWithoutOpeningTheDatabase) {
  for (const char* query : {"", "   \u3000", "\"\" ''"}) {
    auto r = hybrid_block_search("/nonexistent/folder/kestrelmound.db", "no_case", query, "semantic", std::nullopt,
                                 std::nullopt, 10);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->effective_mode, "fts5_trigram");
    EXPECT_EQ(r->query, query);
    EXPECT_EQ(r->case_id, "no_case");
    EXPECT_EQ(r->total_hits, 0u);
    EXPECT_TRUE(r->hits.empty());
  }
  // With a term the database is opened, and its failure is the answer.
  auto r = hybrid_block_search("/nonexistent/folder/kestrelmound.db", "c", "合同", std::nullopt, std::nullopt,
                               std::nullopt, 0);
  EXPECT_FALSE(r.has_value());
}

// A value of the wrong type in any column the hit reads fails the whole
// search with the database layer's message; null where null is allowed reads.
TEST(EvidenceSearchRows, StrictTyping) {
  struct Case {
    const char* name;
    const char* change;  // blk_a2_0 is found by "违约金" (full text) and "付款" (substring)
    const char* error;   // empty: the search succeeds
  };
  // The full-text row of blk_a2_0 written again, as an index that lags its
  // table would hold it: the trigger indexes a null as nothing.
  constexpr const char* kNullContent =
      "UPDATE blocks SET content_text = NULL WHERE id = 'blk_a2_0'; "
      "DELETE FROM blocks_fts WHERE rowid = (SELECT rowid FROM blocks WHERE id = 'blk_a2_0'); "
      "INSERT INTO blocks_fts (rowid, content_text) SELECT rowid, '违约金' FROM blocks WHERE id = 'blk_a2_0'";
  constexpr const char* kBlobContent =
      "UPDATE blocks SET content_text = CAST('违约金付款' AS BLOB) WHERE id = 'blk_a2_0'";
  const Case cases[] = {
      // NULL where the schema allows it reads (empty text, a paragraph).
      {"null content", kNullContent, ""},
      {"blob content", kBlobContent, "content_text"},
      {"invalid UTF-8 section", "UPDATE blocks SET section_key = CAST(X'FF41' AS TEXT) WHERE id = 'blk_a2_0'",
       "not valid UTF-8"},
      {"null block type", "UPDATE blocks SET block_type = NULL WHERE id = 'blk_a2_0'", ""},
      {"blob block type", "UPDATE blocks SET block_type = X'00' WHERE id = 'blk_a2_0'", "block_type"},
      {"text in a box corner", "UPDATE blocks SET bbox_y1 = 'top' WHERE id = 'blk_a2_0'", "bbox_y1"},
      {"text in x1", "UPDATE blocks SET bbox_x1 = 'left' WHERE id = 'blk_a2_0'", "bbox_x1"},
      {"integer corner reads", "UPDATE blocks SET bbox_x1 = 1, bbox_y2 = 2 WHERE id = 'blk_a2_0'", ""},
      // The column's integer affinity keeps 2.0 an integer; 2.5 stays a real.
      {"real page number", "UPDATE pages SET seq_page_num = 2.5 WHERE id = 'page_a2'", "seq_page_num"},
      {"integer page number", "UPDATE pages SET seq_page_num = 7 WHERE id = 'page_a2'", ""},
      {"blob in a title", "UPDATE documents SET doc_title = X'41' WHERE id = 'doc_a'", "doc_title"},
      {"missing page row", "PRAGMA foreign_keys = OFF; UPDATE blocks SET page_id = 'page_gone' WHERE id = 'blk_a2_0'",
       ""},
      {"missing document row",
       "PRAGMA foreign_keys = OFF; UPDATE blocks SET doc_id = 'doc_gone' WHERE id = 'blk_a2_0'", ""},
  };
  for (const auto& c : cases) {
    SearchDb db;
    db.exec(c.change);
    // LIKE matches neither a null nor a blob; the full-text index has them.
    const bool indexed_only = c.change == kNullContent || c.change == kBlobContent;
    for (const char* query : {"违约金", "付款"}) {
      if (indexed_only && std::string_view(query) == "付款") continue;
      auto r = hybrid_block_search(db.db_path, "case_1", query, std::nullopt, std::nullopt, std::nullopt, 0);
      if (*c.error == '\0') {
        EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      } else if (r.has_value()) {
        ADD_FAILURE() << c.name << " " << query << " answered hits";
      } else {
        EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
      }
    }
  }
  // A block whose document row is gone keeps its id; title and type are null.
  SearchDb db;
  db.exec("PRAGMA foreign_keys = OFF; UPDATE blocks SET doc_id = 'doc_gone', page_id = NULL WHERE id = 'blk_a2_0'");
  auto r = hybrid_block_search(db.db_path, "case_1", "逾期付款", std::nullopt, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].doc_id, "doc_gone");
  EXPECT_FALSE(r->hits[0].doc_title.has_value());
  EXPECT_FALSE(r->hits[0].doc_type.has_value());
  EXPECT_FALSE(r->hits[0].seq_page_num.has_value());
}

std::vector<std::string> query_plan(Connection& conn, const std::string& sql, const std::vector<BoundValue>& params) {
  auto st = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st.has_value()) << st.error().text;
  if (!st) return {};
  bind_values(*st, params);
  std::vector<std::string> plan;
  while (st->step().value_or(false)) plan.push_back(st->text("detail").value_or("?"));
  return plan;
}

// The plan of the lexical statement: the full-text index is the outer loop,
// so a term runs one MATCH, not one per block of the case. Without the
// planner statistics SQLite turns the simplest such join round (the control
// below); with them every form leads with the index.
TEST_F(EvidenceSearch, FullTextIndexLeadsThePlan) {
  const std::string count_sql =
      "SELECT count(*) FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
      "WHERE blocks_fts MATCH ? AND b.case_id = ?";
  const std::vector<BoundValue> count_params{std::string("\"违约金\""), std::string("case_1")};
  db.exec("DELETE FROM sqlite_stat1");  // as a database initialised before the statistics existed
  {
    auto conn = db.open();
    const auto plan = query_plan(conn, count_sql, count_params);
    ASSERT_FALSE(plan.empty());
    EXPECT_TRUE(plan[0].starts_with("SEARCH b USING COVERING INDEX idx_blocks_case")) << plan[0];
    ASSERT_TRUE(write_planner_statistics(conn).has_value());
  }
  auto conn = db.open();  // statistics are read when a connection loads the schema
  std::vector<std::pair<std::string, std::vector<BoundValue>>> statements{{count_sql, count_params}};
  for (const auto& [terms, doc_id] : std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>>{
           {{"违约金"}, std::nullopt}, {{"违约金", "付款"}, std::nullopt}, {{"违约金"}, "doc_a"}}) {
    for (const auto limit : {std::optional<std::int64_t>{80}, std::optional<std::int64_t>{}}) {
      const auto lex = build_lexical_statement("case_1", terms, doc_id, std::nullopt, limit);
      statements.emplace_back(lex.sql, lex.params);
    }
  }
  for (const auto& [sql, params] : statements) {
    const auto plan = query_plan(conn, sql, params);
    ASSERT_GE(plan.size(), 2u) << sql;
    EXPECT_TRUE(plan[0].starts_with("SCAN blocks_fts VIRTUAL TABLE INDEX 0:M")) << fmt::format("{}", fmt::join(plan, " / "));
    EXPECT_TRUE(plan[1].starts_with("SEARCH b USING INTEGER PRIMARY KEY (rowid=?)")) << plan[1];
  }
}

// init_db writes the statistics once and keeps rows an ANALYZE wrote, and
// the search fixture's databases (made by init_db) carry them.
TEST(PlannerStatistics, WrittenAtInitialisationAndNeverOverwritten) {
  const test::Vault vault;
  ASSERT_TRUE(init_db(vault.db_path, vault.root).has_value());
  auto stat_rows = [&] {
    auto conn = open_db(vault.db_path);
    EXPECT_TRUE(conn.has_value());
    auto st = conn->prepare("SELECT idx || ':' || stat AS row FROM sqlite_stat1 WHERE tbl = 'blocks' ORDER BY idx");
    EXPECT_TRUE(st.has_value());
    std::vector<std::string> rows;
    while (st->step().value_or(false)) rows.push_back(st->text("row").value_or("?"));
    return rows;
  };
  EXPECT_EQ(stat_rows(), (std::vector<std::string>{"idx_blocks_case:1000000 50000"}));
  {
    // What an ANALYZE of a case with a few blocks would leave.
    auto conn = open_db(vault.db_path);
    ASSERT_TRUE(conn->exec("DELETE FROM sqlite_stat1; "
                           "INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES ('blocks', 'idx_blocks_doc', '7 2')")
                    .has_value());
  }
  const auto analysed = stat_rows();
  ASSERT_TRUE(init_db(vault.db_path, vault.root).has_value());
  EXPECT_EQ(stat_rows(), analysed);
}

// About a thousand short terms nest deeper than SQLite allows: the answer is
// the database's own message, not a crash and not a silent cut.
TEST_F(EvidenceSearch, TooManyTermsAnswerTheDatabaseMessage) {
  // n two-letter terms, each one LIKE condition.
  auto short_terms = [](int n) {
    std::string q;
    for (int i = 0; i < n; ++i) q += fmt::format("{:c}{:c} ", 'a' + i % 26, 'a' + (i / 26) % 26);
    return q;
  };
  auto r = search(short_terms(1100), "exact");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("Expression tree is too large"), std::string::npos) << r.error().text;
  EXPECT_TRUE(search(short_terms(200), "exact").has_value());
}

// Fusion over stored vectors. The query "ab" has one feature, so a stored
// vector with a value in that bucket alone scores exactly that value.
class HybridSearch : public EvidenceSearch {
 protected:
  HybridSearch() {
    db.exec(R"sql(
      INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, content_text) VALUES
        ('blk_x1', 'page_a1', 'doc_a', 'case_1', 7, 'ab 合同 一'),
        ('blk_x2', 'page_a1', 'doc_a', 'case_1', 8, 'ab 合同 二'),
        ('blk_x3', 'page_a2', 'doc_a', 'case_1', 9, '只有向量找得到的块');
    )sql");
    const auto [bucket, sign] = search_test::single_feature("ab");
    db.store_vector("blk_x1", "case_1", search_test::one_bucket(bucket, sign * 0.1f));  // under the threshold
    db.store_vector("blk_x2", "case_1", search_test::one_bucket(bucket, sign * 0.9f));
    db.store_vector("blk_x3", "case_1", search_test::one_bucket(bucket, sign * 0.5f));
  }
};

TEST_F(HybridSearch, FusesBothRankings) {
  auto r = search("ab");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // x2: lexical 2 + vector 1; x1: lexical 1 only; x3: vector 2 only.
  EXPECT_EQ(summary(r), "hybrid_rrf|blk_x2,blk_x1,blk_x3");
  const auto& h = r->hits;
  EXPECT_EQ(h[0].match_source, "both");
  EXPECT_DOUBLE_EQ(*h[0].semantic_score, 0.9);
  EXPECT_FALSE(h[0].bm25_score.has_value());  // a substring query has no bm25
  EXPECT_EQ(h[1].match_source, "lexical");
  EXPECT_FALSE(h[1].semantic_score.has_value());
  EXPECT_EQ(h[2].match_source, "semantic");
  EXPECT_DOUBLE_EQ(*h[2].semantic_score, 0.5);
  EXPECT_EQ(h[2].snippet, "只有向量找得到的块");
  EXPECT_EQ(h[2].seq_page_num, 2);

  EXPECT_EQ(summary(search("ab", "hybrid", 1)), "hybrid_rrf|blk_x2");
  EXPECT_EQ(summary(search("ab", "semantic")), "semantic_vector|blk_x2,blk_x3");
  EXPECT_EQ(summary(search("ab", "semantic", 1)), "semantic_vector|blk_x2");
  EXPECT_EQ(summary(search("ab", "exact")), "exact_substring_short_cjk|blk_x1,blk_x2");
  // Filters reach the vector side too.
  EXPECT_EQ(summary(search("ab", "semantic", 0, "doc_b")), "semantic_unindexed|");
  // A query whose vector meets none of the stored ones: the lexical answer.
  EXPECT_EQ(summary(search("违约金")), "fts5_trigram|blk_a3_0,blk_a2_0");
}

TEST_F(HybridSearch, VectorsOfOtherModelsAndCasesAreNotRead) {
  const auto [bucket, sign] = search_test::single_feature("ab");
  db.store_vector("blk_a1_0", "case_1", search_test::one_bucket(bucket, sign * 0.99f), "remote-embedding-model");
  db.store_vector("blk_c2_0", "case_2", search_test::one_bucket(bucket, sign * 0.99f));
  EXPECT_EQ(summary(search("ab", "semantic")), "semantic_vector|blk_x2,blk_x3");
}

}  // namespace
}  // namespace km::db
