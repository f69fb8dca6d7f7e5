// What the case folder benchmarks share: a scratch vault with an initialised
// case database, the generated tree of 10,000 files of 1 KiB in 400 folders,
// and the wall time of a plain system tool run beside the code it measures.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/core/connection.h"
#include "platform/process.h"

namespace km::bench {

inline constexpr int kFolders = 400;
inline constexpr int kFilesPerFolder = 25;
inline constexpr std::uint64_t kFiles = kFolders * kFilesPerFolder;

// A temporary folder holding a vault with the shipped schema and its case
// database; removed with everything in it when dropped.
struct BenchVault {
  std::filesystem::path dir;
  std::filesystem::path vault;
  std::filesystem::path db_path;

  BenchVault() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "km-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    vault = dir / "vault";
    db_path = vault / "out/vault/kestrelmound.db";
    fs::create_directories(vault / "core");
    fs::copy_file(fs::path(KM_SOURCE_ROOT) / "resources/runtime/core/schema.sql",
                  vault / "core/schema.sql");
    if (!km::db::init_db(db_path, vault)) std::abort();
  }
  ~BenchVault() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchVault(const BenchVault&) = delete;
  BenchVault& operator=(const BenchVault&) = delete;
};

// Writes the generated tree under `root`: folders "卷0"… each with files
// "证据0.pdf"… of 1 KiB.
inline void write_evidence_tree(const std::filesystem::path& root) {
  const std::string kib(1024, 'x');
  for (int d = 0; d < kFolders; ++d) {
    const std::filesystem::path folder = root / ("卷" + std::to_string(d));
    std::filesystem::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / ("证据" + std::to_string(f) + ".pdf")) << kib;
  }
}

// Returns the seconds `program` with `args` took, its output discarded;
// aborts when it fails, since the comparison would mean nothing.
inline double seconds_of(const std::string& program, std::vector<std::string> args) {
  km::platform::Command cmd{.program = program, .args = std::move(args)};
  cmd.stdout_mode = km::platform::Stdio::kNull;
  const auto t0 = std::chrono::steady_clock::now();
  auto out = km::platform::run(cmd, {});
  if (!out || !out->status.success()) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace km::bench
