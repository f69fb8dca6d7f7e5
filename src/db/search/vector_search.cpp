// The vector side of the evidence search and the index status.
#include "db/search/vector_search.h"

#include <algorithm>
#include <cmath>

#include "db/core/connection.h"
#include "db/search/search_hits.h"
#include "semantic/local_vectors.h"

namespace km::db {

namespace {

// Scores a case's stored block vectors against a query by reading each candidate row and taking a
// dot product, loads full hits for a list of block ids, and counts how much of a case is indexed.
// The scoring yields only ids and scores, which the id loader can then turn into hits. Failure is
// treated differently in each: scoring keeps what it has, the loader gives up its whole map, and
// the status fails only on opening the database or counting the blocks. Scoring and status both
// check for the vector table first, as a database may lack it.
constexpr std::string_view kHasVectorTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='block_vectors'";

// Ends inside an open parenthesis, which `hits_by_id_sql` fills and closes. The LEFT JOINs keep a
// block whose page or document row is absent.
constexpr std::string_view kHitsByIdPrefix =
    "SELECT b.id AS block_id, b.doc_id, d.doc_title, d.doc_type, p.seq_page_num, p.printed_page_label, "
    "p.overprint_num, p.image_rel_path, b.section_key, b.block_type, b.content_text, "
    "b.bbox_x1, b.bbox_y1, b.bbox_x2, b.bbox_y2 "
    "FROM blocks b LEFT JOIN pages p ON p.id = b.page_id LEFT JOIN documents d ON d.id = b.doc_id "
    "WHERE b.id IN (";

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// Whether the database has the vector table; a failed look-up counts as no.
bool has_vector_table(Connection& conn) {
  auto st = conn.prepare(kHasVectorTable);
  if (!st) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto n = st->int64(0);
  return n && *n > 0;
}

// Reads every row of one bound id statement into `out`.
Result<void> read_hits_by_id(Statement& st, const std::vector<std::string>& terms,
                             std::unordered_map<std::string, SearchHit>& out) {
  // Columns are resolved once per statement and then used for each of its rows.
  auto cols = HitColumns::resolve(st);
  if (!cols) return std::unexpected(cols.error());
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto hit = read_fts_block_hit(st, *cols, terms, BoxReading::kLenientCorners);
    if (!hit) return std::unexpected(hit.error());
    hit->match_source = "semantic";
    // The statement selects no score, so the hit must not carry one.
    hit->bm25_score.reset();
    // The id is copied out before the hit is moved, so the key is never taken from a moved-from
    // hit. `try_emplace` keeps the first hit if an id comes up again in a later chunk.
    std::string id = hit->block_id;
    out.try_emplace(std::move(id), std::move(*hit));
  }
}

// A model named by a query of two columns (model_id text, dimensions
// integer) with the case id bound when `bind_case`; none on any failure.
std::optional<std::pair<std::string, std::int64_t>> model_from(Connection& conn, std::string_view sql,
                                                              const std::string* case_id) {
  auto st = conn.prepare(sql);
  if (!st) return std::nullopt;
  // A null `case_id` means the query has no placeholder to bind.
  if (case_id) st->bind(1, *case_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto model = read_utf8_text(*st, 0);
  auto dims = st->int64(1);
  if (!model || !dims) return std::nullopt;
  return std::make_pair(std::move(*model), *dims);
}

}  // namespace

// Two ids end the statement with `IN (?,?)`. The loader returns early on an empty list, so it
// never asks for a count of 0.
std::string hits_by_id_sql(std::size_t count) {
  std::string sql(kHitsByIdPrefix);
  sql.reserve(sql.size() + count * 2 + 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql.push_back(',');
    sql.push_back('?');
  }
  sql.push_back(')');
  return sql;
}

// For example 0.123456 is scaled to 1234.56, rounds to 1235 and comes back as 0.1235.
double round_vector_score(double score) { return std::round(score * 10000.0) / 10000.0; }

VectorStatement build_vector_statement(std::string_view case_id, const std::optional<std::string>& doc_id,
                                       const std::optional<std::string>& section_key) {
  VectorStatement s;
  s.sql =
      "SELECT bv.block_id, bv.vector_blob FROM block_vectors bv JOIN blocks b ON b.id = bv.block_id "
      "WHERE bv.case_id = ? AND bv.model_id = ?";
  s.params.emplace_back(case_id);
  // Only vectors of the local model are read, because a dot product between vectors of different
  // models means nothing.
  s.params.emplace_back(semantic::kLocalModelId);
  if (given(doc_id)) {
    s.sql.append(" AND b.doc_id = ?");
    s.params.push_back(*doc_id);
  }
  if (given(section_key)) {
    s.sql.append(" AND b.section_key = ?");
    s.params.push_back(*section_key);
  } else {
    // This condition has no placeholder, so nothing is pushed. Its `IS NOT` also keeps blocks
    // whose section key is NULL, which `<>` would drop.
    s.sql.append(" AND ").append(kNoLayoutNoteCondition);
  }
  return s;
}

std::vector<VectorHit> vector_block_search(Connection& conn, std::string_view case_id, std::string_view query,
                                           const std::optional<std::string>& doc_id,
                                           const std::optional<std::string>& section_key,
                                           std::optional<std::int64_t> k) {
  std::vector<VectorHit> hits;
  // Besides answering at once, this keeps a negative `k` from the unsigned casts below, where -1
  // would become a huge limit.
  if (k && *k <= 0) return hits;
  if (!has_vector_table(conn)) return hits;
  const semantic::LocalVector q = semantic::local_tfidf_vector(query);
  const auto vs = build_vector_statement(case_id, doc_id, section_key);
  auto st = conn.prepare(vs.sql);
  if (!st) return hits;
  for (std::size_t i = 0; i < vs.params.size(); ++i) st->bind(static_cast<int>(i + 1), vs.params[i]);
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;  // a failed step ends the rows; what was kept counts
    auto blob = st->blob_view(1);
    if (!blob) continue;
    // The blob is used before the next step, since SQLite keeps a row's column memory only until
    // then.
    const double score = semantic::dot_f32(q, *blob);
    // Compared before rounding: 0.15996 would round to 0.16 and wrongly get in. The id is read
    // only for rows that pass.
    if (score < kVectorScoreThreshold) continue;
    auto id = read_utf8_text(*st, 0);
    if (!id) continue;
    hits.push_back(VectorHit{.block_id = std::move(*id), .score = round_vector_score(score)});
  }
  // The rounded scores are compared, so 0.20001 and 0.20004 are equal here and stay in row order.
  std::stable_sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) { return a.score > b.score; });
  // The cut must follow the sort, as the rows arrive in no order of score.
  if (k && hits.size() > static_cast<std::uint64_t>(*k)) hits.resize(static_cast<std::size_t>(*k));
  return hits;
}

Result<std::unordered_map<std::string, SearchHit>> fetch_search_hits_by_ids(Connection& conn,
                                                                            const std::vector<std::string>& ids,
                                                                            const std::vector<std::string>& terms) {
  std::unordered_map<std::string, SearchHit> out;
  if (ids.empty()) return out;
  out.reserve(ids.size());
  // Full chunks share one prepared statement; the rest gets its own.
  std::optional<Statement> full;
  // 250 ids run as chunks of 100, 100 and 50: the first two use `full`, the last uses `rest`.
  for (std::size_t first = 0; first < ids.size(); first += kIdChunkSize) {
    const std::size_t n = std::min(kIdChunkSize, ids.size() - first);
    Statement* st = nullptr;
    // Declared outside the branch so that `st` still points at a live statement during the binding
    // and reading below.
    Statement rest;
    if (n == kIdChunkSize) {
      if (!full) {
        auto p = conn.prepare(hits_by_id_sql(n));
        if (!p) return std::unexpected(p.error());
        full = std::move(*p);
      } else {
        // The reset must come before the new bindings, because SQLite refuses to bind to a
        // statement that has been stepped and not reset.
        full->reset();
        full->clear_bindings();
      }
      st = &*full;
    } else {
      auto p = conn.prepare(hits_by_id_sql(n));
      if (!p) return std::unexpected(p.error());
      rest = std::move(*p);
      st = &rest;
    }
    for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 1), ids[first + i]);
    if (auto r = read_hits_by_id(*st, terms, out); !r) return std::unexpected(r.error());
  }
  return out;
}

Result<EmbeddingStatus> compute_embedding_status(const std::filesystem::path& db_path, const std::string& case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  EmbeddingStatus s;
  s.case_id = case_id;

  // A block whose text is NULL or only spaces has length 0 here and is not counted.
  auto total = conn->prepare(
      "SELECT COUNT(*) FROM blocks WHERE case_id = ?1 AND LENGTH(TRIM(COALESCE(content_text, ''))) > 0");
  if (!total) return std::unexpected(total.error());
  total->bind(1, case_id);
  auto row = total->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    auto n = total->int64(0);
    if (!n) return std::unexpected(n.error());
    s.total_blocks = *n;
  }

  // Without the table the total is still answered, and the model and indexed count keep their
  // defaults.
  if (!has_vector_table(*conn)) return s;
  auto model = model_from(
      *conn, "SELECT model_id, dimensions FROM embedding_meta WHERE is_active = 1 ORDER BY created_at DESC LIMIT 1",
      nullptr);
  // Reached when no active model could be read, a failed query included. With no ORDER BY,
  // whichever row comes first names the model.
  if (!model) model = model_from(*conn, "SELECT model_id, dimensions FROM block_vectors WHERE case_id = ?1 LIMIT 1", &case_id);
  if (!model) return s;

  s.active_model = model->first;
  s.dimensions = model->second;
  // Counts the vectors of the chosen model alone. A failure from here on leaves the count at its
  // default and does not fail the call.
  auto indexed = conn->prepare("SELECT COUNT(*) FROM block_vectors WHERE case_id = ?1 AND model_id = ?2");
  if (indexed) {
    indexed->bind_all(case_id, model->first);
    auto r = indexed->step();
    if (r && *r) s.indexed_blocks = indexed->int64_or(0, 0);
  }
  return s;
}

}  // namespace km::db
