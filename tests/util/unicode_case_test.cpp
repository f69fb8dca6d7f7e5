#include "util/unicode_case.h"

#include <gtest/gtest.h>

namespace km::text {
namespace {

TEST(UnicodeLower, FullMappingAndFinalSigma) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"ABC abc", "abc abc"},
      {"合同 NDA", "合同 nda"},
      {"\u0130", "i\u0307"},                          // one character becomes two
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},                       // final sigma at each word's end
      {"Σ", "σ"},                                     // a lone capital sigma is no word end
      {"ＡＢＣ", "ａｂｃ"},                           // full-width letters
      {"\xff" "A", "\xff" "a"},                        // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeLower, LongTextGrowsPastTheFirstGuess) {
  std::string in;
  for (int i = 0; i < 300; ++i) in += "\u0130";
  const std::string out = unicode_lower(in);
  EXPECT_EQ(out.size(), 300u * 3u);
}

TEST(LowerScalar, OneScalarWithoutContext) {
  EXPECT_EQ(lower_scalar(U'A'), U"a");
  EXPECT_EQ(lower_scalar(U'中'), U"中");
  EXPECT_EQ(lower_scalar(U'\u0130'), U"i\u0307");
  EXPECT_EQ(lower_scalar(U'\u03A3'), U"\u03C3");
  EXPECT_EQ(lower_scalar(U'\U0001F600'), U"\U0001F600");
}

}  // namespace
}  // namespace km::text
