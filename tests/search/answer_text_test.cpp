// The search answer written straight from the rows: for every mode, limit,
// filter and kind of term, with and without stored vectors, its text is
// exactly the text of the search's record written the usual way, including
// blocks whose text needs escaping, and it fails with the same text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/core/records.h"
#include "db/search/evidence_search.h"
#include "search/search_fixture.h"

namespace km::db {
namespace {

using search_test::SearchDb;

struct Query {
  const char* query;
  std::optional<std::string> mode;
  std::optional<std::int64_t> limit;
  std::optional<std::string> doc_id = std::nullopt;
  std::optional<std::string> section_key = std::nullopt;
};

// The search for a reader that takes the answer as it comes: the pieces it
// was given, and the text (the pieces joined, or the whole answer), or
// "error: …".
struct Streamed {
  std::vector<std::string> pieces;
  std::string text;
};
Streamed streamed(const SearchDb& db, const Query& q) {
  Streamed s;
  auto whole = stream_block_search(db.db_path, "case_1", q.query, q.mode, q.doc_id, q.section_key, q.limit,
                                   [&s](std::string_view piece) {
                                     s.pieces.emplace_back(piece);
                                     return true;
                                   });
  if (!whole) {
    s.text = "error: " + whole.error().text;
  } else if (*whole) {
    s.text.assign((*whole)->begin(), (*whole)->end());
  } else {
    for (const auto& p : s.pieces) s.text += p;
  }
  return s;
}

// Both forms of one search: the written text, or "error: …". The text the
// search gives a reader that takes it as it comes is the same one.
std::pair<std::string, std::string> both(const SearchDb& db, const Query& q) {
  auto record = hybrid_block_search(db.db_path, "case_1", q.query, q.mode, q.doc_id, q.section_key, q.limit);
  auto text = write_block_search(db.db_path, "case_1", q.query, q.mode, q.doc_id, q.section_key, q.limit);
  std::string expected = record ? dump_compact(to_json(*record)) : "error: " + record.error().text;
  std::string got = text ? std::string(text->begin(), text->end()) : "error: " + text.error().text;
  EXPECT_EQ(streamed(db, q).text, got) << "streamed: " << q.query << " mode " << q.mode.value_or("(none)")
                                       << " limit " << q.limit.value_or(-99);
  return {expected, got};
}

const std::vector<Query>& queries() {
  static const std::vector<Query> q = {
      {"违约金", std::nullopt, 0},          {"违约金", "hybrid", 0},
      {"付款", "exact", 0},                 {"付款", "hybrid", 2},
      {"违约金 付款", "HYBRID ", 1},        {"合同", "exact", -1, "doc_a"},
      {"付款", "exact", 0, std::nullopt, "verbatim_text"},
      {"引号", "exact", 0},                 {"\"带\\\"引号\" 控制", "hybrid", 0},
      {"不存在的词语", "hybrid", 0},        {"   ", "hybrid", 0},
      {"违约金", "semantic", 0},            {"付款", "semantic", 3},
      {"%", "exact", 0},                    {"a_b", "hybrid", 0},
      {"😀", "hybrid", std::nullopt},       {"违约金", "hybrid", 9223372036854775807},
  };
  return q;
}

class AnswerText : public ::testing::Test {
 protected:
  AnswerText() {
    // Texts that must be escaped, or kept raw, exactly as the record writer does.
    db.exec(R"sql(
      INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, block_type, content_text,
                          bbox_x1, bbox_y1, bbox_x2, bbox_y2) VALUES
        ('blk_q_0', 'page_a2', 'doc_a', 'case_1', 1, 'verbatim_text', 'paragraph',
         '带"引号"与\反斜杠的付款' || char(10) || '换行' || char(9) || '制表' || char(1) || char(127) || '控制 😀',
         0.125, 0.2, 0.9, 1e-7);
    )sql");
  }
  SearchDb db;
};

TEST_F(AnswerText, SameTextAsTheRecordForEveryQuery) {
  for (const bool indexed : {false, true}) {
    if (indexed) db.index_case("case_1");
    for (const auto& q : queries()) {
      const auto [expected, got] = both(db, q);
      EXPECT_EQ(got, expected) << q.query << " mode " << q.mode.value_or("(none)") << " limit "
                               << q.limit.value_or(-99) << (indexed ? " with vectors" : "");
    }
  }
}

// Vectors for only some blocks: the fused answer holds lexical hits that the
// vectors also found ("both"), lexical ones alone and vector-only ones.
TEST_F(AnswerText, FusedAnswerMixesEverySource) {
  // A block without the term whose vector is the query's own: found only by the vectors.
  db.store_vector("blk_b1_0", "case_1", semantic::local_tfidf_vector("付款"));
  db.store_vector("blk_a2_0", "case_1", semantic::local_tfidf_vector("借款合同约定年利率百分之十，逾期付款按违约金计算"));
  const auto [expected, got] = both(db, {"付款", "hybrid", 0});
  EXPECT_EQ(got, expected);
  EXPECT_NE(got.find(R"("effective_mode":"hybrid_rrf")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("match_source":"both")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("match_source":"lexical")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("match_source":"semantic")"), std::string::npos) << got;
}

TEST_F(AnswerText, FailsWithTheSameText) {
  // A row the strict reader refuses fails the whole answer, not just a hit.
  db.exec("UPDATE blocks SET section_key = CAST(X'FF41' AS TEXT) WHERE id = 'blk_a2_0'");
  for (const auto& q : std::vector<Query>{{"违约金", "exact", 0}, {"付款", "hybrid", 0}}) {
    const auto [expected, got] = both(db, q);
    EXPECT_TRUE(expected.starts_with("error: ")) << expected;
    EXPECT_EQ(got, expected);
  }
  auto missing = write_block_search("/nonexistent/folder/kestrelmound.db", "c", "合同", std::nullopt, std::nullopt,
                                    std::nullopt, 0);
  auto record = hybrid_block_search("/nonexistent/folder/kestrelmound.db", "c", "合同", std::nullopt, std::nullopt,
                                    std::nullopt, 0);
  ASSERT_FALSE(missing.has_value());
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(missing.error().text, record.error().text);
}

// The rows of one answer are read one after another into the same hit: a
// row's nulls, its short text and its default type never keep what the row
// before it held (a box, a section, a type, a long text's cut snippet).
TEST_F(AnswerText, EachRowStandsAloneAfterAFullerOne) {
  db.exec(R"sql(
    INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, block_type, content_text,
                        bbox_x1, bbox_y1, bbox_x2, bbox_y2) VALUES
      ('blk_r_2', 'page_a3', 'doc_a', 'case_1', 2, 'verbatim_text', 'table',
       '前文' || replace(hex(zeroblob(200)), '00', '长') || '约定的违约金付清', 1.5, 2.5, 3.5, 4.5),
      ('blk_r_3', 'page_a3', 'doc_a', 'case_1', 3, NULL, NULL, '违约金付', NULL, NULL, NULL, NULL);
  )sql");
  db.index_case("case_1");
  // The last row's fields from its section on (its score, null without a
  // full-text term, cut out), and its end.
  const std::string section = R"("image_rel_path":"img/a3.png","section_key":null,"block_type":"paragraph",)";
  const std::string last = R"("semantic_score":null,"match_source":"lexical","bbox":null,"snippet":"违约金付"})";
  // Short terms alone (rows in page order, the fuller row just before the
  // last), and with a full-text term (rows in rank order, one hit after another).
  for (const auto& q : std::vector<Query>{{"付", "exact", 0}, {"违约金 付", "exact", 0}}) {
    const auto [expected, got] = both(db, q);
    EXPECT_EQ(got, expected) << q.query;
    EXPECT_NE(got.find(R"("bbox":{"x1":1.5,"y1":2.5,"x2":3.5,"y2":4.5},"snippet":"…)"), std::string::npos) << got;
    EXPECT_NE(got.find(section), std::string::npos) << got;
    EXPECT_NE(got.find(last), std::string::npos) << got;
  }
  EXPECT_TRUE(both(db, {"付", "exact", 0}).second.ends_with(section + R"("bm25_score":null,)" + last + "]}"));
}

// A small answer holds about its own size, not the large first piece its
// hits were written into: a user typing sends many searches, and each
// answer waits to be sent.
TEST_F(AnswerText, SmallAnswerHoldsItsOwnSize) {
  for (const auto& q : std::vector<Query>{{"违约金", "exact", 0}, {"付", "exact", 0}, {"违约金", "hybrid", 0}}) {
    auto text = write_block_search(db.db_path, "case_1", q.query, q.mode, q.doc_id, q.section_key, q.limit);
    ASSERT_TRUE(text) << text.error().text;
    ASSERT_FALSE(text->empty());
    EXPECT_LT(text->capacity(), std::size_t{1} << 20) << q.query << " " << q.mode.value_or("");
  }
}

// Many hits: the count written before the hits is the number of hits, and
// the answer parses back to them in rank order.
TEST_F(AnswerText, CountMatchesManyHits) {
  std::string sql = "INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, block_type, "
                    "content_text) VALUES ";
  for (int i = 0; i < 1200; ++i) {
    if (i > 0) sql += ",";
    sql += "('blk_m_" + std::to_string(i) + "', 'page_a1', 'doc_a', 'case_1', " + std::to_string(10 + i) +
           ", 'verbatim_text', 'paragraph', '第" + std::to_string(i) + "条 违约金按日计付')";
  }
  db.exec(sql);
  const auto [expected, got] = both(db, {"违约金", "exact", 0});
  ASSERT_EQ(got, expected);
  const auto parsed = parse_json(got);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["total_hits"].get<std::size_t>(), (*parsed)["hits"].size());
  EXPECT_GE((*parsed)["hits"].size(), 1200u);
}

// Many lexical hits with vectors for some of them, far down the ranking,
// and for blocks without the term: the fused order merges them exactly as
// the scores of every hit would sort, with and without a limit.
TEST_F(AnswerText, FusedOrderOfManyHits) {
  std::string sql = "INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, block_type, "
                    "content_text) VALUES ";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) sql += ",";
    const std::string text = i % 7 == 0 ? "逾期付款的违约金按日万分之五计付" : "第" + std::to_string(i) + "条 违约金";
    sql += "('blk_f_" + std::to_string(i) + "', 'page_a1', 'doc_a', 'case_1', " + std::to_string(10 + i) +
           ", 'verbatim_text', 'paragraph', '" + text + "')";
  }
  db.exec(sql);
  for (int i = 0; i < 400; i += 37) {
    db.store_vector("blk_f_" + std::to_string(i), "case_1", semantic::local_tfidf_vector("违约金 第" + std::to_string(i)));
  }
  db.store_vector("blk_b1_0", "case_1", semantic::local_tfidf_vector("违约金"));
  for (const std::int64_t limit : {0, 1, 5, 40, 399, 1000}) {
    const auto [expected, got] = both(db, {"违约金", "hybrid", limit});
    EXPECT_EQ(got, expected) << "limit " << limit;
    if (limit == 0) {
      for (const char* source : {R"("match_source":"both")", R"("match_source":"semantic")"}) {
        EXPECT_NE(got.find(source), std::string::npos) << source;
      }
    }
  }
}

// More lexical hits than the first room of the written text holds (set to
// 64 KB here, the large room then to 256 KB), so each answer moves to the
// large room and grows beyond it, with vectors for hits all the way down:
// the fused answer, its row-order runs moved apart in place for the hits the
// vectors found, and the lexical and semantic answers, their heads put in
// front in place, are the ones the hit records give.
TEST_F(AnswerText, AnswersAcrossPieces) {
  set_answer_room_bytes(std::size_t{64} << 10);
  const std::string filler(60, 'x');
  std::string sql = "INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, block_type, "
                    "content_text) VALUES ";
  for (int i = 0; i < 1500; ++i) {
    if (i > 0) sql += ",";
    sql += "('blk_w_" + std::to_string(i) + "', 'page_a1', 'doc_a', 'case_1', " + std::to_string(10 + i) +
           ", 'verbatim_text', 'paragraph', '第" + std::to_string(i) + "条 违约金 " + filler + "')";
  }
  db.exec(sql);
  for (int i = 5; i < 1500; i += 97) {
    db.store_vector("blk_w_" + std::to_string(i), "case_1", semantic::local_tfidf_vector("违约金 第" + std::to_string(i)));
  }
  db.store_vector("blk_b1_0", "case_1", semantic::local_tfidf_vector("违约金"));
  const Query queries[] = {{"违约金", "hybrid", 0}, {"违约金", "hybrid", 1200}, {"违约金", "exact", 0},
                           {"违约", "hybrid", 0}, {"违约金", "semantic", 0}};
  for (const auto& q : queries) {
    // The semantic search over every block's vector.
    if (q.mode == "semantic") db.index_case("case_1");
    const auto [expected, got] = both(db, q);
    EXPECT_GT(got.size(), std::size_t{256} << 10) << "the hits must fill several pieces: " << q.query;
    EXPECT_EQ(got, expected) << q.query << " " << q.mode.value_or("") << " limit " << q.limit.value_or(-1);
  }
  set_answer_room_bytes(kAnswerFirstRoomBytes);
}

// With full-text terms the head with the hit count is the first piece,
// before any hit, also when vector hits are fused in (the count then holds
// the hits only the vectors found); short terms alone and the semantic mode
// come whole.
TEST_F(AnswerText, CountComesFirstWithFullTextTerms) {
  struct Case {
    Query q;
    bool indexed;
    const char* head;  // the first piece ("" for the record's own head), or null for an answer sent whole
  };
  const Case cases[] = {
      {{"违约金", "hybrid", 0}, false,
       R"({"case_id":"case_1","query":"违约金","effective_mode":"fts5_trigram","total_hits":2,"hits":[)"},
      {{"违约金", "exact", 1}, false,
       R"({"case_id":"case_1","query":"违约金","effective_mode":"fts5_trigram","total_hits":1,"hits":[)"},
      {{"违约金 付款", "hybrid", 0}, false,
       R"({"case_id":"case_1","query":"违约金 付款","effective_mode":"fts5_trigram+like","total_hits":2,"hits":[)"},
      {{"不存在的词语", "exact", 0}, false,
       R"({"case_id":"case_1","query":"不存在的词语","effective_mode":"fts5_trigram","total_hits":0,"hits":[)"},
      {{"付款", "hybrid", 0}, false, nullptr},
      {{"违约金", "semantic", 0}, true, nullptr},
      {{"违约金", "hybrid", 0}, true, ""},
      {{"违约金", "hybrid", 1}, true, ""},
      {{"付款", "hybrid", 0}, true, nullptr},
  };
  for (const auto& c : cases) {
    if (c.indexed) db.index_case("case_1");
    const auto s = streamed(db, c.q);
    if (!c.head) {
      EXPECT_TRUE(s.pieces.empty()) << c.q.query;
      continue;
    }
    ASSERT_FALSE(s.pieces.empty()) << c.q.query;
    if (*c.head == '\0') {
      const std::string whole = both(db, c.q).first;
      const std::string own_head = whole.substr(0, whole.find("\"hits\":[") + 8);
      EXPECT_NE(own_head.find(R"("effective_mode":"hybrid_rrf")"), std::string::npos) << own_head;
      EXPECT_EQ(s.pieces.front(), own_head);
    } else {
      EXPECT_EQ(s.pieces.front(), c.head);
    }
    const auto parsed = parse_json(s.text);
    ASSERT_TRUE(parsed.has_value()) << s.text;
    EXPECT_EQ((*parsed)["total_hits"].get<std::size_t>(), (*parsed)["hits"].size()) << c.q.query;
  }
}

// A large answer goes in pieces of about 64 KB, each ending after a whole
// hit; a reader that goes away stops the search after the piece it refused.
TEST_F(AnswerText, LargeAnswerInPiecesUntilTheReaderGoes) {
  std::string sql = "INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, block_type, "
                    "content_text) VALUES ";
  for (int i = 0; i < 1500; ++i) {
    if (i > 0) sql += ",";
    sql += "('blk_p_" + std::to_string(i) + "', 'page_a1', 'doc_a', 'case_1', " + std::to_string(10 + i) +
           ", 'verbatim_text', 'paragraph', '第" + std::to_string(i) + "条 逾期付款的违约金按日万分之五计付')";
  }
  db.exec(sql);
  const Query q{"违约金", "hybrid", 0};
  const auto s = streamed(db, q);
  ASSERT_GE(s.pieces.size(), 4u);
  for (std::size_t i = 1; i + 1 < s.pieces.size(); ++i) {
    EXPECT_GE(s.pieces[i].size(), std::size_t{64} << 10) << "piece " << i;
    EXPECT_EQ(s.pieces[i].back(), '}') << "piece " << i;
  }
  EXPECT_TRUE(s.pieces.back().ends_with("}]}"));
  EXPECT_EQ(s.text, both(db, q).second);

  int calls = 0;
  auto gone = stream_block_search(db.db_path, "case_1", q.query, q.mode, q.doc_id, q.section_key, q.limit,
                                  [&calls](std::string_view) { return ++calls < 2; });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace km::db
