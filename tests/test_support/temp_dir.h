// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace km::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "km-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // Without a folder of its own the test must stop: falling back to the
    // system temporary folder would have the destructor delete all of it.
    if (made == nullptr) {
      std::fprintf(stderr, "TempDir: cannot create %s\n", tmpl.c_str());
      std::abort();
    }
    path_ = std::filesystem::path(made);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace km::test
