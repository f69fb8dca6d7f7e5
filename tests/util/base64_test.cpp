// The one Base64 encoder: the standard alphabet with its padding (the
// RFC 4648 vectors), every byte value, and appending after a prefix.
#include <gtest/gtest.h>

#include <string>

#include "util/crypto.h"

namespace km::crypto {
namespace {

TEST(Base64, StandardVectorsAndPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  // the two characters beyond the letters and digits
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64_encode(bytes), encoded) << encoded;
}

TEST(Base64, EveryByteValueAndAppending) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string encoded = base64_encode(all);
  ASSERT_EQ(encoded.size(), 344u);  // 85 whole groups, then the last byte alone, padded twice
  EXPECT_EQ(encoded.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(encoded.substr(336), "/P3+/w==");
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 342u);

  std::string url = "data:image/png;base64,";
  base64_append(url, all);
  EXPECT_EQ(url, "data:image/png;base64," + encoded);
}

// Texts that outgrow the string's inline buffer or its doubled capacity are
// where a growing string may be handed more room than asked for: every
// length up to a few buffers, alone and after a prefix of every length.
TEST(Base64, EveryLengthKeepsItsSize) {
  const std::string reference = base64_encode(std::string(96, 'k'));
  for (std::size_t n = 0; n <= 72; ++n) {
    const std::string bytes(n, 'k');
    const std::string encoded = base64_encode(bytes);
    EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4) << n;
    if (n % 3 == 0) EXPECT_EQ(encoded, reference.substr(0, n / 3 * 4)) << n;
    for (std::size_t prefix = 0; prefix <= 40; prefix += 5) {
      std::string out(prefix, '#');
      base64_append(out, bytes);
      EXPECT_EQ(out, std::string(prefix, '#') + encoded) << n << " after " << prefix;
    }
  }
  EXPECT_EQ(base64_encode(std::string_view("sk-a/b+c\"d")), "c2stYS9iK2MiZA==");
}

}  // namespace
}  // namespace km::crypto
