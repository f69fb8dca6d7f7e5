// Two additions to the argument reader for records the back end reads from
// its own sources rather than from a command: reading a record straight from
// stored JSON text (keys in text order, a repeated field refused, every
// refusal placed by line and column), and the lenient readers that drop a
// value that does not decode and use a fallback. Kept apart from args.h
// because commands never use them.
//
//   auto refs = read_text_or<std::vector<AnomalyRef>>(row.evidence_refs_json, {});
//   auto cites = read_member_or_none<std::vector<ChatCitation>>(line, "citations");
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/record/args.h"

namespace km::args {

// ---------------------------------------------------------------------------
// JSON text with positions.

// Stored text nests at most this deep; deeper text is refused.
inline constexpr std::size_t kTextDepthLimit = 128;

// One value of a parsed text: what it is, where it stands, and for objects
// every member in text order (a repeated key kept twice).
struct TextValue {
  enum class Kind { kScalar, kArray, kObject };
  Kind kind = Kind::kScalar;
  Json scalar;                 // the value when kind is kScalar
  std::size_t begin = 0;       // byte offset of its first character
  std::size_t end = 0;         // byte offset one past its last character
  std::vector<TextValue> elements;                    // arrays
  std::vector<std::pair<std::string, TextValue>> members;  // objects
  std::vector<std::size_t> key_ends;                  // objects: offset after each key

  // Returns the value as a free JSON value (of a repeated key the last wins).
  Json to_json() const;
};

// A parsed text and the means to place a refusal in it.
class TextDocument {
 public:
  // Returns the parsed text, or the parser's refusal with its position, e.g.
  // "EOF while parsing a value at line 1 column 0", "trailing characters at
  // line 1 column 4", "recursion limit exceeded at line 1 column 129".
  [[nodiscard]] static Result<TextDocument> parse(std::string_view text);

  const TextValue& root() const { return root_; }

  // Returns `detail` with " at line {line} column {column}" appended, the
  // column counting the bytes of that line before `offset`.
  std::string at(std::string_view detail, std::size_t offset) const;

  // Returns `detail` placed where a refusal of `value` itself stands: after a
  // scalar, before an array or object.
  std::string at_value(std::string_view detail, const TextValue& value) const;

 private:
  std::string text_;
  TextValue root_;
};

// Returns "duplicate field `{key}`".
std::string duplicate_field(std::string_view key);

template <typename T>
struct TextReader;

// A record whose traits set `kOverlongArrayIsTrailing` (the job result
// records) refuses an array longer than its fields with "trailing
// characters" at the first extra element: the array had to close there.
// Other records keep the invalid-length refusal.
template <typename R>
concept OverlongArrayIsTrailing = requires { requires RecordTraits<R>::kOverlongArrayIsTrailing; };

// Returns `T` read from stored JSON text: parsed whole (nothing but white
// space after the value), a record's keys visited in text order, a field met
// twice refused, every refusal carrying " at line {l} column {c}". Records
// nested inside a field are read by the value rules of args.h.
template <typename T>
[[nodiscard]] Result<T> read_text(std::string_view text) {
  auto doc = TextDocument::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return TextReader<T>::read(*doc, doc->root());
}

// Scalars, free values and everything else without a text-specific rule:
// the value rules of args.h, placed at the value.
template <typename T>
struct TextReader {
  static Result<T> read(const TextDocument& doc, const TextValue& v) {
    auto x = ValueReader<T>::read(v.to_json());
    if (!x) return fail(doc.at_value(x.error().text, v));
    return x;
  }
};

template <typename E>
struct TextReader<std::vector<E>> {
  static Result<std::vector<E>> read(const TextDocument& doc, const TextValue& v) {
    if (v.kind != TextValue::Kind::kArray) {
      return fail(doc.at_value(invalid_type(v.to_json(), "a sequence"), v));
    }
    std::vector<E> out;
    out.reserve(std::min(v.elements.size(), kListReserveCapBytes / sizeof(E)));
    for (const auto& element : v.elements) {
      auto x = TextReader<E>::read(doc, element);
      if (!x) return std::unexpected(x.error());
      out.push_back(std::move(*x));
    }
    return out;
  }
};

template <DescribedRecord R>
struct TextReader<R> {
  static Result<R> read(const TextDocument& doc, const TextValue& v) {
    const RecordSpec<R>& spec = RecordTraits<R>::spec();
    const auto& fields = spec.fields();
    const std::string whole = "struct " + spec.name();
    R record{};
    if (v.kind == TextValue::Kind::kObject) {
      std::vector<bool> seen(fields.size(), false);
      for (std::size_t m = 0; m < v.members.size(); ++m) {
        const auto& [key, value] = v.members[m];
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].key != key) continue;
          if (seen[i]) return fail(doc.at(duplicate_field(key), v.key_ends[m]));
          if (auto r = fields[i].read(value.to_json(), record); !r) {
            return fail(doc.at_value(r.error().text, value));
          }
          seen[i] = true;
          break;
        }
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) continue;
        if (!fields[i].when_absent) return fail(doc.at(missing_field(fields[i].key), v.end));
        fields[i].when_absent(record);
      }
      return record;
    }
    if (v.kind == TextValue::Kind::kArray) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < v.elements.size()) {
          if (auto r = fields[i].read(v.elements[i].to_json(), record); !r) {
            return fail(doc.at_value(r.error().text, v.elements[i]));
          }
          continue;
        }
        if (fields[i].has_default) {
          fields[i].when_absent(record);
          continue;
        }
        return fail(doc.at(
            invalid_length(i, whole + " with " + std::to_string(fields.size()) + " elements"),
            v.end));
      }
      if (v.elements.size() > fields.size()) {
        if constexpr (OverlongArrayIsTrailing<R>) {
          return fail(doc.at("trailing characters", v.elements[fields.size()].begin + 1));
        }
        return fail(doc.at(invalid_length(v.elements.size(), "fewer elements in array"), v.end));
      }
      return record;
    }
    return fail(doc.at_value(invalid_type(v.to_json(), whole), v));
  }
};

// ---------------------------------------------------------------------------
// Lenient readers: a value that does not decode is dropped, never reported.

// Returns `T` read from stored text, or `fallback` when it does not decode.
template <typename T>
T read_text_or(std::string_view text, T fallback) {
  auto x = read_text<T>(text);
  return x ? std::move(*x) : std::move(fallback);
}

// Returns member `key` of `object` read as `T`; none when the key is absent
// or its value does not decode (null included, unless `T` accepts it).
template <typename T>
std::optional<T> read_member_or_none(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  auto x = ValueReader<T>::read(*value);
  if (!x) return std::nullopt;
  return std::optional<T>(std::move(*x));
}

}  // namespace km::args
