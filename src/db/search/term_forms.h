// The written forms of a search term. Chinese documents often print an
// amount or a time with full-width separators (800，000, 1，234．56, 10：30)
// where a recognised scan or a typed query has ASCII ones, and a text layer
// keeps what the file says; so a comma, period or colon between two ASCII
// digits of a term stands for that separator in either form, in any mix.
// Every other character of a term is matched as written.
//
//   term_forms("800,000")                    -> {"800,000", "800，000"}
//   find_term("人民币800，000元", "800,000") -> 9 (the byte offset)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km::db {

// The most separators of one term whose every mix the full-text index is
// asked for: 2^4 = 16 phrases, enough for any amount below ten billion with
// its cents (1,234,567,890.12). Each phrase costs about as much as the term
// alone, so a term with more is asked for as written and with each kind
// (comma, period, colon) in one form throughout, at most 1 + 2^3 = 9
// phrases. The assistants' search (case_reading.py) keeps the same bound,
// so both find the same blocks.
inline constexpr std::size_t kSeparatorMixesMax = 4;

// Returns the forms of `term` the full-text index is asked for, the term as
// written first, each once; just the term when it has no separator between
// digits.
std::vector<std::string> term_forms(std::string_view term);

// Returns the byte offset of the first match of `term` in `text`, each
// separator between digits of `term` matching either of its forms in any
// mix, every other byte as it is (callers lower-case both sides); none when
// `term` is empty or not found.
std::optional<std::size_t> find_term(std::string_view text, std::string_view term);

}  // namespace km::db
