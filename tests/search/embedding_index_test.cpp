// The stored-vector side: the threshold on the unrounded score (float32
// values on both sides of 0.16), rounding, wrong-sized vectors, k, filters,
// row order of equal scores, the id loader with its chunks under a lowered
// variable limit, and the index status with its fallbacks.
#include "db/search/vector_search.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "search/search_fixture.h"
#include "semantic/local_vectors.h"

namespace km::db {
namespace {

using search_test::SearchDb;

std::string ids_of(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(fmt::format("{}={}", h.block_id, h.score));
  return fmt::format("{}", fmt::join(out, ","));
}

float from_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

TEST(VectorScores, RoundToFourPlacesHalvesAwayFromZero) {
  const std::pair<double, double> cases[] = {
      {0.123456, 0.1235}, {0.16000001132488251, 0.16}, {0.99995, 1.0}, {0.12345, 0.1235},
      {-0.00005, -0.0001}, {0.5, 0.5},                  {0.0, 0.0},
  };
  for (const auto& [in, out] : cases) EXPECT_DOUBLE_EQ(round_vector_score(in), out) << in;
}

class VectorIndex : public ::testing::Test {
 protected:
  VectorIndex() {
    std::tie(bucket, sign) = search_test::single_feature("ab");
    db.exec(R"sql(
      INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, content_text) VALUES
        ('v1', 'page_a1', 'doc_a', 'case_1', 11, 'verbatim_text', 'v1'),
        ('v2', 'page_a1', 'doc_a', 'case_1', 12, 'verbatim_text', 'v2'),
        ('v3', 'page_b1', 'doc_b', 'case_1', 13, 'summary', 'v3'),
        ('v4', 'page_b1', 'doc_b', 'case_1', 14, 'summary', 'v4');
    )sql");
  }

  void store(std::string_view id, float value) const {
    db.store_vector(id, "case_1", search_test::one_bucket(bucket, sign * value));
  }

  std::string run(std::optional<std::int64_t> k = std::nullopt, std::optional<std::string> doc_id = std::nullopt,
                  std::optional<std::string> section = std::nullopt) {
    auto conn = db.open();
    return ids_of(vector_block_search(conn, "case_1", "ab", doc_id, section, k));
  }

  SearchDb db;
  std::size_t bucket = 0;
  float sign = 1.0f;
};

TEST_F(VectorIndex, ThresholdUsesTheUnroundedScore) {
  // float32 0.16 is 0.1599999964: under the threshold although it prints as
  // 0.16; the next float up, 0.1600000113, is kept and reported as 0.16.
  store("v1", from_bits(0x3e23d70a));  // 0.16f
  store("v2", from_bits(0x3e23d70b));
  store("v3", 0.15996f);                // would round to 0.16
  store("v4", 0.123456f);
  EXPECT_EQ(from_bits(0x3e23d70a), 0.16f);
  EXPECT_EQ(run(), "v2=0.16");
}

TEST_F(VectorIndex, OrderKAndFilters) {
  store("v1", 0.3f);
  store("v2", 0.7f);
  store("v3", 0.3f);
  store("v4", 0.512345f);
  EXPECT_EQ(run(), "v2=0.7,v4=0.5123,v1=0.3,v3=0.3");  // equal scores in row order
  EXPECT_EQ(run(2), "v2=0.7,v4=0.5123");
  EXPECT_EQ(run(0), "");
  EXPECT_EQ(run(50), "v2=0.7,v4=0.5123,v1=0.3,v3=0.3");
  EXPECT_EQ(run(std::nullopt, "doc_b"), "v4=0.5123,v3=0.3");
  EXPECT_EQ(run(std::nullopt, "", ""), "v2=0.7,v4=0.5123,v1=0.3,v3=0.3");
  EXPECT_EQ(run(std::nullopt, std::nullopt, "summary"), "v4=0.5123,v3=0.3");
  EXPECT_EQ(run(std::nullopt, "doc_a", "summary"), "");
}

TEST_F(VectorIndex, WrongSizedAndUnreadableVectorsAreSkipped) {
  std::vector<float> short_v(255, 0.0f), long_v(257, 0.0f);
  short_v[bucket] = sign * 0.9f;
  long_v[bucket] = sign * 0.9f;
  db.store_vector("v1", "case_1", short_v);
  db.store_vector("v2", "case_1", long_v);
  store("v3", 0.4f);
  store("v4", 0.8f);
  // A text where the blob should be: skipped, the rest still counts.
  db.exec("UPDATE block_vectors SET vector_blob = 'not a blob' WHERE block_id = 'v4'");
  EXPECT_EQ(run(), "v3=0.4");
}

TEST_F(VectorIndex, NoVectorTableGivesNothing) {
  store("v1", 0.9f);
  db.exec("DROP TABLE block_vectors");
  EXPECT_EQ(run(), "");
}

TEST_F(VectorIndex, FetchHitsByIds) {
  auto conn = db.open();
  auto none = fetch_search_hits_by_ids(conn, {}, {"v"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  db.exec("UPDATE blocks SET bbox_x1 = 0.25, bbox_y1 = 'top', bbox_x2 = NULL, bbox_y2 = 3 WHERE id = 'v1'");
  auto hits = fetch_search_hits_by_ids(conn, {"v1", "v1", "gone", "v3"}, {"v"});
  ASSERT_TRUE(hits.has_value()) << hits.error().text;
  ASSERT_EQ(hits->size(), 2u);
  const SearchHit& v1 = hits->at("v1");
  EXPECT_EQ(v1.match_source, "semantic");
  EXPECT_FALSE(v1.bm25_score.has_value());
  EXPECT_FALSE(v1.semantic_score.has_value());
  EXPECT_EQ(v1.snippet, "v1");
  EXPECT_EQ(v1.doc_title, "A 合同");
  // The id loader reads an unreadable corner as 0.0.
  ASSERT_TRUE(v1.bbox.has_value());
  EXPECT_DOUBLE_EQ(v1.bbox->x1, 0.25);
  EXPECT_DOUBLE_EQ(v1.bbox->y1, 0.0);
  EXPECT_DOUBLE_EQ(v1.bbox->x2, 0.0);
  EXPECT_DOUBLE_EQ(v1.bbox->y2, 3.0);

  // ... but not x1, and a block type that is not text fails the whole load
  // (a NULL one, which the schema allows, reads as a paragraph).
  db.exec("UPDATE blocks SET bbox_x1 = 'left' WHERE id = 'v1'");
  EXPECT_FALSE(fetch_search_hits_by_ids(conn, {"v1"}, {}).has_value());
  db.exec("UPDATE blocks SET bbox_x1 = NULL, block_type = NULL WHERE id = 'v2'");
  auto null_type = fetch_search_hits_by_ids(conn, {"v2"}, {});
  ASSERT_TRUE(null_type.has_value()) << null_type.error().text;
  ASSERT_EQ(null_type->size(), 1u);
  EXPECT_EQ(null_type->at("v2").block_type, "paragraph");
  db.exec("UPDATE blocks SET bbox_x1 = NULL, block_type = x'00' WHERE id = 'v3'");
  auto bad = fetch_search_hits_by_ids(conn, {"v3"}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text.find("block_type"), std::string::npos) << bad.error().text;
}

// Far more ids than the connection lets one statement bind: the loader binds
// them in chunks and finds every block.
TEST(VectorIdChunks, LoadsMoreIdsThanOneStatementMayBind) {
  SearchDb db;
  constexpr int kBlocks = 1234;
  {
    auto conn = db.open();
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < kBlocks; ++i) {
      auto r = conn.execute(
          "INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, content_text) VALUES (?1, 'page_a2', "
          "'doc_a', 'case_1', ?2, '大量的块')",
          fmt::format("many_{:04}", i), static_cast<std::int64_t>(i));
      ASSERT_TRUE(r.has_value()) << r.error().text;
    }
    ASSERT_TRUE(tx->commit().has_value());
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  Connection conn(raw);
  sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, 100);
  // The lowered limit holds: one statement of 101 ids fails.
  std::string sql = "SELECT id FROM blocks WHERE id IN (?";
  for (int i = 1; i <= 100; ++i) sql += ",?";
  EXPECT_FALSE(conn.prepare(sql + ")").has_value());

  std::vector<std::string> ids;
  for (int i = kBlocks - 1; i >= 0; --i) ids.push_back(fmt::format("many_{:04}", i));
  ids.push_back("not_there");
  auto hits = fetch_search_hits_by_ids(conn, ids, {"大量"});
  ASSERT_TRUE(hits.has_value()) << hits.error().text;
  EXPECT_EQ(hits->size(), static_cast<std::size_t>(kBlocks));
  EXPECT_TRUE(hits->contains("many_0000"));
  EXPECT_TRUE(hits->contains("many_1233"));
  EXPECT_FALSE(hits->contains("not_there"));
}

class EmbeddingStatusTest : public ::testing::Test {
 protected:
  std::string status(const std::string& case_id = "case_1") {
    auto s = compute_embedding_status(db.db_path, case_id);
    if (!s) return "error: " + s.error().text;
    return fmt::format("{}|{}|{}|{}|{}", s->case_id, s->active_model.value_or("<null>"), s->dimensions,
                       s->indexed_blocks, s->total_blocks);
  }
  SearchDb db;
};

TEST_F(EmbeddingStatusTest, CountsAndFallbacks) {
  // Blank texts do not count; the database's TRIM takes only U+0020, so a
  // text of line breaks does.
  db.exec(R"sql(
    INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, content_text) VALUES
      ('e_null', 'page_a1', 'doc_a', 'case_1', 20, NULL),
      ('e_empty', 'page_a1', 'doc_a', 'case_1', 21, ''),
      ('e_spaces', 'page_a1', 'doc_a', 'case_1', 22, '   '),
      ('e_breaks', 'page_a1', 'doc_a', 'case_1', 23, char(10, 9));
  )sql");
  constexpr const char* kTotal = "7";  // 6 fixture blocks of case_1 and e_breaks
  EXPECT_EQ(status(), fmt::format("case_1|<null>|0|0|{}", kTotal));  // table there, no model anywhere

  db.index_case("case_1");
  // No embedding_meta row: the case's own vectors name the model.
  EXPECT_EQ(status(), fmt::format("case_1|local-legal-tfidf-256|256|10|{}", kTotal));

  // An active row wins, also for a model without vectors in the case.
  db.exec(R"sql(
    INSERT INTO embedding_meta (model_id, dimensions, is_active, created_at) VALUES
      ('old-model', 128, 1, '2026-01-01 00:00:00'),
      ('remote-embedding-model', 1536, 1, '2026-06-01 00:00:00'),
      ('inactive-model', 64, 0, '2026-12-01 00:00:00');
  )sql");
  EXPECT_EQ(status(), fmt::format("case_1|remote-embedding-model|1536|0|{}", kTotal));

  // An active row with a model id that is not text falls back to the vectors.
  db.exec("DELETE FROM embedding_meta; INSERT INTO embedding_meta (model_id, dimensions, is_active, created_at) "
          "VALUES (X'6D6F64656C', 256, 1, '2026-01-01')");
  EXPECT_EQ(status(), fmt::format("case_1|local-legal-tfidf-256|256|10|{}", kTotal));

  // A case without vectors and no usable active row: no model.
  EXPECT_EQ(status("case_2"), "case_2|<null>|0|0|1");
  EXPECT_EQ(status("no_such_case"), "no_such_case|<null>|0|0|0");

  db.exec("DROP TABLE block_vectors");
  EXPECT_EQ(status(), fmt::format("case_1|<null>|0|0|{}", kTotal));
}

TEST(EmbeddingStatusOpen, UnopenableDatabaseFails) {
  auto s = compute_embedding_status("/nonexistent/folder/kestrelmound.db", "case_1");
  EXPECT_FALSE(s.has_value());
}

}  // namespace
}  // namespace km::db
