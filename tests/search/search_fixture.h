// A case database for the search tests: the documents fixture's case_1
// (doc_a "A 合同" with pages 1-3, doc_b "B 判决") with more Chinese blocks,
// and helpers that store block vectors the way the embedding job does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/sqlite.h"
#include "documents/docs_fixture.h"
#include "semantic/local_vectors.h"

namespace km::search_test {

// The little-endian bytes of a vector, as stored.
inline std::vector<unsigned char> vector_bytes(std::span<const float> v) {
  std::vector<unsigned char> out(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
  }
  return out;
}

class SearchDb : public docs_test::DocsDb {
 public:
  // Blocks of case_1 beside the fixture's three ("甲方应于三日内付款",
  // "付款条款", "判决如下"), and one of case_2 that no case_1 search sees.
  SearchDb() {
    exec(R"sql(
      INSERT INTO raw_files (id, case_id, file_name, file_rel_path) VALUES
        ('raw_2', 'case_2', '另案.pdf', 'cases/case_2/另案.pdf');
      INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, block_type, content_text,
                          bbox_x1, bbox_y1, bbox_x2, bbox_y2) VALUES
        ('blk_a2_0', 'page_a2', 'doc_a', 'case_1', 0, 'verbatim_text', 'paragraph',
         '借款合同约定年利率百分之十，逾期付款按违约金计算', 0.1, 0.2, 0.9, 0.3),
        ('blk_a3_0', 'page_a3', 'doc_a', 'case_1', 0, 'verbatim_text', 'paragraph',
         '违约金为合同总额的百分之五，付款期限三日', NULL, 0.5, 0.5, 0.5),
        ('blk_a3_1', 'page_a3', 'doc_a', 'case_1', 1, 'verbatim_text', 'table', '折扣 5% 适用于 a_b 项', 1, 2, 3, NULL),
        ('blk_c2_0', NULL, NULL, 'case_2', 0, 'verbatim_text', 'paragraph', '另案违约金付款', NULL, NULL, NULL, NULL);
    )sql");
  }

  // Stores `v` as the block's vector of `model`.
  void store_vector(std::string_view block_id, std::string_view case_id, std::span<const float> v,
                    std::string_view model = semantic::kLocalModelId) const {
    auto c = open();
    auto st = c.prepare(
        "INSERT OR REPLACE INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'h')");
    ASSERT_TRUE(st.has_value()) << st.error().text;
    st->bind_all(block_id, case_id, model, static_cast<std::int64_t>(v.size()));
    const auto bytes = vector_bytes(v);
    st->bind_blob(5, bytes);
    auto r = st->run();
    ASSERT_TRUE(r.has_value()) << r.error().text;
  }

  // Stores the local vector of each block's own text, as the embedding job does.
  void index_case(std::string_view case_id) const {
    auto c = open();
    auto st = c.prepare("SELECT id, content_text FROM blocks WHERE case_id = ?1 ORDER BY id");
    ASSERT_TRUE(st.has_value());
    st->bind(1, case_id);
    std::vector<std::pair<std::string, std::string>> rows;
    while (st->step().value_or(false)) rows.emplace_back(st->text(0).value_or(""), st->text(1).value_or(""));
    for (const auto& [id, text] : rows) {
      const auto v = semantic::local_tfidf_vector(text);
      store_vector(id, case_id, v);
    }
  }
};

// A vector that is zero but for `bucket`, which holds `value`.
inline semantic::LocalVector one_bucket(std::size_t bucket, float value) {
  semantic::LocalVector v{};
  v[bucket] = value;
  return v;
}

// The one non-zero bucket of a text's vector (for texts of one feature, such
// as "ab") and its sign.
inline std::pair<std::size_t, float> single_feature(std::string_view text) {
  const auto v = semantic::local_tfidf_vector(text);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != 0.0f) return {i, v[i] > 0 ? 1.0f : -1.0f};
  }
  ADD_FAILURE() << "no feature in " << text;
  return {0, 1.0f};
}

}  // namespace km::search_test
