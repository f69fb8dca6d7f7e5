// The two existence tests the import makes of a path, written once: whether
// its metadata reads with links followed (a file the engine can open), and
// whether anything at all stands at it (a dangling link counts).
#pragma once

#include <filesystem>
#include <system_error>

namespace km::sidecar {

// Returns whether the metadata of `path` reads, links followed.
inline bool metadata_reads(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

// Returns whether an entry of any kind stands at `path`, links not followed.
inline bool has_entry(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace km::sidecar
