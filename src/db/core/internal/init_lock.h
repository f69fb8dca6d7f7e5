// Internal to the database module: the per-file lock that keeps two first
// initialisations of one database file in this process from overlapping, and
// the recording of a file in the registry of initialised files.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace km::db::internal {

// Returns the mutex that init_db holds for `db_path` while it runs; the same
// mutex for every spelling of one file. Never fails.
std::shared_ptr<std::mutex> init_lock_for(const std::filesystem::path& db_path);

// Adds the canonical form of `db_path` to the registry; does nothing when it
// cannot be canonicalised.
void record_initialized(const std::filesystem::path& db_path);

}  // namespace km::db::internal
