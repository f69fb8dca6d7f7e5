// Unicode lower-casing: the default full lower-case mapping (one character
// may become several, U+0130 becomes "i" + U+0307), with the final-sigma rule
// applied over a whole text. Search, snippets and the local text vectors all
// lower-case through here so a query and a stored text meet on the same form.
#pragma once

#include <string>
#include <string_view>

namespace km::text {

// Returns `s` lower-cased by the Unicode default full mapping, locale-neutral,
// a capital sigma becoming the final form at the end of a word. Bytes that
// are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view s);

// Returns the full lower-case mapping of one scalar, without context (a
// capital sigma gives the ordinary small sigma). Usually one scalar; a few
// give two or three.
std::u32string lower_scalar(char32_t c);

}  // namespace km::text
