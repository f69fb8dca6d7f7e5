// The program's version is written once, in CMakeLists.txt; the copies in
// files that cannot include the generated header must carry the same text,
// or a release would report two versions.
#include "km_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "util/json.h"

namespace km {
namespace {

std::string read_source(const std::string& rel) {
  std::ifstream in(std::filesystem::path(KM_SOURCE_ROOT) / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first group of `pattern` in the file, or "" when it does not match.
std::string captured(const std::string& rel, const std::string& pattern) {
  const std::string text = read_source(rel);
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

TEST(Version, EveryCopyIsTheCMakeOne) {
  const std::string version(kVersion);
  EXPECT_EQ(captured("frontend/src/frame/StatusBar.tsx", R"re(FALLBACK_VERSION = "([^"]*)")re"), version);
  EXPECT_EQ(captured("resources/runtime/core/model_probe.py", R"re(USER_AGENT = "Kestrelmound-Desktop/([^"]*)")re"),
            version);

  auto package = parse_json(read_source("frontend/package.json"));
  ASSERT_TRUE(package) << package.error().text;
  EXPECT_EQ(package->value("version", ""), version);
  auto lock = parse_json(read_source("frontend/package-lock.json"));
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_EQ(lock->value("version", ""), version);
  EXPECT_EQ((*lock)["packages"][""].value("version", ""), version);
}

}  // namespace
}  // namespace km
