// The small adapters that turn a store result into a command answer: a
// record, a list of records, a plain value or null, or the store's error
// text unchanged. Shared by the command bodies so every area answers its
// records one way.
#pragma once

#include <vector>

#include "db/core/records_bodies.h"
#include "lib/router/command_host.h"
#include "util/error.h"

namespace km::lib::commands {

// Returns the record's JSON, or the result's error text unchanged.
template <typename T>
CommandAnswer record_answer(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return db::record_body(*r);
}

// Returns the records as a JSON array ([] when empty), or the error text unchanged.
template <typename T>
CommandAnswer list_answer(const Result<std::vector<T>>& r) {
  if (!r) return std::unexpected(r.error());
  return db::list_body(*r);
}

// The same list carried as its written text (see util/json.h), for the
// long lists whose answers are only sent on, never read back in C++.
template <typename T>
CommandAnswer written_list_answer(const Result<std::vector<T>>& r) {
  if (!r) return std::unexpected(r.error());
  return written_json(db::list_text(*r));
}

// Returns the plain value (a text, a flag, a count) as JSON, or the error
// text unchanged.
template <typename T>
CommandAnswer value_answer(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return OrderedJson(*r);
}

// Returns null, or the error text unchanged.
inline CommandAnswer null_answer(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return OrderedJson(nullptr);
}

}  // namespace km::lib::commands
