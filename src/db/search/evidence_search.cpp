// The evidence search: terms, the lexical statement, fusion with the vector
// ranking.
#include "db/search/evidence_search.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "db/core/connection.h"
#include "db/core/hashes.h"
#include "db/search/search_hits.h"
#include "db/search/term_forms.h"
#include "db/search/vector_search.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace km::db {

namespace {

constexpr std::int64_t kDoublingClamp = std::int64_t{1} << 62;

constexpr std::string_view kHitColumns =
    "b.id AS block_id, b.doc_id, d.doc_title, d.doc_type, p.seq_page_num, p.printed_page_label, "
    "p.overprint_num, p.image_rel_path, b.section_key, b.block_type, b.content_text, "
    "b.bbox_x1, b.bbox_y1, b.bbox_x2, b.bbox_y2, ";

// Statistics written when the database is initialised make the full-text
// index the outer loop of this join (one MATCH, not one per block of the
// case); the tests assert that plan.
constexpr std::string_view kFtsSource =
    "FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
    "LEFT JOIN pages p ON p.id = b.page_id LEFT JOIN documents d ON d.id = b.doc_id";
constexpr std::string_view kPlainSource =
    "FROM blocks b LEFT JOIN pages p ON p.id = b.page_id LEFT JOIN documents d ON d.id = b.doc_id";
// The count's sources: the pages and documents joins match at most one row
// each (by primary key) and so add no row.
constexpr std::string_view kFtsCountSource = "FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid";
constexpr std::string_view kPlainCountSource = "FROM blocks b";
constexpr std::string_view kFtsOrder =
    "ORDER BY bm25(blocks_fts) ASC, d.doc_title ASC, p.seq_page_num ASC, b.block_index ASC";
constexpr std::string_view kPlainOrder = "ORDER BY d.doc_title ASC, p.seq_page_num ASC, b.block_index ASC";

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

void end_buffer(std::string& buffer, std::vector<std::string>& terms) {
  std::string_view t = text::trim(buffer);
  if (!t.empty()) terms.emplace_back(t);
  buffer.clear();
}

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

std::vector<SearchHit> cut(std::vector<SearchHit> hits, std::optional<std::int64_t> limit) {
  if (limit && hits.size() > static_cast<std::uint64_t>(*limit)) hits.resize(static_cast<std::size_t>(*limit));
  return hits;
}

SearchResult answer(const std::string& case_id, const std::string& query, std::string_view mode,
                    std::vector<SearchHit> hits) {
  SearchResult r;
  r.case_id = case_id;
  r.query = query;
  r.effective_mode = std::string(mode);
  r.total_hits = hits.size();
  r.hits = std::move(hits);
  return r;
}

Result<SearchResult> semantic_search(Connection& conn, const std::string& case_id, const std::string& query,
                                     const std::optional<std::string>& doc_id,
                                     const std::optional<std::string>& section_key,
                                     std::optional<std::int64_t> limit, const std::vector<std::string>& terms) {
  const auto vectors = vector_block_search(conn, case_id, query, doc_id, section_key, vector_candidates(limit, false));
  std::vector<std::string> ids;
  ids.reserve(vectors.size());
  for (const auto& v : vectors) ids.push_back(v.block_id);
  auto loaded = fetch_search_hits_by_ids(conn, ids, terms);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<SearchHit> hits;
  hits.reserve(vectors.size());
  for (const auto& v : vectors) {
    auto it = loaded->find(v.block_id);
    if (it == loaded->end()) continue;  // the block went away between the two reads
    SearchHit h = std::move(it->second);
    loaded->erase(it);
    h.semantic_score = v.score;
    h.match_source = "semantic";
    hits.push_back(std::move(h));
  }
  const std::string_view mode = hits.empty() ? kModeSemanticUnindexed : kModeSemanticVector;
  return answer(case_id, query, mode, std::move(hits));
}

// The answer's head up to the hit list, `{"case_id":…,"hits":[`, in the
// SearchResult record's key order.
JsonBytes answer_head(const std::string& case_id, const std::string& query, std::string_view mode,
                      std::uint64_t total) {
  JsonBytes h;
  append_raw(h, "{\"case_id\":");
  append_json_string(h, case_id);
  append_raw(h, ",\"query\":");
  append_json_string(h, query);
  append_raw(h, ",\"effective_mode\":");
  append_json_string(h, mode);
  append_raw(h, ",\"total_hits\":");
  append_json_number(h, total);
  append_raw(h, ",\"hits\":[");
  return h;
}

// Hits are written ahead of their answer's head (the count, and for the
// semantic search the label, are known only once the hits are) into one
// buffer that then takes the head in front of them where it lies, so an
// answer is never held twice. The buffer starts small, so a small answer
// holds about its own size while it waits to be sent; an answer that
// outgrows it moves once into a large reservation, larger than the C
// library's largest threshold for a block of its own (32 MB): a mapping of
// its own, of which only the pages written are resident, that never moves
// to grow and gives its pages back at once when freed. Only an answer
// larger than the reservation grows further as any vector does.
std::atomic<std::size_t> g_first_room{kAnswerFirstRoomBytes};
std::atomic<std::size_t> g_large_room{kAnswerLargeRoomBytes};

// The room a hit is given before it is written: a hit larger than this
// still fits, by the vector growing on its own.
std::size_t hit_room() { return std::min<std::size_t>(std::size_t{64} << 10, g_first_room.load() / 4); }

// Makes room in `out` for `more` bytes past its end, moving it to the next
// size when it has less.
void make_room(JsonBytes& out, std::size_t more) {
  const std::size_t need = out.size() + more;
  if (need <= out.capacity()) return;
  const std::size_t first = g_first_room.load(), large = std::max(g_large_room.load(), first);
  std::size_t to = out.capacity() < first ? first : out.capacity() < large ? large : 2 * out.capacity();
  JsonBytes moved;
  moved.reserve(std::max(to, need));
  moved.insert(moved.end(), out.begin(), out.end());
  out.swap(moved);
}

// Puts `head` in front of the bytes of `out` and `tail` behind them.
void close_answer(JsonBytes& out, const JsonBytes& head, std::string_view tail) {
  make_room(out, head.size() + tail.size());
  out.insert(out.begin(), head.begin(), head.end());
  append_raw(out, tail);
}

// Writes an answer whose hits `write_hits` appends (returning how many),
// its head in front once they are written.
template <typename WriteHits, typename ModeOf>
Result<JsonBytes> write_with_head(const std::string& case_id, const std::string& query, ModeOf mode_of,
                                  WriteHits write_hits) {
  JsonBytes out;
  auto count = write_hits(out);
  if (!count) return std::unexpected(count.error());
  close_answer(out, answer_head(case_id, query, mode_of(*count), *count), "]}");
  return out;
}

// The lexical hits in row order, each written as its row is read.
Result<JsonBytes> stream_lexical_answer(Statement& st, const HitColumns& cols, const std::vector<std::string>& terms,
                                        const std::string& case_id, const std::string& query, std::string_view mode,
                                        std::optional<std::int64_t> limit) {
  return write_with_head(case_id, query, [mode](std::uint64_t) { return mode; },
                         [&](JsonBytes& out) -> Result<std::uint64_t> {
                           std::uint64_t count = 0;
                           SearchHit hit;  // each row read into the room of the one before
                           const std::size_t room = hit_room();
                           while (!limit || count < static_cast<std::uint64_t>(*limit)) {
                             auto more = st.step();
                             if (!more) return std::unexpected(more.error());
                             if (!*more) break;
                             if (auto r = read_fts_block_hit_into(hit, st, cols, terms); !r) {
                               return std::unexpected(r.error());
                             }
                             make_room(out, room);
                             if (count > 0) out.push_back(',');
                             args::append_record(out, hit);
                             ++count;
                           }
                           return count;
                         });
}

// The semantic search's hits in vector order, loaded and written a chunk of
// ids at a time, so only one chunk's hits are ever held.
Result<JsonBytes> stream_semantic_answer(Connection& conn, const std::string& case_id, const std::string& query,
                                         const std::optional<std::string>& doc_id,
                                         const std::optional<std::string>& section_key,
                                         std::optional<std::int64_t> limit, const std::vector<std::string>& terms) {
  const auto vectors = vector_block_search(conn, case_id, query, doc_id, section_key, vector_candidates(limit, false));
  const auto mode_of = [](std::uint64_t n) { return n == 0 ? kModeSemanticUnindexed : kModeSemanticVector; };
  return write_with_head(case_id, query, mode_of, [&](JsonBytes& out) -> Result<std::uint64_t> {
    std::uint64_t count = 0;
    const std::size_t room = hit_room();
    for (std::size_t first = 0; first < vectors.size(); first += kIdChunkSize) {
      const std::size_t n = std::min(kIdChunkSize, vectors.size() - first);
      std::vector<std::string> ids;
      ids.reserve(n);
      for (std::size_t i = first; i < first + n; ++i) ids.push_back(vectors[i].block_id);
      auto loaded = fetch_search_hits_by_ids(conn, ids, terms);
      if (!loaded) return std::unexpected(loaded.error());
      for (std::size_t i = first; i < first + n; ++i) {
        auto it = loaded->find(vectors[i].block_id);
        if (it == loaded->end()) continue;  // the block went away between the two reads
        SearchHit& h = it->second;
        h.semantic_score = vectors[i].score;
        h.match_source = "semantic";
        make_room(out, room);
        if (count > 0) out.push_back(',');
        args::append_record(out, h);
        loaded->erase(it);
        ++count;
      }
    }
    return count;
  });
}

// A hit written for the fusion to place, with the byte ranges around its
// two fields the fusion decides (`semantic_score`, `match_source`).
struct WrittenHit {
  std::size_t start = 0, fused_fields = 0, rest = 0, end = 0;
};

// Appends a hit to `out` in three parts so that `semantic_score` and
// `match_source` can be written again: returns where each part starts.
WrittenHit append_split_hit(JsonBytes& out, const SearchHit& h) {
  const auto& spec = args::RecordTraits<SearchHit>::spec();
  static const std::size_t score_at = spec.field_index("semantic_score");
  WrittenHit w;
  w.start = out.size();
  spec.append_fields(out, h, 0, score_at);
  w.fused_fields = out.size();
  spec.append_fields(out, h, score_at, score_at + 2);
  w.rest = out.size();
  spec.append_fields(out, h, score_at + 2, spec.fields().size());
  out.push_back('}');
  w.end = out.size();
  return w;
}

}  // namespace

std::vector<std::string> split_query_terms(std::string_view query) {
  const std::string_view q = text::trim(query);
  std::vector<std::string> terms;
  std::string buffer;
  std::optional<char32_t> quote;
  std::size_t pos = 0;
  while (pos < q.size()) {
    const std::size_t at = pos;
    const auto c = text::decode_scalar(q, pos);
    const std::string_view raw = q.substr(at, pos - at);
    if (quote) {
      if (c && *c == *quote) {
        end_buffer(buffer, terms);
        quote.reset();
      } else {
        buffer.append(raw);
      }
    } else if (c && is_quote(*c)) {
      end_buffer(buffer, terms);
      quote = *c;
    } else if (c && text::is_white_space(*c)) {
      end_buffer(buffer, terms);
    } else {
      buffer.append(raw);
    }
  }
  end_buffer(buffer, terms);
  return terms;
}

std::vector<std::string> keep_fts_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    if (text::scalar_count(t) >= 3) out.push_back(t);
  }
  return out;
}

std::vector<std::string> keep_short_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    const std::size_t n = text::scalar_count(t);
    if (n >= 1 && n <= 2) out.push_back(t);
  }
  return out;
}

std::vector<std::string> quote_fts_terms(const std::vector<std::string>& long_terms) {
  std::vector<std::string> out;
  out.reserve(long_terms.size());
  for (const auto& t : long_terms) {
    std::string q = "\"";
    for (char ch : t) {
      if (ch == '"') q.push_back('"');
      q.push_back(ch);
    }
    q.push_back('"');
    out.push_back(std::move(q));
  }
  return out;
}

std::string normalise_search_mode(const std::optional<std::string>& mode) {
  return text::unicode_lower(text::trim(mode ? std::string_view(*mode) : kSearchHybrid));
}

std::optional<std::int64_t> effective_limit(std::optional<std::int64_t> limit) {
  if (limit && *limit > 0) return limit;
  return std::nullopt;
}

std::optional<std::int64_t> lexical_limit(std::optional<std::int64_t> limit, bool hybrid) {
  const auto l = effective_limit(limit);
  if (!l || !hybrid) return l;
  if (*l >= kDoublingClamp) return std::numeric_limits<std::int64_t>::max();
  return *l * 2;
}

std::optional<std::int64_t> vector_candidates(std::optional<std::int64_t> limit, bool hybrid) {
  const auto l = effective_limit(limit);
  if (!hybrid) return l;
  if (!l) return kHybridVectorCandidates;
  // Compared before doubling, so no limit can overflow.
  if (*l >= kHybridVectorCandidatesMax / 2) return kHybridVectorCandidatesMax;
  return *l * 2;
}

LexicalStatement build_lexical_statement(std::string_view case_id, const std::vector<std::string>& terms,
                                         const std::optional<std::string>& doc_id,
                                         const std::optional<std::string>& section_key,
                                         std::optional<std::int64_t> limit_value) {
  const auto long_terms = keep_fts_terms(terms);
  const auto short_terms = keep_short_terms(terms);
  LexicalStatement s;
  s.uses_fts = !long_terms.empty();

  std::vector<std::string_view> conditions;
  if (s.uses_fts) {
    std::string match;
    for (const auto& t : long_terms) {
      if (!match.empty()) match.append(" AND ");
      // An amount's separators in either width: its forms as alternatives.
      const auto forms = quote_fts_terms(term_forms(t));
      if (forms.size() > 1) match.push_back('(');
      for (std::size_t i = 0; i < forms.size(); ++i) {
        if (i > 0) match.append(" OR ");
        match.append(forms[i]);
      }
      if (forms.size() > 1) match.push_back(')');
    }
    conditions.push_back("blocks_fts MATCH ?");
    s.params.emplace_back(std::move(match));
  }
  conditions.push_back("b.case_id = ?");
  s.params.emplace_back(std::string(case_id));
  if (given(doc_id)) {
    conditions.push_back("b.doc_id = ?");
    s.params.emplace_back(*doc_id);
  }
  if (given(section_key)) {
    conditions.push_back("b.section_key = ?");
    s.params.emplace_back(*section_key);
  } else {
    conditions.push_back(kNoLayoutNoteCondition);
  }
  for (const auto& t : short_terms) {
    conditions.push_back("b.content_text LIKE ? ESCAPE '\\'");
    s.params.emplace_back("%" + escape_like(t) + "%");
  }

  std::string where = " WHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) where.append(" AND ");
    where.append(conditions[i]);
  }
  s.from_where = std::string(s.uses_fts ? kFtsCountSource : kPlainCountSource) + where;
  s.count_sql = "SELECT COUNT(*) " + s.from_where;
  s.count_params = s.params.size();

  s.sql = "SELECT ";
  s.sql.append(kHitColumns);
  s.sql.append(s.uses_fts ? "ROUND(bm25(blocks_fts), 4) AS bm25_score " : "NULL AS bm25_score ");
  s.sql.append(s.uses_fts ? kFtsSource : kPlainSource);
  s.sql.append(where);
  s.sql.push_back(' ');
  s.sql.append(s.uses_fts ? kFtsOrder : kPlainOrder);
  if (limit_value) {
    s.sql.append(" LIMIT ?");
    s.params.emplace_back(*limit_value);
  }

  if (!s.uses_fts) {
    s.label = std::string(kModeShortSubstring);
  } else {
    s.label = std::string(short_terms.empty() ? kModeFtsTrigram : kModeFtsTrigramLike);
  }
  return s;
}

void bind_values(Statement& st, const std::vector<BoundValue>& values) {
  int i = 0;
  for (const auto& v : values) {
    ++i;
    if (const auto* s = std::get_if<std::string>(&v)) {
      st.bind(i, *s);
    } else {
      st.bind(i, std::get<std::int64_t>(v));
    }
  }
}

Result<std::vector<SearchHit>> run_lexical_query(Connection& conn, const LexicalStatement& lex,
                                                 const std::vector<std::string>& terms) {
  auto st = conn.prepare(lex.sql);
  if (!st) return std::unexpected(st.error());
  bind_values(*st, lex.params);
  auto cols = HitColumns::resolve(*st);
  if (!cols) return std::unexpected(cols.error());
  return read_rows(*st, [&](const Statement& row) { return read_fts_block_hit(row, *cols, terms); });
}

std::vector<FusedEntry> collect_fused_scores(const std::vector<std::string>& lexical_ids,
                                             const std::vector<std::string>& vector_ids) {
  std::vector<FusedEntry> entries;
  entries.reserve(lexical_ids.size() + vector_ids.size());
  std::unordered_map<std::string_view, std::size_t> slot;
  slot.reserve(lexical_ids.size() + vector_ids.size());
  auto entry = [&](const std::string& id) -> FusedEntry& {
    auto [it, fresh] = slot.try_emplace(id, entries.size());
    if (fresh) entries.push_back(FusedEntry{.block_id = id});
    return entries[it->second];
  };
  for (std::size_t r = 1; r <= lexical_ids.size(); ++r) {
    FusedEntry& e = entry(lexical_ids[r - 1]);
    e.score += kRrfLexicalWeight / (kRrfOffset + static_cast<double>(r));
    if (!e.lexical_rank) e.lexical_rank = r;
  }
  for (std::size_t r = 1; r <= vector_ids.size(); ++r) {
    FusedEntry& e = entry(vector_ids[r - 1]);
    e.score += kRrfVectorWeight / (kRrfOffset + static_cast<double>(r));
    if (!e.vector_rank) e.vector_rank = r;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const FusedEntry& a, const FusedEntry& b) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    if (a.score != b.score) return a.score > b.score;
    const std::size_t la = a.lexical_rank.value_or(kNone);
    const std::size_t lb = b.lexical_rank.value_or(kNone);
    if (la != lb) return la < lb;
    return a.vector_rank.value_or(kNone) < b.vector_rank.value_or(kNone);
  });
  return entries;
}

Result<SearchResult> hybrid_block_search(const std::filesystem::path& db_path, const std::string& case_id,
                                         const std::string& query, const std::optional<std::string>& mode,
                                         const std::optional<std::string>& doc_id,
                                         const std::optional<std::string>& section_key,
                                         std::optional<std::int64_t> limit) {
  const auto terms = split_query_terms(query);
  if (terms.empty()) return answer(case_id, query, kModeFtsTrigram, {});

  const std::string m = normalise_search_mode(mode);
  const auto lim = effective_limit(limit);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  if (m == kSearchSemantic) return semantic_search(*conn, case_id, query, doc_id, section_key, lim, terms);

  const bool hybrid = m == kSearchHybrid;
  const auto lex = build_lexical_statement(case_id, terms, doc_id, section_key, lexical_limit(lim, hybrid));
  auto lexical = run_lexical_query(*conn, lex, terms);
  if (!lexical) return std::unexpected(lexical.error());
  if (!hybrid) return answer(case_id, query, lex.label, cut(std::move(*lexical), lim));

  const auto vectors =
      vector_block_search(*conn, case_id, query, doc_id, section_key, vector_candidates(lim, true));
  if (vectors.empty()) return answer(case_id, query, lex.label, cut(std::move(*lexical), lim));

  // Lexical hits by block id; the keys are copies because the hits are moved
  // out below.
  std::unordered_map<std::string, std::size_t> lexical_at;
  lexical_at.reserve(lexical->size());
  std::vector<std::string> lexical_ids;
  lexical_ids.reserve(lexical->size());
  for (std::size_t i = 0; i < lexical->size(); ++i) {
    lexical_ids.push_back((*lexical)[i].block_id);
    lexical_at.try_emplace((*lexical)[i].block_id, i);
  }
  std::unordered_map<std::string_view, double> vector_score;
  std::vector<std::string> vector_ids, to_load;
  vector_ids.reserve(vectors.size());
  for (const auto& v : vectors) {
    vector_ids.push_back(v.block_id);
    vector_score.try_emplace(v.block_id, v.score);
    if (!lexical_at.contains(v.block_id)) to_load.push_back(v.block_id);
  }
  auto loaded = fetch_search_hits_by_ids(*conn, to_load, terms);
  if (!loaded) return std::unexpected(loaded.error());

  auto fused = collect_fused_scores(lexical_ids, vector_ids);
  if (lim && fused.size() > static_cast<std::uint64_t>(*lim)) fused.resize(static_cast<std::size_t>(*lim));

  std::vector<SearchHit> hits;
  hits.reserve(fused.size());
  for (const auto& e : fused) {
    const auto vs = vector_score.find(e.block_id);
    const std::optional<double> score =
        vs == vector_score.end() ? std::nullopt : std::optional<double>(vs->second);
    if (auto lx = lexical_at.find(e.block_id); lx != lexical_at.end()) {
      SearchHit h = std::move((*lexical)[lx->second]);
      h.semantic_score = score;
      h.match_source = score ? "both" : "lexical";
      hits.push_back(std::move(h));
    } else if (auto it = loaded->find(e.block_id); it != loaded->end()) {
      SearchHit h = std::move(it->second);
      h.semantic_score = score;
      h.match_source = "semantic";
      hits.push_back(std::move(h));
    }
  }
  return answer(case_id, query, kModeHybridRrf, std::move(hits));
}

namespace {

// The bytes of written text as one view.
std::string_view as_text(const JsonBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A piece goes to its reader once it holds this many bytes.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

// The lexical hits for a reader that takes them as they come: counted
// first, the head with that count written at once, then the hits in pieces
// as the statement steps. The count and the rows are read in one read
// transaction, so they agree.
// The values of the lexical statement's conditions, without its LIMIT.
std::vector<BoundValue> condition_values(const LexicalStatement& lex) {
  return {lex.params.begin(), lex.params.begin() + static_cast<std::ptrdiff_t>(lex.count_params)};
}

// The number of rows the lexical statement gives without its LIMIT.
Result<std::uint64_t> count_lexical_rows(Connection& conn, const LexicalStatement& lex) {
  auto counter = conn.prepare(lex.count_sql);
  if (!counter) return std::unexpected(counter.error());
  bind_values(*counter, condition_values(lex));
  auto row = counter->step();
  if (!row) return std::unexpected(row.error());
  auto counted = *row ? counter->int64(0) : Result<std::int64_t>(std::int64_t{0});
  if (!counted) return std::unexpected(counted.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *counted));
}

// The number of hits a fused answer holds before its limit: the lexical
// rows, and the blocks only the vectors found (those of `vector_ids` the
// lexical conditions do not hold and that are still there).
Result<std::uint64_t> count_fused_hits(Connection& conn, const LexicalStatement& lex,
                                       const std::vector<std::string>& vector_ids,
                                       const std::vector<std::string>& terms) {
  auto lexical = count_lexical_rows(conn, lex);
  if (!lexical) return std::unexpected(lexical.error());
  std::unordered_set<std::string> lexical_ids;
  for (std::size_t first = 0; first < vector_ids.size(); first += kIdChunkSize) {
    const std::size_t n = std::min(kIdChunkSize, vector_ids.size() - first);
    std::string sql = "SELECT b.id " + lex.from_where + " AND b.id IN (";
    for (std::size_t i = 0; i < n; ++i) sql.append(i == 0 ? "?" : ",?");
    sql.push_back(')');
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    auto values = condition_values(lex);
    for (std::size_t i = first; i < first + n; ++i) values.emplace_back(vector_ids[i]);
    bind_values(*st, values);
    auto ids = read_rows(*st, [](const Statement& row) { return read_utf8_text(row, 0); });
    if (!ids) return std::unexpected(ids.error());
    lexical_ids.insert(ids->begin(), ids->end());
  }
  std::vector<std::string> only_vectors;
  for (const auto& id : vector_ids) {
    if (!lexical_ids.contains(id)) only_vectors.push_back(id);
  }
  auto loaded = fetch_search_hits_by_ids(conn, only_vectors, terms);
  if (!loaded) return std::unexpected(loaded.error());
  return *lexical + loaded->size();
}

Result<void> write_counted_answer(Connection& conn, Statement& st, const HitColumns& cols, const LexicalStatement& lex,
                                  const std::vector<std::string>& terms, const std::string& case_id,
                                  const std::string& query, std::optional<std::int64_t> limit,
                                  const PieceWriter& write) {
  const auto gone = [] { return fail("the answer's reader has gone"); };
  auto counted = count_lexical_rows(conn, lex);
  if (!counted) return std::unexpected(counted.error());
  std::uint64_t shown = *counted;
  if (limit) shown = std::min(shown, static_cast<std::uint64_t>(*limit));

  JsonBytes out = answer_head(case_id, query, lex.label, shown);
  if (!write(as_text(out))) return gone();
  out.clear();
  out.reserve(kPieceBytes + kPieceBytes / 4);
  std::uint64_t count = 0;
  SearchHit hit;  // each row read into the room of the one before
  while (count < shown) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto r = read_fts_block_hit_into(hit, st, cols, terms); !r) return std::unexpected(r.error());
    if (count > 0) out.push_back(',');
    args::append_record(out, hit);
    ++count;
    if (out.size() >= kPieceBytes) {
      if (!write(as_text(out))) return gone();
      out.clear();
    }
  }
  if (count != shown) return failf("the search counted {} hits but read {}", shown, count);
  append_raw(out, "]}");
  if (!write(as_text(out))) return gone();
  return {};
}

// The answer of a search with terms on an open connection. With `stream`,
// an answer that can go out as it is made goes there and the text given
// back is empty (no answer's text is).
Result<JsonBytes> write_answer(Connection& conn, const std::string& case_id, const std::string& query,
                               const std::string& m, const std::vector<std::string>& terms,
                               const std::optional<std::string>& doc_id,
                               const std::optional<std::string>& section_key, std::optional<std::int64_t> lim,
                               const PieceWriter* stream) {
  if (m == kSearchSemantic) return stream_semantic_answer(conn, case_id, query, doc_id, section_key, lim, terms);

  const bool hybrid = m == kSearchHybrid;
  // The vector ranking first: without one the lexical rows are the answer
  // in their own order and go straight into it.
  const auto vectors = hybrid ? vector_block_search(conn, case_id, query, doc_id, section_key,
                                                    vector_candidates(lim, true))
                              : std::vector<VectorHit>{};
  const auto lex = build_lexical_statement(case_id, terms, doc_id, section_key, lexical_limit(lim, hybrid));
  auto st = conn.prepare(lex.sql);
  if (!st) return std::unexpected(st.error());
  bind_values(*st, lex.params);
  auto cols = HitColumns::resolve(*st);
  if (!cols) return std::unexpected(cols.error());
  if (vectors.empty()) {
    // Without full-text terms the count would cost the whole scan again.
    if (stream && lex.uses_fts) {
      auto sent = write_counted_answer(conn, *st, *cols, lex, terms, case_id, query, lim, *stream);
      if (!sent) return std::unexpected(sent.error());
      return JsonBytes{};
    }
    return stream_lexical_answer(*st, *cols, terms, case_id, query, lex.label, lim);
  }

  // Fusion. The order is the one collect_fused_scores gives, found without
  // scoring every lexical hit apart: a lexical hit the vectors did not find
  // scores 1.25 / (60 + r), which falls with its rank r, so those hits keep
  // their row order and only the few the vectors found (at most the vector
  // candidates) are sorted and merged in. So the lexical hits the vectors
  // did not find are written once, in row order, straight into the answer;
  // the few others go beside it with the two fields the fusion decides
  // written anew, and at the end the runs of row-order hits are moved back
  // within the answer to open the gaps the head and those few go into. The
  // answer is held once, beside only the hits the vectors found.
  struct VectorSide {
    std::vector<std::size_t> ranks;  // 1-based, in vector order
    double score = 0.0;              // the first occurrence's, as the answer shows it
    std::optional<std::size_t> lexical;  // index of its hit in `side`
    std::size_t lexical_rank = 0;
  };
  std::unordered_map<std::string, VectorSide> by_vector;
  std::vector<const std::string*> vector_order;  // distinct ids in first-seen order
  for (std::size_t r = 1; r <= vectors.size(); ++r) {
    auto [it, fresh] = by_vector.try_emplace(vectors[r - 1].block_id);
    if (fresh) {
      it->second.score = vectors[r - 1].score;
      vector_order.push_back(&it->first);
    }
    it->second.ranks.push_back(r);
  }
  // For a reader that takes the answer as it comes, the head with the count
  // goes ahead of the ranking (the rest follows once the order is known).
  std::optional<std::size_t> sent_count;
  std::size_t sent_head = 0;
  if (stream && lex.uses_fts) {
    std::vector<std::string> ids;
    for (const std::string* id : vector_order) ids.push_back(*id);
    auto counted = count_fused_hits(conn, lex, ids, terms);
    if (!counted) return std::unexpected(counted.error());
    sent_count = lim ? std::min<std::size_t>(*counted, static_cast<std::size_t>(*lim)) : *counted;
    const JsonBytes head = answer_head(case_id, query, kModeHybridRrf, *sent_count);
    if (!(*stream)(as_text(head))) return fail("the answer's reader has gone");
    sent_head = head.size();
  }
  // The lexical hits the vectors did not find: in `out`, in row order, with
  // a comma between each two; their lexical ranks and where each starts.
  JsonBytes out;
  std::vector<std::size_t> plain_rank, plain_start;
  // The lexical hits the vectors found, and then the blocks only they found.
  JsonBytes side;
  std::vector<WrittenHit> side_at;
  {
    SearchHit hit;  // each row read into the room of the one before
    const std::size_t room = hit_room();
    for (std::size_t rank = 1;; ++rank) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto r = read_fts_block_hit_into(hit, *st, *cols, terms); !r) return std::unexpected(r.error());
      if (auto v = by_vector.find(hit.block_id); v != by_vector.end() && !v->second.lexical) {
        v->second.lexical = side_at.size();
        v->second.lexical_rank = rank;
        side_at.push_back(append_split_hit(side, hit));
        continue;
      }
      make_room(out, room);
      if (!plain_start.empty()) out.push_back(',');
      plain_rank.push_back(rank);
      plain_start.push_back(out.size());
      args::append_record(out, hit);
    }
  }
  std::vector<std::string> to_load;
  for (const std::string* id : vector_order) {
    if (!by_vector.at(*id).lexical) to_load.push_back(*id);
  }
  auto loaded = fetch_search_hits_by_ids(conn, to_load, terms);
  if (!loaded) return std::unexpected(loaded.error());
  std::unordered_map<std::string_view, std::size_t> loaded_index;
  for (const std::string& id : to_load) {
    auto h = loaded->find(id);
    if (h == loaded->end()) continue;  // the block went away between the two reads
    loaded_index.emplace(id, side_at.size());
    side_at.push_back(append_split_hit(side, h->second));
  }
  loaded->clear();

  constexpr std::size_t kNoRank = std::numeric_limits<std::size_t>::max();
  struct Placed {
    std::size_t side;  // index in side_at
    double score;      // fused
    std::size_t lexical_rank, vector_rank;
    double semantic;
    std::string_view source;  // the hit's match_source, quoted
  };
  const auto before = [](double a_score, std::size_t a_lexical, std::size_t a_vector, double b_score,
                         std::size_t b_lexical, std::size_t b_vector) {
    if (a_score != b_score) return a_score > b_score;
    if (a_lexical != b_lexical) return a_lexical < b_lexical;
    return a_vector < b_vector;
  };
  // The hits the vectors found, scored as collect_fused_scores adds them up.
  std::vector<Placed> boosted;
  for (const std::string* id : vector_order) {
    const VectorSide& v = by_vector.at(*id);
    Placed p{};
    p.semantic = v.score;
    p.vector_rank = v.ranks.front();
    if (v.lexical) {
      p.lexical_rank = v.lexical_rank;
      p.score = kRrfLexicalWeight / (kRrfOffset + static_cast<double>(p.lexical_rank));
      p.side = *v.lexical;
      p.source = "\"both\"";
    } else {
      const auto i = loaded_index.find(*id);
      if (i == loaded_index.end()) continue;
      p.lexical_rank = kNoRank;
      p.side = i->second;
      p.source = "\"semantic\"";
    }
    for (const std::size_t r : v.ranks) p.score += kRrfVectorWeight / (kRrfOffset + static_cast<double>(r));
    boosted.push_back(p);
  }
  std::sort(boosted.begin(), boosted.end(), [&](const Placed& a, const Placed& b) {
    return before(a.score, a.lexical_rank, a.vector_rank, b.score, b.lexical_rank, b.vector_rank);
  });
  const std::size_t total = plain_rank.size() + boosted.size();
  const std::size_t count = lim ? std::min<std::size_t>(total, static_cast<std::size_t>(*lim)) : total;

  // The answer in order, as items: a run of row-order hits [first, last) of
  // `out`, or a boosted hit.
  struct Item {
    bool run;
    std::size_t first, last;  // plain hits for a run, else `first` indexes boosted
  };
  std::vector<Item> items;
  std::vector<std::string> semantic_text(boosted.size());  // each boosted hit's score as written
  {
    std::size_t next_plain = 0, next_boosted = 0;
    for (std::size_t written = 0; written < count; ++written) {
      const bool take_boosted =
          next_boosted < boosted.size() &&
          (next_plain == plain_rank.size() ||
           before(boosted[next_boosted].score, boosted[next_boosted].lexical_rank, boosted[next_boosted].vector_rank,
                  kRrfLexicalWeight / (kRrfOffset + static_cast<double>(plain_rank[next_plain])),
                  plain_rank[next_plain], kNoRank));
      if (take_boosted) {
        items.push_back({false, next_boosted, 0});
        JsonBytes number;
        append_json_number(number, boosted[next_boosted].semantic);
        semantic_text[next_boosted] = std::string(as_text(number));
        ++next_boosted;
      } else {
        if (items.empty() || !items.back().run) items.push_back({true, next_plain, next_plain});
        items.back().last = ++next_plain;
      }
    }
  }
  const std::size_t written_bytes = out.size();
  const auto run_begin = [&](const Item& it) { return plain_start[it.first]; };
  const auto run_end = [&](const Item& it) {
    return it.last < plain_start.size() ? plain_start[it.last] - 1 : written_bytes;
  };
  constexpr std::string_view kScoreKey = ",\"semantic_score\":", kSourceKey = ",\"match_source\":";
  const auto boosted_size = [&](const Item& it) {
    const Placed& p = boosted[it.first];
    const WrittenHit& w = side_at[p.side];
    return (w.fused_fields - w.start) + kScoreKey.size() + semantic_text[it.first].size() + kSourceKey.size() +
           p.source.size() + (w.end - w.rest);
  };
  const JsonBytes head = answer_head(case_id, query, kModeHybridRrf, count);
  constexpr std::string_view kTail = "]}";
  // Where each item goes, and the answer's size.
  std::vector<std::size_t> item_at(items.size());
  std::size_t size = head.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) ++size;  // the comma
    item_at[i] = size;
    size += items[i].run ? run_end(items[i]) - run_begin(items[i]) : boosted_size(items[i]);
  }
  size += kTail.size();

  // Each run only moves towards the end (everything in front of it grew or
  // stayed), so moving the last one first never writes over a run still to
  // move; the gaps are written once every run is in place.
  if (size > written_bytes) {
    make_room(out, size - written_bytes);
    out.resize(size);
  }
  std::uint8_t* const base = out.data();
  for (std::size_t i = items.size(); i-- > 0;) {
    if (!items[i].run) continue;
    const std::size_t from = run_begin(items[i]), n = run_end(items[i]) - from;
    if (item_at[i] != from) std::memmove(base + item_at[i], base + from, n);
  }
  std::memcpy(base, head.data(), head.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) base[item_at[i] - 1] = ',';
    if (items[i].run) continue;
    const Placed& p = boosted[items[i].first];
    const WrittenHit& w = side_at[p.side];
    std::uint8_t* to = base + item_at[i];
    const auto put = [&to](const void* bytes, std::size_t n) {
      std::memcpy(to, bytes, n);
      to += n;
    };
    put(side.data() + w.start, w.fused_fields - w.start);
    put(kScoreKey.data(), kScoreKey.size());
    put(semantic_text[items[i].first].data(), semantic_text[items[i].first].size());
    put(kSourceKey.data(), kSourceKey.size());
    put(p.source.data(), p.source.size());
    put(side.data() + w.rest, w.end - w.rest);
  }
  std::memcpy(base + size - kTail.size(), kTail.data(), kTail.size());
  if (size < written_bytes) out.resize(size);
  JsonBytes().swap(side);

  if (!sent_count) return out;
  if (count != *sent_count) return failf("the search counted {} hits but read {}", *sent_count, count);
  for (std::size_t at_byte = sent_head; at_byte < out.size(); at_byte += kPieceBytes) {
    const std::size_t n = std::min(kPieceBytes, out.size() - at_byte);
    if (!(*stream)(as_text(out).substr(at_byte, n))) return fail("the answer's reader has gone");
  }
  return JsonBytes{};
}

JsonBytes empty_answer(const std::string& case_id, const std::string& query) {
  JsonBytes out;
  args::append_record(out, answer(case_id, query, kModeFtsTrigram, {}));
  return out;
}

}  // namespace

void set_answer_room_bytes(std::size_t bytes) {
  g_first_room = std::max<std::size_t>(bytes, 1024);
  g_large_room = bytes == kAnswerFirstRoomBytes ? kAnswerLargeRoomBytes : 4 * g_first_room.load();
}

Result<JsonBytes> write_block_search(const std::filesystem::path& db_path, const std::string& case_id,
                                     const std::string& query, const std::optional<std::string>& mode,
                                     const std::optional<std::string>& doc_id,
                                     const std::optional<std::string>& section_key,
                                     std::optional<std::int64_t> limit) {
  const auto terms = split_query_terms(query);
  if (terms.empty()) return empty_answer(case_id, query);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  return write_answer(*conn, case_id, query, normalise_search_mode(mode), terms, doc_id, section_key,
                      effective_limit(limit), nullptr);
}

Result<std::optional<JsonBytes>> stream_block_search(const std::filesystem::path& db_path, const std::string& case_id,
                                                     const std::string& query, const std::optional<std::string>& mode,
                                                     const std::optional<std::string>& doc_id,
                                                     const std::optional<std::string>& section_key,
                                                     std::optional<std::int64_t> limit, const PieceWriter& write) {
  const auto terms = split_query_terms(query);
  if (terms.empty()) return empty_answer(case_id, query);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // One view of the case for the count and the rows it counts.
  auto view = Transaction::begin_deferred(*conn);
  if (!view) return std::unexpected(view.error());
  auto text = write_answer(*conn, case_id, query, normalise_search_mode(mode), terms, doc_id, section_key,
                           effective_limit(limit), &write);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::optional<JsonBytes>();
  return std::optional<JsonBytes>(std::move(*text));
}

}  // namespace km::db
