// Whole files for test fixtures: write one (making its folders), read one
// back as bytes, and where the shipped schema file is. One pair for every test so a fixture's file is written the
// same way wherever it is made.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace km::test {

// Writes `content` to `p`, creating its parent folders; replaces a file there.
inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Returns the bytes of `p`; "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the regular files below `dir` (links not followed), relative path
// -> content: what an operation left in a folder, compared whole.
inline std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink()) out[fs::relative(it->path(), dir).string()] = read_file(it->path());
  }
  return out;
}

// Returns the schema file the program ships, which every test database is
// made from.
inline std::filesystem::path source_schema_file() {
  return std::filesystem::path(KM_SOURCE_ROOT) / "resources" / "runtime" / "core" / "schema.sql";
}

}  // namespace km::test
