// The one error type of the back end: a single user-facing text.
// Every fallible operation returns `km::Result<T>`; exceptions never cross a
// module boundary, so a library that throws is wrapped where it is called.
//
//   km::Result<int> parse(std::string_view s) {
//     if (s.empty()) return km::fail("值不能为空");
//     ...
//   }
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace km {

// The failure side of every result: one plain text the user may be shown.
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Returns the failure `text` for a `Result` of any value type.
[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

// Returns the failure made from a "{}" pattern.
template <typename... Args>
[[nodiscard]] std::unexpected<Error> failf(fmt::format_string<Args...> pattern, Args&&... args) {
  return std::unexpected<Error>(Error{fmt::format(pattern, std::forward<Args>(args)...)});
}

}  // namespace km
