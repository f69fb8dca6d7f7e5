// Version texts of releases and of this program, and their order: what
// decides whether a release is newer and whether it is mandatory.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace km::updates {

struct AppVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // lower case; empty: none
  bool operator==(const AppVersion&) const = default;
};

// Reads a version text leniently: surrounding white space and leading "v"
// or "V" dropped, the tag after the first "-", build information after "+"
// ignored, missing or unreadable numbers counted as 0. Never fails.
[[nodiscard]] AppVersion parse_app_version(std::string_view text);

// Orders two version texts: numbers first, then a release above any
// pre-release of it, then tags byte by byte.
[[nodiscard]] std::strong_ordering compare_app_versions(std::string_view a, std::string_view b);

}  // namespace km::updates
