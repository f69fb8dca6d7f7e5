// Version order: which release counts as newer, and which as mandatory.
#include "updates/app_version.h"

#include <gtest/gtest.h>

namespace {

using namespace km::updates;

// Compares version pairs through compare_app_versions and looks at two parsed results directly.
// Three numbers decide first, then the tag: a version with a tag sorts below the same one without,
// and two tags compare as text, so "beta.10" is below "beta.9" because "1" sorts before "9".
// Missing or unreadable numbers count as 0.
TEST(AppVersion, Order) {
  const auto less = std::strong_ordering::less;
  const auto equal = std::strong_ordering::equal;
  const auto greater = std::strong_ordering::greater;
  const std::tuple<const char*, const char*, std::strong_ordering> rows[] = {
      {"0.7.0", "0.6.6", greater},
      {"v0.6.6", "0.6.6", equal},
      {"V0.6.6", "0.6.6", equal},
      {"vv0.6.6", "0.6.6", equal},
      {" 0.6.6\u3000", "0.6.6", equal},
      {"0.6.6-beta", "0.6.6", less},
      {"0.6.6", "0.6.6-beta", greater},
      {"0.6.6-RC1", "0.6.6-rc1", equal},
      {"0.6.6+build7", "0.6.6", equal},
      {"0.6", "0.6.0", equal},
      {"0.6.6.9", "0.6.6", equal},
      {"0.10.0", "0.9.0", greater},
      {"0.6.x", "0.6.0", equal},
      {"1.0.0-", "1.0.0", equal},
      {"1.0.0-beta.10", "1.0.0-beta.9", less},
      {"1.0.0-beta", "1.0.0-beta.1", less},
      // Split at the first "-" before build information is cut: tag "7".
      {"0.6.6+build-7", "0.6.6", less},
      {"v 1.2.3", "0.2.3", equal},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", greater},
      {"18446744073709551616.1.0", "0.1.0", equal},  // overflow counts as 0
      {"", "0.0.0", equal},
  };
  for (const auto& [a, b, order] : rows) {
    EXPECT_TRUE(compare_app_versions(a, b) == order) << a << " vs " << b;
  }
  EXPECT_EQ(parse_app_version("0.6.6+build-7"), (AppVersion{0, 6, 6, "7"}));
  // The missing third number becomes 0; the tag is trimmed at its end and put in lower case, but
  // its inner space stays.
  EXPECT_EQ(parse_app_version("2.1-RC 1 "), (AppVersion{2, 1, 0, "rc 1"}));
}

}  // namespace
