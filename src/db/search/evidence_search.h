// The evidence search over one case's text blocks: the query split into
// terms, the one lexical statement (trigram full-text index for terms of
// three or more characters, LIKE conditions for shorter ones), the vector
// search beside it and the fusion of the two rankings by reciprocal rank.
//
// The statement builders are public so the benchmark runs exactly the SQL
// and bindings the product runs:
//
//   auto terms = db::split_query_terms(query);
//   auto lex = db::build_lexical_statement(case_id, terms, doc_id, section_key,
//                                          db::lexical_limit(limit, /*hybrid=*/true));
//   auto st = conn.prepare(lex.sql);
//   db::bind_values(*st, lex.params);
//
// Every value is bound; no query text is ever written into the SQL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// Labels of how the hits were found (`SearchResult::effective_mode`).
inline constexpr std::string_view kModeFtsTrigram = "fts5_trigram";
inline constexpr std::string_view kModeFtsTrigramLike = "fts5_trigram+like";
inline constexpr std::string_view kModeShortSubstring = "exact_substring_short_cjk";
inline constexpr std::string_view kModeSemanticVector = "semantic_vector";
inline constexpr std::string_view kModeSemanticUnindexed = "semantic_unindexed";
inline constexpr std::string_view kModeHybridRrf = "hybrid_rrf";

// The recognised search modes; any other text selects the lexical search.
inline constexpr std::string_view kSearchHybrid = "hybrid";
inline constexpr std::string_view kSearchSemantic = "semantic";

// Vector candidates asked for in hybrid mode without a limit, and the most
// asked for with one.
inline constexpr std::int64_t kHybridVectorCandidates = 60;
inline constexpr std::int64_t kHybridVectorCandidatesMax = 200;

// Reciprocal-rank fusion: weight / (kRrfOffset + rank), rank from 1.
inline constexpr double kRrfOffset = 60.0;
inline constexpr double kRrfLexicalWeight = 1.25;
inline constexpr double kRrfVectorWeight = 1.0;

// Returns the terms of a query in order: white-space separated words, or
// phrases in double or single quotes (an unclosed quote runs to the end);
// quote characters never become part of a term, empty terms are dropped.
std::vector<std::string> split_query_terms(std::string_view query);

// Returns copies of the terms of three or more code points (full-text
// terms), or of one or two (substring terms), in their order.
std::vector<std::string> keep_fts_terms(const std::vector<std::string>& terms);
std::vector<std::string> keep_short_terms(const std::vector<std::string>& terms);

// Returns each term as a full-text phrase: inner double quotes doubled, the
// term wrapped in double quotes.
std::vector<std::string> quote_fts_terms(const std::vector<std::string>& long_terms);

// Returns the mode as the search understands it: the given one or "hybrid",
// trimmed and lower-cased by the Unicode rules.
std::string normalise_search_mode(const std::optional<std::string>& mode);

// Returns the limit when it counts (given and above 0), else none.
std::optional<std::int64_t> effective_limit(std::optional<std::int64_t> limit);

// Returns the value bound to the lexical statement's LIMIT: the limit, twice
// it in hybrid mode (clamped to the largest 64-bit value from 2^62 on), or
// none when there is no limit.
std::optional<std::int64_t> lexical_limit(std::optional<std::int64_t> limit, bool hybrid);

// Returns how many vector candidates a search asks for: in hybrid mode the
// smaller of twice the limit and 200, or 60 without a limit; otherwise the
// limit itself, or none (no cut).
std::optional<std::int64_t> vector_candidates(std::optional<std::int64_t> limit, bool hybrid);

// One bound value: text, or the LIMIT's 64-bit integer.
using BoundValue = std::variant<std::string, std::int64_t>;

// The lexical statement of one query: its SQL, the values for its "?" in
// order, its label and whether it reads the full-text index.
struct LexicalStatement {
  std::string sql;
  std::vector<BoundValue> params;
  std::string label;
  bool uses_fts = false;
  // The number of rows `sql` gives without its LIMIT: the same tables and
  // conditions (the joins that add no row left out, `from_where`), bound to
  // the first `count_params` values of `params`.
  std::string count_sql;
  std::string from_where;
  std::size_t count_params = 0;
};

// Returns the lexical statement for `terms` (all of them; the long and short
// ones are picked here). A full-text term with a separator between digits
// is matched by any of its forms (term_forms), OR-ed in the one bound MATCH
// text; every other term is its quoted phrase alone. `limit_value` is what
// LIMIT binds (lexical_limit), or none for no LIMIT clause. An empty document id or section key adds no
// condition. With full-text terms the planner statistics written by init_db
// keep the index the outer loop of the join: the other order runs one MATCH
// per block of the case.
LexicalStatement build_lexical_statement(std::string_view case_id, const std::vector<std::string>& terms,
                                         const std::optional<std::string>& doc_id,
                                         const std::optional<std::string>& section_key,
                                         std::optional<std::int64_t> limit_value);

// Binds `values` to ?1..?N in order.
void bind_values(Statement& st, const std::vector<BoundValue>& values);

// Runs the lexical statement on `conn` and returns its hits in row order,
// each with its snippet from `terms`; the first unreadable row fails the
// whole read with the database layer's message.
Result<std::vector<SearchHit>> run_lexical_query(Connection& conn, const LexicalStatement& lex,
                                                 const std::vector<std::string>& terms);

// One entry of the fusion: a block, its fused score and its rank on each
// side (1-based; none when that side did not find it).
struct FusedEntry {
  std::string block_id;
  double score = 0.0;
  std::optional<std::size_t> lexical_rank;
  std::optional<std::size_t> vector_rank;
};

// Returns the fused scores of a lexical ranking and a vector ranking (block
// ids, best first), best first: 1.25 / (60 + r) per lexical rank plus
// 1.0 / (60 + r) per vector rank. Ties break by lexical rank, then by vector
// rank (a missing rank counts after every present one), so equal scores come
// back in the same order on every run.
std::vector<FusedEntry> collect_fused_scores(const std::vector<std::string>& lexical_ids,
                                      const std::vector<std::string>& vector_ids);

// The evidence search of the command "search_evidence": the six arguments as
// the command received them. A query without terms answers at once, without
// opening the database.
Result<SearchResult> hybrid_block_search(const std::filesystem::path& db_path, const std::string& case_id,
                                         const std::string& query, const std::optional<std::string>& mode,
                                         const std::optional<std::string>& doc_id,
                                         const std::optional<std::string>& section_key,
                                         std::optional<std::int64_t> limit);

// The same search answered as its compact JSON text: exactly the text of
// hybrid_block_search's SearchResult written by its record, but written while
// the lexical statement steps, with no list of hits and no JSON tree, so a
// search of every hit of a large case holds little more than its answer.
// Fails like hybrid_block_search.
Result<JsonBytes> write_block_search(const std::filesystem::path& db_path, const std::string& case_id,
                                     const std::string& query, const std::optional<std::string>& mode,
                                     const std::optional<std::string>& doc_id,
                                     const std::optional<std::string>& section_key,
                                     std::optional<std::int64_t> limit);

// Takes the next bytes of an answer's text; false once their reader has gone.
using PieceWriter = std::function<bool(std::string_view)>;

// A written answer starts in a buffer of kAnswerFirstRoomBytes, so a small
// answer holds about its own size while it waits to be sent; one that
// outgrows it moves once into a reservation of kAnswerLargeRoomBytes, beyond
// the answer of every hit of a case of 800,000 blocks, of which only the
// pages written become resident (it keeps that reservation while it waits
// to be sent: address space only). Either takes the answer's head in place
// in front of the hits, so an answer is never held twice. Tests set a small
// first size (the large one is then four times it) so that answers cross
// both; setting kAnswerFirstRoomBytes gives both their sizes back.
inline constexpr std::size_t kAnswerFirstRoomBytes = std::size_t{256} << 10;
inline constexpr std::size_t kAnswerLargeRoomBytes = std::size_t{512} << 20;
void set_answer_room_bytes(std::size_t bytes);

// The same answer for a reader that takes it as it comes. With full-text
// terms it goes to `write` in pieces, and the answer is then none: the head
// with the hit count at once, counted by the lexical statement's count over
// the same read transaction (so it is the number of hits that follow, and
// it arrives before the ranking has sorted its first row), plus the hits
// only the vectors found when there are vector hits to fuse; then the hits
// in pieces of about 64 KB as the statement steps (a fused answer once its
// order is known). Otherwise `write` is not called and the whole text is
// the answer. Fails
// like write_block_search; after the first piece a failure leaves the text
// cut off.
Result<std::optional<JsonBytes>> stream_block_search(const std::filesystem::path& db_path, const std::string& case_id,
                                                     const std::string& query, const std::optional<std::string>& mode,
                                                     const std::optional<std::string>& doc_id,
                                                     const std::optional<std::string>& section_key,
                                                     std::optional<std::int64_t> limit, const PieceWriter& write);

}  // namespace km::db
