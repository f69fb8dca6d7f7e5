// JSON conventions shared by every module.
// Records are `OrderedJson`: keys stay in the order the record declares them.
// Free JSON values (stored blobs, pass-through documents) are `Json`, whose
// keys are kept in ascending byte order. Both are written compactly, with
// non-ASCII text unescaped, NaN and infinities as null, and invalid UTF-8
// replaced rather than thrown on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace km {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Returns the compact text of a record or a free value.
std::string dump_compact(const OrderedJson& value);
std::string dump_compact(const Json& value);

// Returns the pretty text (two spaces per level) of a value.
std::string dump_pretty(const Json& value);

// Returns the parsed value, or the parser's message when `text` is not one
// JSON value.
[[nodiscard]] Result<Json> parse_json(std::string_view text);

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
