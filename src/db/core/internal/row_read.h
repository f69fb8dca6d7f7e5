// Internal to the database module: the one-line form of "read this column
// into that field or return the error" used by the strict row readers of the
// document, page, review and party stores.
#pragma once

#include <utility>

// Assigns the value of `expr` (a Result) to `target`, or returns its error
// from the enclosing function.
#define KM_DB_READ(target, expr)                                               \
  do {                                                                         \
    auto km_db_read_value = (expr);                                            \
    if (!km_db_read_value) return std::unexpected(km_db_read_value.error());   \
    target = std::move(*km_db_read_value);                                     \
  } while (false)
