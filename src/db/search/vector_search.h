// The local vector index of a case: scoring the stored block vectors against
// a query, loading full hits for the blocks only the vectors found, and the
// index status of a case. The vectors are written by the case-processing
// tool's embedding job; nothing here writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// A stored vector scores into the result from this value on (the unrounded
// score is compared, so a float32 0.16, which is 0.1599999964, is out).
inline constexpr double kVectorScoreThreshold = 0.16;

// Ids bound per statement by the id loader. SQLite's variable limit is a
// build and run-time setting (lowered by some embedders to a hundred), so a
// large case never binds all its ids at once; a hundred per statement costs
// nothing measurable against the index look-ups themselves.
inline constexpr std::size_t kIdChunkSize = 100;

// Without a section asked for, the searches leave out each page's layout
// note: the engines' word on how the page was read ("PDF 文字层直接提取：
// 3 个文本块", "扫描页：本机 OCR 识别 …"), not the evidence's text, which
// otherwise answered common words such as 提取 on every page of a case.
inline constexpr std::string_view kNoLayoutNoteCondition = "b.section_key IS NOT 'layout_overview'";

// One block the vector search found and its score, rounded to 4 places.
struct VectorHit {
  std::string block_id;
  double score = 0.0;
};

// Returns `score` rounded to 4 decimal places, halves away from zero.
double round_vector_score(double score);

// The vector statement of a case: its SQL and its bound texts in order
// (case id, model id, then the document id and section key when given and
// not empty).
struct VectorStatement {
  std::string sql;
  std::vector<std::string> params;
};
VectorStatement build_vector_statement(std::string_view case_id, const std::optional<std::string>& doc_id,
                                       const std::optional<std::string>& section_key);

// Returns the blocks of the case whose local vector scores at least 0.16
// against the query's, best first (equal scores in row order), at most `k`
// (none: all of them). Never fails: a missing table, a failed statement or an
// unreadable row only shrink the list.
std::vector<VectorHit> vector_block_search(Connection& conn, std::string_view case_id, std::string_view query,
                                           const std::optional<std::string>& doc_id,
                                           const std::optional<std::string>& section_key,
                                           std::optional<std::int64_t> k);

// The id loader's statement for `count` ids: the lexical statement's
// columns without the score, the block with its page and document, the ids
// bound ?1..?count in one IN list.
std::string hits_by_id_sql(std::size_t count);

// Returns the hits of the given blocks (snippets from `terms`), keyed by
// block id, with `match_source` "semantic" and no scores; ids of no block are
// absent. Ids are bound `kIdChunkSize` at a time. Fails with the database's
// message when a statement or a row fails; no partial map then.
Result<std::unordered_map<std::string, SearchHit>> fetch_search_hits_by_ids(Connection& conn,
                                                                            const std::vector<std::string>& ids,
                                                                            const std::vector<std::string>& terms);

// Returns how many of the case's non-blank blocks the active model has
// vectors for, falling back to the case's own vectors' model, and to no model.
Result<EmbeddingStatus> compute_embedding_status(const std::filesystem::path& db_path, const std::string& case_id);

}  // namespace km::db
