// Test helpers: decode one record argument of a command from JSON text the
// way the router hands it over, and answer either the record or the exact
// refusal text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/record/args.h"
#include "util/json.h"

namespace km::test {

inline Json json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// Returns the record under `key` of the argument object `args`, or the
// invocation's refusal text.
template <typename R>
Result<R> decode(std::string_view command, std::string_view key, std::string_view args) {
  const Json body = json(args);
  return args::read_arg<R>(command, args::Body::json(body), key);
}

// Returns "" when `args` decodes, else the refusal text.
template <typename R>
std::string refusal(std::string_view command, std::string_view key, std::string_view args) {
  auto r = decode<R>(command, key, args);
  return r ? std::string() : r.error().text;
}

// Returns the record, failing the test when it does not decode.
template <typename R>
R decoded(std::string_view command, std::string_view key, std::string_view args) {
  auto r = decode<R>(command, key, args);
  EXPECT_TRUE(r.has_value()) << args << " -> " << (r ? "" : r.error().text);
  return r ? *r : R{};
}

// One line of a decoding table: an argument object as JSON text and the
// exact refusal text, "" when it decodes.
struct DecodeCase {
  const char* args;
  const char* refused;
};

// One line of a refusal table: a command, its argument object as JSON text,
// and the exact text its `req` record is refused with.
struct RefusalCase {
  const char* command;
  const char* args;
  const char* refused;
};

// Checks every line of the table against the refusal of the `req` record R.
template <typename R>
void expect_refusals(std::initializer_list<RefusalCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(refusal<R>(c.command, "req", c.args), c.refused) << c.args;
  }
}

}  // namespace km::test
