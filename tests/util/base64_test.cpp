// The one Base64 encoder and decoder: the standard alphabet with its padding
// (the RFC 4648 vectors), every byte value, appending after a prefix, and the
// strict decoding of both alphabets with and without padding.
#include <gtest/gtest.h>

#include <optional>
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

// What each decoder takes and refuses; none means refused.
TEST(Base64, StrictDecodingByAlphabetAndPadding) {
  using A = Base64Alphabet;
  using P = Base64Padding;
  struct Case {
    const char* text;
    A alphabet;
    P padding;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", A::standard, P::required, ""},
      {"Zm9vYmFy", A::standard, P::required, "foobar"},
      {"Zm9vYg==", A::standard, P::required, "foob"},
      {"Zm9vYmE=", A::standard, P::required, "fooba"},
      {"Zm9vYg", A::standard, P::required, std::nullopt},      // padding missing
      {"Zm9vYg=", A::standard, P::required, std::nullopt},     // one "=" short
      {"Zm9v====", A::standard, P::required, std::nullopt},    // more "=" than a group has
      {"Zm=vYg==", A::standard, P::required, std::nullopt},    // "=" inside
      {"Zm9vYh==", A::standard, P::required, std::nullopt},    // unused bits set: not canonical
      {"Zm9v Yg==", A::standard, P::required, std::nullopt},   // white space
      {"+/+/", A::standard, P::required, std::string("\xfb\xff\xbf", 3)},
      {"-_-_", A::standard, P::required, std::nullopt},        // the other alphabet
      {"-_-_", A::url_safe, P::forbidden, std::string("\xfb\xff\xbf", 3)},
      {"+/+/", A::url_safe, P::forbidden, std::nullopt},
      {"Zm9vYg", A::url_safe, P::forbidden, "foob"},
      {"Zm9vYmE", A::url_safe, P::forbidden, "fooba"},
      {"Zm9vYg==", A::url_safe, P::forbidden, std::nullopt},   // padding refused
      {"Zm9vYg==", A::url_safe, P::required, "foob"},
      {"Zm9vY", A::url_safe, P::forbidden, std::nullopt},      // a length no encoding has
      {"Zm9vYh", A::url_safe, P::forbidden, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), c.bytes) << c.text;
}

TEST(Base64, DecodingUndoesEncodingAtEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    const std::string bytes = all.substr(all.size() - n);
    const std::string padded = base64_encode(bytes);
    EXPECT_EQ(base64_decode(padded, Base64Alphabet::standard, Base64Padding::required), bytes) << n;
    std::string url = padded;
    while (url.ends_with('=')) url.pop_back();
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(base64_decode(url, Base64Alphabet::url_safe, Base64Padding::forbidden), bytes) << n;
  }
}

}  // namespace
}  // namespace km::crypto
