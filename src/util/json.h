// JSON conventions shared by every module.
// Records are `OrderedJson`: keys stay in the order the record declares them.
// Free JSON values (stored blobs, pass-through documents) are `Json`, whose
// keys are kept in ascending byte order. Both are written compactly, with
// non-ASCII text unescaped, NaN and infinities as null, and invalid UTF-8
// replaced rather than thrown on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace km {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Returns the compact text of a record or a free value; the text itself for
// a value that carries written text.
std::string dump_compact(const OrderedJson& value);
std::string dump_compact(const Json& value);

// ---------------------------------------------------------------------------
// Written JSON text. A large answer (thousands of search hits) is written as
// its compact text while the database rows are read, never built as a tree
// first. The text then travels where a value is expected, as an OrderedJson
// holding it (`written_json`); `dump_compact` returns that text unchanged and
// the page hosts send it as it is. Only a whole answer is carried this way: a
// written value nested inside another value is not expanded by the library's
// writer.

// The bytes of compact JSON text being written.
using JsonBytes = std::vector<std::uint8_t>;

// Appends bytes as they are.
void append_raw(JsonBytes& out, std::string_view bytes);
// Appends `s` as a JSON string, exactly as dump_compact writes it (control
// characters escaped, other text unescaped, invalid UTF-8 replaced).
void append_json_string(JsonBytes& out, std::string_view s);
// Appends numbers as dump_compact writes them; a double that is not finite
// is null.
void append_json_number(JsonBytes& out, std::int64_t n);
void append_json_number(JsonBytes& out, std::uint64_t n);
void append_json_number(JsonBytes& out, double x);
// Appends the compact text of a value.
void append_json_value(JsonBytes& out, const OrderedJson& value);

// Returns a value carrying `text`, which must be one complete JSON value.
OrderedJson written_json(JsonBytes text);
// Returns the text a value carries, or null when it is an ordinary value.
const JsonBytes* written_text(const OrderedJson& value);
// Returns the carried text parsed as a value (tests and tools), or the value
// itself when it carries none.
OrderedJson expand_written(const OrderedJson& value);

// Returns the pretty text (two spaces per level) of a value.
std::string dump_pretty(const Json& value);

// The deepest nesting of arrays and objects any parsed text may hold ("[]"
// is depth 1). Copying, comparing, writing and destroying a value recurse
// once per level, so a deeper value sent by a page or written by a side
// process would overflow the stack of whichever thread touched it.
inline constexpr std::size_t kMaxJsonDepth = 256;
// Returns the refusal of a text nested too deep: "JSON 嵌套超过 256 层".
std::string json_too_deep_text(std::size_t limit = kMaxJsonDepth);

// Returns whether `text` opens more than `limit` arrays or objects inside
// one another (brackets inside strings do not count). Scans without
// recursing and without building anything; malformed text is scanned too.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Returns the parsed value, or the parser's message when `text` is not one
// JSON value; a text nested deeper than `max_depth` fails with
// json_too_deep_text() before anything is built.
[[nodiscard]] Result<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
[[nodiscard]] Result<OrderedJson> parse_ordered_json(std::string_view text);

// Returns the outer `levels` of a text of any depth: every array or object
// nested below them is left out (a member holding one is dropped, an element
// holding one too), so a message too deep to hold can still be read for its
// top-level fields and answered. Fails like parse_json on malformed text.
[[nodiscard]] Result<Json> parse_json_outline(std::string_view text, std::size_t levels);

// A key that one object of a text repeats, and the keys of the members on
// the way to that object from the outermost one (empty for the outermost
// object itself); array elements add nothing to the path.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;
};

// Returns the first key that an object of `text` repeats, in text order, or
// none. A parsed value keeps one of the two silently, so a reader that must
// refuse a repetition asks here, after the text parsed (of malformed text
// only what stands before the fault is looked at). Scans without recursing.
std::optional<RepeatedKey> first_repeated_key(std::string_view text);

// Converts between the two forms (a record's keys become sorted when it is
// turned into a free value).
Json to_free(const OrderedJson& value);
OrderedJson to_ordered(const Json& value);

// Field access that never throws: the member of an object, or null when the
// value is not an object or lacks the key.
const Json* member(const Json& object, std::string_view key);
std::optional<std::string> string_member(const Json& object, std::string_view key);
std::optional<bool> bool_member(const Json& object, std::string_view key);

}  // namespace km
