// JSON helpers: compact and pretty writers that never throw, and a parser
// that returns its failure as a value.
#include "util/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include <nlohmann/detail/conversions/to_chars.hpp>


namespace km {

namespace {
constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;

// Marks a binary value as written JSON text; no value we build or parse is
// binary otherwise, so the mark only tells this apart from an accident.
constexpr std::uint8_t kWrittenSubtype = 0x4A;

constexpr std::string_view kHex = "0123456789abcdef";
}  // namespace

void append_raw(JsonBytes& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  out.insert(out.end(), p, p + bytes.size());
}

namespace {

// Returns the length of the well-formed UTF-8 sequence starting at s[i] (a
// byte of 0x80 or more), or 0 when it is not one: the rules of the library's
// own decoder (no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const auto cont = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned b1 = at(1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // a surrogate
    return cont(b1) && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned b1 = at(1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return cont(b1) && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void append_json_string(JsonBytes& out, std::string_view s) {
  // One pass: runs of bytes that need nothing are copied whole, control
  // characters and the two JSON specials escaped, and every multi-byte
  // character checked; the first malformed one hands the whole text to the
  // library's replacement rules instead.
  const std::size_t mark = out.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Most Chinese text: a three-byte character led by E1–EC or EE–EF,
      // which is never overlong nor a surrogate.
      if (((c >= 0xE1 && c <= 0xEC) || c >= 0xEE) && c <= 0xEF && i + 2 < s.size() &&
          (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
        i += 3;
        continue;
      }
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        out.resize(mark);
        append_raw(out, Json(std::string(s)).dump(-1, ' ', false, kReplace));
        return;
      }
      i += n;
      continue;
    }
    // Eight bytes at a time while they are printable ASCII other than the
    // two specials (each test is exact for bytes below 0x80).
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      const auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
      if ((w & kHigh) == 0 && ((w - kOnes * 0x20) & ~w & kHigh) == 0 && !has_zero(w ^ (kOnes * '"')) &&
          !has_zero(w ^ (kOnes * '\\'))) {
        i += 8;
        continue;
      }
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    append_raw(out, s.substr(run, i - run));
    run = ++i;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        append_raw(out, "u00");
        out.push_back(static_cast<std::uint8_t>(kHex[c >> 4]));
        out.push_back(static_cast<std::uint8_t>(kHex[c & 0xF]));
    }
  }
  append_raw(out, s.substr(run));
  out.push_back('"');
}

void append_json_number(JsonBytes& out, std::int64_t n) {
  std::array<char, 24> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  append_raw(out, std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
}

void append_json_number(JsonBytes& out, std::uint64_t n) {
  std::array<char, 24> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  append_raw(out, std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
}

void append_json_number(JsonBytes& out, double x) {
  if (!std::isfinite(x)) return append_raw(out, "null");
  // A whole number below 10^15 (a page coordinate, a count) is written by
  // the library as its digits and ".0"; every such value is exact, so its
  // digits are its shortest form. Zero keeps the library's path (its sign).
  if (x != 0.0 && std::fabs(x) < 1e15 && x == std::trunc(x)) {
    append_json_number(out, static_cast<std::int64_t>(x));
    return append_raw(out, ".0");
  }
  // The library's shortest round-trip form, so a written number reads the
  // same as one dump_compact wrote.
  std::array<char, 64> buf{};
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), x);
  append_raw(out, std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
}

void append_json_value(JsonBytes& out, const OrderedJson& value) {
  if (const JsonBytes* t = written_text(value)) {
    out.insert(out.end(), t->begin(), t->end());
    return;
  }
  append_raw(out, value.dump(-1, ' ', false, kReplace));
}

OrderedJson written_json(JsonBytes text) {
  return OrderedJson::binary(std::move(text), kWrittenSubtype);
}

const JsonBytes* written_text(const OrderedJson& value) {
  if (!value.is_binary()) return nullptr;
  const auto& b = value.get_binary();
  if (!b.has_subtype() || b.subtype() != kWrittenSubtype) return nullptr;
  return &static_cast<const JsonBytes&>(b);
}

OrderedJson expand_written(const OrderedJson& value) {
  const JsonBytes* t = written_text(value);
  if (!t) return value;
  return OrderedJson::parse(t->begin(), t->end(), nullptr, false);
}

std::string dump_compact(const OrderedJson& value) {
  if (const JsonBytes* t = written_text(value)) return std::string(t->begin(), t->end());
  return value.dump(-1, ' ', false, kReplace);
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }

namespace {
// The JSON grammar has no byte-order mark; the library would skip one, but
// our files and peers are plain JSON, so one means the text is not.
bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }
}  // namespace

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string json_too_deep_text(std::size_t limit) { return "JSON 嵌套超过 " + std::to_string(limit) + " 层"; }

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
  if (starts_with_bom(text)) return fail("expected value at line 1 column 1");
  if (json_nesting_exceeds(text, max_depth)) return fail(json_too_deep_text(max_depth));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<OrderedJson> parse_ordered_json(std::string_view text) {
  if (starts_with_bom(text)) return fail("expected value at line 1 column 1");
  if (json_nesting_exceeds(text)) return fail(json_too_deep_text());
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Json> parse_json_outline(std::string_view text, std::size_t levels) {
  if (starts_with_bom(text)) return fail("expected value at line 1 column 1");
  // The callback parser keeps its nesting in flat stacks; a container it is
  // told to drop is skipped with everything inside, so nothing deep is built.
  const Json::parser_callback_t keep = [levels](int depth, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      return static_cast<std::size_t>(depth) < levels;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), keep);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

namespace {

// Keeps, for every object open at the moment, the keys seen so far and the
// key that leads into it; stops at the first repeated key.
class RepeatedKeyFinder final : public nlohmann::json_sax<Json> {
 public:
  std::optional<RepeatedKey> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    open_.push_back(Frame{true, std::move(pending_), {}});
    pending_.reset();
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = open_.back();
    if (!f.keys.insert(k).second) {
      RepeatedKey r;
      for (const Frame& o : open_) {
        if (o.via) r.path.push_back(*o.via);
      }
      r.key = k;
      found = std::move(r);
      return false;  // ends the scan
    }
    pending_ = k;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(Frame{false, std::move(pending_), {}});
    pending_.reset();
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::optional<std::string> via;  // the member key that holds this container
    std::set<std::string, std::less<>> keys;
  };
  // A scalar member's key is done with once its value is read.
  bool value() {
    pending_.reset();
    return true;
  }
  std::vector<Frame> open_;
  std::optional<std::string> pending_;
};

}  // namespace

std::optional<RepeatedKey> first_repeated_key(std::string_view text) {
  RepeatedKeyFinder finder;
  try {
    (void)Json::sax_parse(text.begin(), text.end(), &finder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(finder.found);
}

Json to_free(const OrderedJson& value) {
  return Json::parse(value.dump(-1, ' ', false, kReplace), nullptr, false);
}

OrderedJson to_ordered(const Json& value) {
  return OrderedJson::parse(value.dump(-1, ' ', false, kReplace), nullptr, false);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace km
