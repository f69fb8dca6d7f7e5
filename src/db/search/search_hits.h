// The search hit reader and the snippet builder: one row of the lexical
// statement (or of the id loader of vector-only hits) becomes a `SearchHit`
// whose snippet is a window of the block text around the earliest term.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// The length of every search snippet, in code points (plus at most two "…").
inline constexpr std::size_t kSnippetChars = 180;

// Returns the maximal runs of non-white-space code points of `text`, in
// order, as slices of it.
std::vector<std::string_view> collect_words(std::string_view text);

// Returns the text around the earliest occurrence of any term (matched
// without regard to case, a separator between digits in either width, as
// find_term matches), at most `max_chars` code points, its white space
// compacted to single spaces, with "…" where text was cut off. The window
// always lies inside the text, also when lower-casing changes a character's
// length (U+0130 becomes two code points).
std::string build_search_snippet(std::string_view text, const std::vector<std::string>& terms,
                                 std::size_t max_chars);

// The result columns a hit is read from, looked up by name once per
// statement so every row is then read by index.
struct HitColumns {
  int block_id = -1;
  int doc_id = -1;
  int doc_title = -1;
  int doc_type = -1;
  int seq_page_num = -1;
  int printed_page_label = -1;
  int overprint_num = -1;
  int image_rel_path = -1;
  int section_key = -1;
  int block_type = -1;
  int content_text = -1;
  int bbox_x1 = -1;
  int bbox_y1 = -1;
  int bbox_x2 = -1;
  int bbox_y2 = -1;
  int bm25_score = -1;  // -1 in the id loader, which has no score column

  // Returns the columns of a prepared statement, or the message naming the
  // first missing one (bm25_score may be missing).
  [[nodiscard]] static Result<HitColumns> resolve(const Statement& st);
};

// How the box columns are read: the lexical rows fail on text in any of
// them; the id loader counts an unreadable y1, x2 or y2 as 0.0.
enum class BoxReading { kStrict, kLenientCorners };

// Reads the current row into a hit with `match_source` "lexical" and no
// vector score, its snippet from `terms`. Text columns accept only valid
// UTF-8 text, integer columns only integers, number columns integers or
// reals; a required column that is null or any value of another type fails
// the row with the database layer's message.
[[nodiscard]] Result<SearchHit> read_fts_block_hit(const Statement& row, const HitColumns& cols,
                                                   const std::vector<std::string>& terms,
                                                   BoxReading box = BoxReading::kStrict);

// The same, read into `hit`, reusing the room its texts already hold, so a
// loop over many rows reads them into one hit without allocating per row.
// After a failure `hit` holds part of the row.
[[nodiscard]] Result<void> read_fts_block_hit_into(SearchHit& hit, const Statement& row, const HitColumns& cols,
                                                   const std::vector<std::string>& terms,
                                                   BoxReading box = BoxReading::kStrict);

// Strict readers of text columns: text that is valid UTF-8 (a null gives
// none for the optional form); anything else fails naming the column.
[[nodiscard]] Result<std::string> read_utf8_text(const Statement& row, int index);
[[nodiscard]] Result<std::optional<std::string>> read_opt_utf8_text(const Statement& row, int index);

}  // namespace km::db
