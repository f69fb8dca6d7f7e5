// Internal to the database module: the one-line form of "read this column
// into that field or return the error" used by the strict row readers of the
// document, page, review and party stores, and the reading of nullable
// columns into fields the records give as text or integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

// Assigns the value of `expr` (a Result) to `target`, or returns its error
// from the enclosing function.
#define KM_DB_READ(target, expr)                                               \
  do {                                                                         \
    auto km_db_read_value = (expr);                                            \
    if (!km_db_read_value) return std::unexpected(km_db_read_value.error());   \
    target = std::move(*km_db_read_value);                                     \
  } while (false)

namespace km::db::internal {

// Returns the text of a column the schema lets be NULL, read into a field the
// record gives as text: NULL reads as `fallback` (an older database, a model
// job or a deleted block writes one), so one such row never hides the rest;
// a value of another type still fails the row.
inline km::Result<std::string> nullable_text(km::Result<std::optional<std::string>> read, std::string_view fallback = {}) {
  if (!read) return std::unexpected(read.error());
  return read->has_value() ? std::move(**read) : std::string(fallback);
}

// The same for a nullable integer column read into an integer field.
inline km::Result<std::int64_t> nullable_int64(km::Result<std::optional<std::int64_t>> read, std::int64_t fallback) {
  if (!read) return std::unexpected(read.error());
  return read->value_or(fallback);
}

}  // namespace km::db::internal
