// UTF-8 helpers. Decoding is done by hand because the rules need only scalar
// boundaries and the White_Space property, not a full Unicode library; the
// decoder is strict (no overlong forms, no surrogates), as JSON and SQLite
// text already are.
#include "util/text.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace km::text {

namespace {

// Decodes one scalar at `i`; returns its value and length, or nullopt for an
// invalid sequence (the caller then steps one byte).
struct Decoded {
  char32_t cp;
  std::size_t len;
};

std::optional<Decoded> decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

}  // namespace

std::optional<char32_t> decode_scalar(std::string_view s, std::size_t& pos) {
  const auto d = decode(s, pos);
  if (!d) {
    ++pos;
    return std::nullopt;
  }
  pos += d->len;
  return d->cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8_length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// The length of the white-space scalar that ends s[0, end), or 0 when none
// does. Every white-space scalar starts with an ASCII or a lead byte, never a
// continuation byte, so a valid one found here is also the one a forward
// walk over the text decodes at that place: looking from the end gives the
// forward walk's boundary.
std::size_t white_space_ending_at(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const auto d = decode(s, end - len);
    if (d && d->len == len) return is_white_space(d->cp) ? len : 0;
  }
  return 0;
}

// Where the text's trailing white space starts, not before `start`; only the
// end of the text is looked at.
std::size_t end_before_white_space(std::string_view s, std::size_t start) {
  std::size_t end = s.size();
  while (end > start) {
    const std::size_t len = white_space_ending_at(s, end);
    if (len == 0 || end - len < start) break;
    end -= len;
  }
  return end;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto d = decode(s, start);
    if (!d || !is_white_space(d->cp)) break;
    start += d->len;
  }
  return s.substr(start, end_before_white_space(s, start) - start);
}

std::string_view trim_end(std::string_view s) { return s.substr(0, end_before_white_space(s, 0)); }

std::string trim_copy(std::string_view s) { return std::string(trim(s)); }

std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    std::size_t len = d ? d->len : 1;
    if (d && is_white_space(d->cp)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    auto d = decode(s, i);
    i += d ? d->len : 1;
  }
  return n;
}

std::string first_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    auto d = decode(s, i);
    i += d ? d->len : 1;
  }
  return std::string(s.substr(0, i));
}

std::string last_scalars(std::string_view s, std::size_t n) {
  const std::size_t total = scalar_count(s);
  if (n >= total) return std::string(s);
  std::size_t skip = total - n;
  std::size_t i = 0;
  for (std::size_t k = 0; k < skip; ++k) {
    auto d = decode(s, i);
    i += d ? d->len : 1;
  }
  return std::string(s.substr(i));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool is_valid_utf8(std::string_view s) {
  // Two shortcuts for the usual text, each accepting only what decode()
  // accepts: eight ASCII bytes at a time, and a three-byte character led by
  // E1–EC or EE–EF (U+1000–U+CFFF, U+E000–U+FFFF: never overlong, never a
  // surrogate), which is most Chinese text.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const auto cont = [p](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < n;) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      std::uint64_t w;
      if (i + 8 <= n && (std::memcpy(&w, p + i, sizeof w), (w & 0x8080808080808080ULL) == 0)) {
        i += 8;
      } else {
        ++i;
      }
      continue;
    }
    if (((b0 >= 0xE1 && b0 <= 0xEC) || b0 >= 0xEE) && b0 <= 0xEF && i + 2 < n && cont(i + 1) && cont(i + 2)) {
      i += 3;
      continue;
    }
    auto d = decode(s, i);
    if (!d) return false;
    i += d->len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (d) {
      out.append(s.substr(i, d->len));
      i += d->len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace km::text
