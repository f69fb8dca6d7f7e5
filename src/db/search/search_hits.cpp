// Hits and snippets of the evidence search.
#include "db/search/search_hits.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "db/core/internal/row_read.h"
#include "db/search/term_forms.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace km::db {

namespace {

constexpr std::string_view kEllipsis = "…";

// Byte offsets of every code point of `s` (an invalid byte counts as one),
// with s.size() appended, so element i..i+1 spans code point i.
std::vector<std::size_t> scalar_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  starts.reserve(s.size() + 1);
  std::size_t pos = 0;
  while (pos < s.size()) {
    starts.push_back(pos);
    (void)text::decode_scalar(s, pos);
  }
  starts.push_back(s.size());
  return starts;
}

// Returns the index, in code points of `compact`, of the code point whose
// lower-cased form holds byte `lower_pos` of `lowered`. When lower-casing
// kept the number of code points (the usual case) that is a plain count;
// otherwise each code point's own lower-cased length says where it lands.
std::size_t source_index(std::string_view compact, const std::vector<std::size_t>& starts,
                         std::string_view lowered, std::size_t lower_pos) {
  const std::size_t count = starts.size() - 1;
  if (text::scalar_count(lowered) == count) return text::scalar_count(lowered.substr(0, lower_pos));
  std::size_t lowered_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t pos = starts[i];
    const auto c = text::decode_scalar(compact, pos);
    std::size_t len = 1;
    if (c) {
      len = 0;
      for (char32_t l : text::lower_scalar(*c)) len += text::utf8_length(l);
    }
    lowered_bytes += len;
    if (lower_pos < lowered_bytes) return i;
  }
  return count - 1;
}

std::string label(const Statement& row, int index) {
  return fmt::format("{} (index {})", row.column_name(index), index);
}

// A number column read by the lenient corner rule: 0.0 for a null or for a
// value that is not a number.
double lenient_number(const Statement& row, int index) {
  const ColumnType t = row.column_type(index);
  if (t != ColumnType::kInteger && t != ColumnType::kReal) return 0.0;
  auto v = row.real(index);
  return v ? *v : 0.0;
}

}  // namespace

std::vector<std::string_view> collect_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::optional<std::size_t> word_start;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto c = text::decode_scalar(text, pos);
    const bool space = c && text::is_white_space(*c);
    if (space) {
      if (word_start) words.push_back(text.substr(*word_start, at - *word_start));
      word_start.reset();
    } else if (!word_start) {
      word_start = at;
    }
  }
  if (word_start) words.push_back(text.substr(*word_start));
  return words;
}

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Returns whether compacting `text`'s white space changes nothing (none at
// either end, only single ASCII spaces inside) and it has at most
// `max_chars` code points: then the snippet is the text itself. One pass, for
// the common short block. A text it accepts is valid UTF-8: each character
// it passes is decoded, or is a three-byte form that is always valid.
bool snippet_is_whole_text(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  bool after_space = true;  // a space first is a leading one
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b >= 0xE3 && b <= 0xEF && b != 0xED && pos + 2 < text.size() && is_continuation(text[pos + 1]) &&
        is_continuation(text[pos + 2]) &&
        !(b == 0xE3 && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
          static_cast<unsigned char>(text[pos + 2]) == 0x80)) {
      // A three-byte character from U+3000 up other than U+3000 itself
      // (Chinese text and its punctuation), never white space: no need to
      // decode it.
      pos += 3;
      after_space = false;
    } else if (b < 0x80) {
      ++pos;
      if (b == ' ') {
        if (after_space) return false;
        after_space = true;
      } else if (b >= 0x09 && b <= 0x0D) {
        return false;
      } else {
        after_space = false;
      }
    } else {
      const auto c = text::decode_scalar(text, pos);
      if (!c || text::is_white_space(*c)) return false;
      after_space = false;
    }
    if (++count > max_chars) return false;
  }
  return !after_space || text.empty();
}

// The snippet of a text that is not its own snippet: the window around the
// earliest term.
std::string window_snippet(std::string_view text, const std::vector<std::string>& terms, std::size_t max_chars) {
  std::string compact;
  compact.reserve(text.size());
  for (std::string_view w : collect_words(text)) {
    if (!compact.empty()) compact.push_back(' ');
    compact.append(w);
  }
  if (text::scalar_count(compact) <= max_chars) return compact;
  const std::vector<std::size_t> starts = scalar_starts(compact);
  const std::size_t count = starts.size() - 1;

  const std::string lowered = text::unicode_lower(compact);
  std::optional<std::size_t> earliest;  // byte offset in `lowered`
  for (const auto& term : terms) {
    const std::string t = text::unicode_lower(term);
    if (t.empty()) continue;
    const auto at = find_term(lowered, t);
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  const std::size_t p = earliest ? source_index(compact, starts, lowered, *earliest) : 0;

  const std::size_t lead = max_chars / 3;
  const std::size_t start = p > lead ? std::min(p - lead, count) : 0;
  const std::size_t end = std::min(start + max_chars, count);
  std::string out;
  if (start > 0) out.append(kEllipsis);
  out.append(compact, starts[start], starts[end] - starts[start]);
  if (start + max_chars < count) out.append(kEllipsis);
  return out;
}

}  // namespace

std::string build_search_snippet(std::string_view text, const std::vector<std::string>& terms,
                                 std::size_t max_chars) {
  if (snippet_is_whole_text(text, max_chars)) return std::string(text);
  return window_snippet(text, terms, max_chars);
}

namespace {

// Reads a text column into `into`, reusing its room: text that is valid
// UTF-8, anything else fails naming the column.
Result<void> assign_utf8_text(const Statement& row, int index, std::string& into) {
  auto v = row.text_view(index);
  if (!v) return std::unexpected(v.error());
  if (!text::is_valid_utf8(*v)) return failf("column {} holds text that is not valid UTF-8", label(row, index));
  into.assign(*v);
  return {};
}

// The same for a column that may be null (none), reusing the room of a
// value `into` already holds.
Result<void> assign_opt_utf8_text(const Statement& row, int index, std::optional<std::string>& into) {
  if (index >= 0 && index < row.column_count() && row.column_type(index) == ColumnType::kNull) {
    into.reset();
    return {};
  }
  if (!into) into.emplace();
  return assign_utf8_text(row, index, *into);
}

// A nullable text column read into a text field: null reads as `fallback`.
Result<void> assign_nullable_text(const Statement& row, int index, std::string& into, std::string_view fallback) {
  if (index >= 0 && index < row.column_count() && row.column_type(index) == ColumnType::kNull) {
    into.assign(fallback);
    return {};
  }
  return assign_utf8_text(row, index, into);
}

}  // namespace

Result<std::string> read_utf8_text(const Statement& row, int index) {
  std::string v;
  if (auto r = assign_utf8_text(row, index, v); !r) return std::unexpected(r.error());
  return v;
}

Result<std::optional<std::string>> read_opt_utf8_text(const Statement& row, int index) {
  std::optional<std::string> v;
  if (auto r = assign_opt_utf8_text(row, index, v); !r) return std::unexpected(r.error());
  return v;
}

Result<HitColumns> HitColumns::resolve(const Statement& st) {
  HitColumns c;
  const std::pair<std::string_view, int*> wanted[] = {
      {"block_id", &c.block_id},         {"doc_id", &c.doc_id},
      {"doc_title", &c.doc_title},       {"doc_type", &c.doc_type},
      {"seq_page_num", &c.seq_page_num}, {"printed_page_label", &c.printed_page_label},
      {"overprint_num", &c.overprint_num}, {"image_rel_path", &c.image_rel_path},
      {"section_key", &c.section_key},   {"block_type", &c.block_type},
      {"content_text", &c.content_text}, {"bbox_x1", &c.bbox_x1},
      {"bbox_y1", &c.bbox_y1},           {"bbox_x2", &c.bbox_x2},
      {"bbox_y2", &c.bbox_y2},
  };
  for (const auto& [name, slot] : wanted) {
    *slot = st.column_index(name);
    if (*slot < 0) return failf("no result column named {}", name);
  }
  c.bm25_score = st.column_index("bm25_score");
  return c;
}

Result<SearchHit> read_fts_block_hit(const Statement& row, const HitColumns& cols,
                                     const std::vector<std::string>& terms, BoxReading box) {
  SearchHit h;
  if (auto r = read_fts_block_hit_into(h, row, cols, terms, box); !r) return std::unexpected(r.error());
  return h;
}

// The columns in the order their failures are reported: the text first,
// then the box, then the rest in the record's order.
Result<void> read_fts_block_hit_into(SearchHit& h, const Statement& row, const HitColumns& cols,
                                     const std::vector<std::string>& terms, BoxReading box) {
#define KM_HIT_READ(expr)                                 \
  do {                                                    \
    if (auto km_hit_read = (expr); !km_hit_read) {        \
      return std::unexpected(km_hit_read.error());        \
    }                                                     \
  } while (false)
  // The block's text goes where its snippet will be: a text that is its
  // own snippet stays there. The one pass that finds it is its own snippet
  // also finds it valid UTF-8 (it decodes every character it passes), so
  // only a longer or untidy text is checked again.
  bool whole = false;
  if (row.column_type(cols.content_text) == ColumnType::kText) {
    auto v = row.text_view(cols.content_text);
    if (!v) return std::unexpected(v.error());
    whole = snippet_is_whole_text(*v, kSnippetChars);
    if (whole) h.snippet.assign(*v);
  }
  if (!whole) KM_HIT_READ(assign_nullable_text(row, cols.content_text, h.snippet, ""));

  std::optional<double> x1;
  KM_DB_READ(x1, row.opt_real(cols.bbox_x1));
  if (x1) {
    BoundingBox b{.x1 = *x1};
    if (box == BoxReading::kStrict) {
      std::optional<double> v;
      KM_DB_READ(v, row.opt_real(cols.bbox_y1));
      b.y1 = v.value_or(0.0);
      KM_DB_READ(v, row.opt_real(cols.bbox_x2));
      b.x2 = v.value_or(0.0);
      KM_DB_READ(v, row.opt_real(cols.bbox_y2));
      b.y2 = v.value_or(0.0);
    } else {
      b.y1 = lenient_number(row, cols.bbox_y1);
      b.x2 = lenient_number(row, cols.bbox_x2);
      b.y2 = lenient_number(row, cols.bbox_y2);
    }
    h.bbox = b;
  } else {
    h.bbox.reset();
  }

  KM_HIT_READ(assign_utf8_text(row, cols.block_id, h.block_id));
  KM_HIT_READ(assign_opt_utf8_text(row, cols.doc_id, h.doc_id));
  KM_HIT_READ(assign_opt_utf8_text(row, cols.doc_title, h.doc_title));
  KM_HIT_READ(assign_opt_utf8_text(row, cols.doc_type, h.doc_type));
  KM_DB_READ(h.seq_page_num, row.opt_int64(cols.seq_page_num));
  KM_HIT_READ(assign_opt_utf8_text(row, cols.printed_page_label, h.printed_page_label));
  KM_HIT_READ(assign_opt_utf8_text(row, cols.overprint_num, h.overprint_num));
  KM_HIT_READ(assign_opt_utf8_text(row, cols.image_rel_path, h.image_rel_path));
  KM_HIT_READ(assign_opt_utf8_text(row, cols.section_key, h.section_key));
  KM_HIT_READ(assign_nullable_text(row, cols.block_type, h.block_type, "paragraph"));
#undef KM_HIT_READ
  h.bm25_score.reset();
  if (cols.bm25_score >= 0) KM_DB_READ(h.bm25_score, row.opt_real(cols.bm25_score));
  h.semantic_score.reset();

  h.match_source.assign("lexical");
  if (!whole && !snippet_is_whole_text(h.snippet, kSnippetChars)) {
    h.snippet = window_snippet(h.snippet, terms, kSnippetChars);
  }
  return {};
}

}  // namespace km::db
