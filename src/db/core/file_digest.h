// The import side's file digest: the same lower-case hex SHA-256 as
// `file_sha256`, remembered per (path, size, modification time, inode change
// time) for the whole process, so that a folder scan meeting an unchanged
// file again never reads it again. The change time is in the key because an
// edit of the same length whose modification time was put back (cp -p,
// rsync -t, unzip) still moves it. Its own file because the import walk, the batch import and the
// folder scans share one memo.
//
//   auto digest = db::file_sha256_hex(path);  // none: unknown digest
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace km::db {

// The memo is emptied completely when an entry is added while it holds more
// than this many (no eviction by age).
inline constexpr std::size_t kDigestMemoLimit = 8000;

// Returns the 64 lower-case hex digits of the file's SHA-256, or none when its
// metadata cannot be read (links followed), it is not a regular file, or it
// cannot be opened or read. Paths that differ only in repeated separators
// share a memo entry; a relative and an absolute spelling do not. A file
// whose modification time is at or before 1970 is never remembered.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// What the memo keys a file by besides its path: its length, its
// modification time and its inode change time, in nanoseconds since 1970 (0
// for earlier times).
struct FileStamp {
  std::uint64_t size = 0;
  unsigned __int128 modified_ns = 0;
  unsigned __int128 changed_ns = 0;
};

// The same for a path the caller has just found to be a regular file of this
// stamp (links followed), so a walk that read the metadata anyway does not
// read it twice. The path is given as its text, so a walk that joined it as
// text looks it up without building a path.
std::optional<std::string> file_sha256_hex(std::string_view path, const FileStamp& stamp);

// Returns the stamp of metadata read with stat(2).
FileStamp file_stamp_of(const struct stat& st);

// Returns how many entries the memo holds (for tests and benchmarks).
std::size_t digest_memo_size();

// Empties the memo (for tests and benchmarks).
void clear_digest_memo();

}  // namespace km::db
