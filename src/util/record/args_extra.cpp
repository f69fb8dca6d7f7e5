// The positioned JSON text parser behind `read_text`: a small recursive
// descent over the bytes that keeps every object member in text order and
// the offsets of every value, so that refusals can name line and column.
#include "util/record/args_extra.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "util/text.h"

namespace km::args {

namespace {

// Turns text into a tree of TextValue nodes, and turns byte offsets back into line and column
// numbers. TextDocument::parse copies the text, runs document() over the copy and keeps the root;
// to_json later flattens a node into plain Json. Inside the parser, value() picks a method by the
// first byte, and the array and object methods call back into it. They all advance one shared
// cursor, and the first refusal is passed up unchanged and ends the parse. The parser holds a
// view, so the text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Starts from the cursor as it stands and never rewinds it, so one Parser reads one document.
  Result<TextValue> document() {
    skip_ws();
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (i_ < s_.size()) return error_peek("trailing characters");
    return v;
  }

  std::string at(std::string_view detail, std::size_t offset) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < offset && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return fmt::format("{} at line {} column {}", detail, line, offset - line_start);
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Callers must rule out at_end() first; indexing a view at its end is undefined.
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // A refusal placed after the consumed bytes.
  std::unexpected<Error> error_here(std::string_view detail) const { return fail(at(detail, i_)); }
  // A refusal placed at the byte looked at but not consumed.
  std::unexpected<Error> error_peek(std::string_view detail) const {
    // Adding one makes the column count the offending byte itself; the cap keeps the offset within
    // the text.
    return fail(at(detail, std::min(i_ + 1, s_.size())));
  }

  Result<TextValue> value(std::size_t depth) {
    if (at_end()) return error_here("EOF while parsing a value");
    const char c = peek();
    if (c == '[' || c == '{') {
      // Checked before recursing, which bounds the stack: document() starts at 0, so 128 nested
      // brackets pass and the 129th is refused.
      if (depth + 1 > kTextDepthLimit) return error_peek("recursion limit exceeded");
      return c == '[' ? array(depth + 1) : object(depth + 1);
    }
    TextValue v;
    v.begin = i_;
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      v.scalar = std::move(*s);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      v.scalar = std::move(*n);
    } else if (literal("null")) {
      v.scalar = nullptr;
    } else if (literal("true")) {
      v.scalar = true;
    } else if (literal("false")) {
      v.scalar = false;
    } else {
      return error_peek("expected value");
    }
    // Only scalars get here; array() and object() set their own end.
    v.end = i_;
    return v;
  }

  // Leaves the cursor alone on a mismatch, so the next word is tried at the same place. What
  // follows the word is not checked here: "truex" reads as true, and the caller then refuses the
  // x.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Result<TextValue> array(std::size_t depth) {
    TextValue v;
    v.kind = TextValue::Kind::kArray;
    v.begin = i_;
    ++i_;  // '['
    skip_ws();
    // The empty array needs its own test, because the loop would hand the bracket to value(),
    // which refuses it.
    if (!at_end() && peek() == ']') {
      ++i_;
      v.end = i_;
      return v;
    }
    while (true) {
      skip_ws();
      auto e = value(depth);
      if (!e) return e;
      v.elements.push_back(std::move(*e));
      skip_ws();
      if (at_end()) return error_here("EOF while parsing a list");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        // Without this test "[1,]" would be refused as "expected value" instead.
        if (!at_end() && peek() == ']') return error_peek("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++i_;
        v.end = i_;
        return v;
      }
      return error_peek("expected `,` or `]`");
    }
  }

  Result<TextValue> object(std::size_t depth) {
    TextValue v;
    v.kind = TextValue::Kind::kObject;
    v.begin = i_;
    ++i_;  // '{'
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++i_;
      v.end = i_;
      return v;
    }
    while (true) {
      skip_ws();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != '"') return error_peek("key must be a string");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      // Keeps key_ends[m] paired with members[m], which the record reader relies on to place a
      // repeated field. In {"a":1} the entry is 4. If the member then fails, the whole node is
      // dropped, so an unpaired entry does not get out.
      v.key_ends.push_back(i_);
      skip_ws();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != ':') return error_peek("expected `:`");
      ++i_;
      skip_ws();
      // The depth is passed on as is, since value() adds one for each bracket it opens.
      auto member = value(depth);
      if (!member) return member;
      v.members.emplace_back(std::move(*key), std::move(*member));
      skip_ws();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!at_end() && peek() == '}') return error_peek("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++i_;
        v.end = i_;
        return v;
      }
      return error_peek("expected `,` or `}`");
    }
  }

  Result<std::uint32_t> hex4() {
    // The subtraction cannot wrap because the cursor never passes the end. Too few digits places
    // the refusal at the end of the text.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error_here("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_];
      ++i_;
      n <<= 4;
      if (h >= '0' && h <= '9') n |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') n |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') n |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return error_here("invalid escape");
    }
    return n;
  }

  static void append_utf8(std::string& out, std::uint32_t c) { text::append_utf8(out, static_cast<char32_t>(c)); }

  // Expects the cursor on the opening quote and leaves it after the closing one, returning the
  // text with its escapes decoded.
  Result<std::string> string() {
    ++i_;  // '"'
    std::string out;
    while (true) {
      if (at_end()) return error_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) {
        ++i_;
        return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        ++i_;
        if (at_end()) return error_here("EOF while parsing a string");
        const char e = peek();
        ++i_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return std::unexpected(hi.error());
            std::uint32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
            // A high surrogate must be followed at once by an escaped low one.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.substr(i_, 2) != "\\u") return error_here("unexpected end of hex escape");
              i_ += 2;
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return error_here("lone leading surrogate in hex escape");
              // For D83D DE00: 0x3D shifted by 10 is 0xF400, plus 0x200 and 0x10000, gives
              // U+1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: return error_here("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      // The error's position is the byte after the bad one.
      const std::size_t from = i_;
      // decode_scalar moves the cursor past the whole scalar on success and by one byte on
      // failure.
      if (!text::decode_scalar(s_, i_)) return error_here("invalid unicode code point");
      out.append(s_.substr(from, i_ - from));
    }
  }

  Result<Json> number() {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) return error_here("EOF while parsing a value");
    // A leading zero stands alone, so "01" stops after the 0 and the caller refuses the 1.
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return error_peek("invalid number");
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++i_;
      if (at_end() || peek() < '0' || peek() > '9') return at_end() ? error_here("EOF while parsing a value") : error_peek("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end() || peek() < '0' || peek() > '9') return at_end() ? error_here("EOF while parsing a value") : error_peek("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    // Non-negative tokens use the unsigned type, so 18446744073709551615 stays exact, while one
    // more falls through to double.
    if (integral) {
      if (negative) {
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
        if (ec == std::errc() && p == token.data() + token.size()) return Json(n);
      } else {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
        if (ec == std::errc() && p == token.data() + token.size()) return Json(n);
      }
      // Beyond the 64-bit integers: read as floating point.
    }
    double x = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), x);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only overflow is refused.
      const bool huge = std::strtod(std::string(token).c_str(), nullptr) != 0.0;
      if (huge) return error_here("number out of range");
      return Json(negative ? -0.0 : 0.0);
    }
    if (ec != std::errc() || p != token.data() + token.size()) return error_here("invalid number");
    return Json(x);
  }

  std::string_view s_;
  // Moves only forward and never beyond s_.size(), which the substr calls depend on.
  std::size_t i_ = 0;
};

}  // namespace

Json TextValue::to_json() const {
  switch (kind) {
    case Kind::kScalar: return scalar;
    case Kind::kArray: {
      Json out = Json::array();
      for (const auto& e : elements) out.push_back(e.to_json());
      return out;
    }
    case Kind::kObject: {
      Json out = Json::object();
      // Assignment overwrites, so {"a":1,"a":2} becomes {"a":2}; repeats must be detected on
      // members before converting.
      for (const auto& [k, v] : members) out[k] = v.to_json();
      return out;
    }
  }
  return nullptr;
}

Result<TextDocument> TextDocument::parse(std::string_view text) {
  TextDocument doc;
  // The document owns its copy, so offsets in the tree can still be placed after the caller's text
  // is gone.
  doc.text_ = std::string(text);
  Parser p(doc.text_);
  auto root = p.document();
  if (!root) return std::unexpected(root.error());
  doc.root_ = std::move(*root);
  return doc;
}

std::string TextDocument::at(std::string_view detail, std::size_t offset) const {
  return Parser(text_).at(detail, offset);
}

std::string TextDocument::at_value(std::string_view detail, const TextValue& value) const {
  // In [1,"x"] the string spans 3 to 6 and is placed at column 6; in [1,[2]] the inner array is
  // placed at column 3.
  return at(detail, value.kind == TextValue::Kind::kScalar ? value.end : value.begin);
}

// Carries no position; the record reader adds one from key_ends.
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

}  // namespace km::args
