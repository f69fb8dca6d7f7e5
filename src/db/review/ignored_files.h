// Files a case ignores for good (the import scan skips them until the lawyer
// restores them), keyed by a content hash or a quick fingerprint, and the
// four lookups the import scan uses to recognise files already ignored or
// imported. Its own file because both the review commands and the scan use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// Larger files are never read to be hashed; they get the quick fingerprint.
inline constexpr std::uintmax_t kMaxHashedFileBytes = 64ull * 1024 * 1024;
// The name stored for an item that brings neither a name nor a usable path.
inline constexpr std::string_view kIgnoredFileDefaultName = "ignored_file";

// One file to ignore, as the front end sends it: one element of `items` of
// `ignore_case_files`, read by its field table below.
struct IgnoreFileInput {
  std::string file_hash;  // absent: ""; blank: made from file_path
  std::string file_name;  // required; blank: the path's last component
  std::string file_path;  // absent: ""
};

// What the imported files of a case weigh: every size above 0, and whether a
// file without a usable size was seen.
struct RawFileSizeSet {
  std::unordered_set<std::int64_t> sizes;
  bool has_unsized_file = false;
};

// --- Hashing -----------------------------------------------------------------

// Returns the identity of the file at `path`: the lower-case content SHA-256,
// or the quick fingerprint when its metadata cannot be read, it is not a
// regular file (a pipe or device could be read forever), it is larger than
// 64 MiB, it is an online-only placeholder, or it cannot be read. Never fails.
std::string ignore_hash_for_path(const std::filesystem::path& path);

// What makes an item's identity from its path; tests pass a slow one.
using IgnoreFileHasher = std::function<std::string(const std::filesystem::path&)>;

// --- The ignore list -----------------------------------------------------------

// Returns the ignored file on a row of the list query (case_id, file_hash,
// file_name, file_path, created_at, by position), or the column's error.
[[nodiscard]] Result<IgnoredFile> read_ignored_file_row(const Statement& row);

// Stores every item (an item with neither hash nor path is skipped), all or
// none, and returns the case's whole list. Files are hashed before the write
// lock is taken. Fails with the open text, "记录永久忽略文件失败: {e}" or the
// database's message.
[[nodiscard]] Result<std::vector<IgnoredFile>> ignore_case_files(const std::filesystem::path& db_path,
                                                                 std::string_view case_id,
                                                                 const std::vector<IgnoreFileInput>& items);
[[nodiscard]] Result<std::vector<IgnoredFile>> ignore_case_files(const std::filesystem::path& db_path,
                                                                 std::string_view case_id,
                                                                 const std::vector<IgnoreFileInput>& items,
                                                                 const IgnoreFileHasher& hasher);

// Removes the hash (any letter case) from the case's list and returns the
// whole list. Fails with the open text, "取消忽略文件失败: {e}" or the
// database's message.
[[nodiscard]] Result<std::vector<IgnoredFile>> unignore_case_file(const std::filesystem::path& db_path,
                                                                  std::string_view case_id,
                                                                  std::string_view file_hash);

// Returns the case's list, most recently ignored first, then by name; [] when
// the table is missing. Fails with the open text or the database's message.
[[nodiscard]] Result<std::vector<IgnoredFile>> list_case_ignored_files(const std::filesystem::path& db_path,
                                                                       std::string_view case_id);

// --- Lookups of the import scan --------------------------------------------------

// Returns the stored paths of the case's ignored files, each also in its
// canonical form when it resolves on disk. Never fails: [] on any failure.
std::set<std::filesystem::path> list_ignored_file_paths(const std::filesystem::path& db_path,
                                                        std::string_view case_id);

// Returns the case's ignored hashes, lower-cased. Fails only with the open
// text; a statement that cannot be prepared gives an empty set.
[[nodiscard]] Result<std::unordered_set<std::string>> list_ignored_file_hashes(
    const std::filesystem::path& db_path, std::string_view case_id);

// Returns the sizes of the case's imported files that have a hash. Never
// fails: an empty set on any failure.
RawFileSizeSet list_raw_file_sizes(const std::filesystem::path& db_path, std::string_view case_id);

// Returns the case's imported-file hashes, lower-cased. Fails with the open
// text or the database's message.
[[nodiscard]] Result<std::unordered_set<std::string>> list_raw_file_hashes(const std::filesystem::path& db_path,
                                                                           std::string_view case_id);

}  // namespace km::db

template <>
struct km::args::RecordTraits<km::db::IgnoreFileInput> {
  static const RecordSpec<km::db::IgnoreFileInput>& spec() {
    using R = km::db::IgnoreFileInput;
    static const RecordSpec<R> s("IgnoreFileInput", {
        field("file_hash", &R::file_hash, std::string()),
        field("file_name", &R::file_name),
        field("file_path", &R::file_path, std::string()),
    });
    return s;
  }
};
