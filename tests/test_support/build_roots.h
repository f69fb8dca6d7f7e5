// Where the tests and benchmarks find the source tree and the build folder:
// KM_SOURCE_ROOT and KM_BINARY_ROOT, read at run time rather than compiled
// in, so the same objects serve every checkout (a compiler cache shared by a
// fresh clone and a developer's tree hits on them). Every test and benchmark
// file sees this header through the build's -include.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <filesystem>

namespace km::test::internal {

struct BuildRoots {
  std::string source;
  std::string binary;
};

// The build folder is the first parent of the running program that holds a
// CMakeCache.txt; the source tree is the one that cache names. The variables
// KM_SOURCE_ROOT and KM_BINARY_ROOT, when set, win.
inline const BuildRoots& build_roots() {
  static const BuildRoots roots = [] {
    BuildRoots r;
    if (const char* s = std::getenv("KM_SOURCE_ROOT")) r.source = s;
    if (const char* b = std::getenv("KM_BINARY_ROOT")) r.binary = b;
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !dir.empty() && r.binary.empty(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) r.binary = dir.string();
      if (dir == dir.root_path()) break;
    }
    if (r.source.empty() && !r.binary.empty()) {
      std::ifstream cache(std::filesystem::path(r.binary) / "CMakeCache.txt");
      const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      for (std::string line; std::getline(cache, line);) {
        if (line.rfind(key, 0) == 0) {
          r.source = line.substr(key.size());
          break;
        }
      }
    }
    return r;
  }();
  return roots;
}

}  // namespace km::test::internal

#define KM_SOURCE_ROOT (::km::test::internal::build_roots().source.c_str())
#define KM_BINARY_ROOT (::km::test::internal::build_roots().binary.c_str())
