// Window titles by interface language.
#include "lib/router/main_window.h"

#include <gtest/gtest.h>

namespace km::lib {
namespace {

// Checks that the title follows the language code after trimming and lowercasing, that "ja" and
// "jp" both mean Japanese, and that the unknown or empty codes tried here get the Chinese title.
TEST(WindowTitle, ByLanguageCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "kESTRELmOUND"},
      {" EN ", "kESTRELmOUND"},
      {"ja", "kESTRELmOUND / ケストレルマウンド"},
      {"JP", "kESTRELmOUND / ケストレルマウンド"},
      {"zh", "kESTRELmOUND / 隼丘"},
      {"", "kESTRELmOUND / 隼丘"},
      {"fr", "kESTRELmOUND / 隼丘"},
      {"english", "kESTRELmOUND / 隼丘"},
  };
  for (const auto& [code, title] : cases) EXPECT_EQ(window_title_for_language(code), title) << code;
}

}  // namespace
}  // namespace km::lib
