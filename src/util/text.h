// UTF-8 text helpers: the one scalar decoder and White_Space table, Unicode
// white-space trimming (U+3000 and U+00A0 included), scalar counting and ASCII
// case folding. Every rule that says "trimmed", "counted in characters" or
// walks text scalar by scalar goes through these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace km::text {

// Returns the scalar that starts at byte `pos` of `s` (pos < s.size()) and
// moves `pos` past it. An invalid sequence (a stray or missing continuation
// byte, an overlong form, a surrogate, a value above U+10FFFF) gives nullopt
// and moves `pos` one byte on, so a walk over any bytes always ends.
std::optional<char32_t> decode_scalar(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of scalar `c` (<= U+10FFFF, no surrogate) to `out`.
void append_utf8(std::string& out, char32_t c);
// Returns the number of bytes of the UTF-8 form of scalar `c`.
std::size_t utf8_length(char32_t c);

// Returns whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// Returns `s` without leading and trailing Unicode White_Space characters.
std::string_view trim(std::string_view s);
std::string trim_copy(std::string_view s);
// Returns `s` without trailing Unicode White_Space characters.
std::string_view trim_end(std::string_view s);
// Returns the words of `s` (cut at every run of Unicode White_Space) joined
// by one ASCII space: inner runs become one space, the ends are stripped.
std::string collapse_white_space(std::string_view s);

// Returns the number of Unicode scalar values in `s` (invalid bytes count one each).
std::size_t scalar_count(std::string_view s);

// Returns the first `n` scalars of `s`, or its last `n`.
std::string first_scalars(std::string_view s, std::size_t n);
std::string last_scalars(std::string_view s, std::size_t n);

// Returns `s` with ASCII letters lower-cased; other bytes are kept.
std::string ascii_lower(std::string_view s);

// Returns whether `a` equals `b` ignoring ASCII case.
bool iequals_ascii(std::string_view a, std::string_view b);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);

// Returns whether `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

// Returns `s` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Returns `s` with every occurrence of `from` replaced by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace km::text
