// File helpers every module shares: whole-file reads and the one atomic
// replace (temporary file in the same folder, fsync, rename) used wherever a
// half-written file would cost the user data.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace km::files {

// Returns the whole content of `path`, or the system's error text.
[[nodiscard]] Result<std::string> read_all(const std::filesystem::path& path);

// Returns the content of the regular file at `path` (links followed) when it
// holds at most `max_bytes`; opened without blocking, so a pipe swapped in
// is refused instead of waited on. Fails with the system's error text, "不是常规文件"
// or "文件过大".
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Whether write_atomic waits for the disk. `yes`: the new content survives a
// power cut once the call returns. `no`: still atomic for every reader and
// for a crash of the program, but a machine that stops before the system
// writes its cache out may keep the old file; for best-effort files written
// on a thread that must not wait milliseconds (the telemetry spool).
enum class Flush { yes, no };

// Replaces `path` with `content` atomically: a reader sees the old file or the
// new one, never a mixture. `mode` is applied to the new file before it is
// renamed into place. The folder must exist. Fails with the system's error text.
// The temporary file is `<name>.tmp-<8 hex digits>` beside `path`; a crash
// between its creation and the rename leaves it behind.
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view content,
                                        unsigned mode = 0644, Flush flush = Flush::yes);

// The same through the temporary file `tmp` the caller named (beside `path`;
// created exclusively, so an entry already there, a link included, fails it).
// On every failure the temporary file is removed and `path` is untouched.
[[nodiscard]] Result<void> write_atomic_via(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                            std::string_view content, unsigned mode = 0644,
                                            Flush flush = Flush::yes);

// Returns whether `file_name` has the form of write_atomic's temporary file:
// a non-empty name, ".tmp-", then exactly 8 lower-case hex digits.
bool is_atomic_temp_name(std::string_view file_name);

// Removes the regular files directly in `folder` whose names are
// write_atomic temporaries and which were last changed before `cutoff` (so a
// write still under way in this process is left alone). Links, folders and
// other names are never touched; failures are skipped. Returns how many
// files were removed.
std::size_t remove_stale_atomic_temps(const std::filesystem::path& folder,
                                      std::filesystem::file_time_type cutoff);

// Creates `path` and every missing parent, each folder it creates with mode
// 0700 (readable by the user only); folders that exist keep their mode.
// Fails with the system's error text.
[[nodiscard]] Result<void> create_private_dirs(const std::filesystem::path& path);

// Returns the text of errno `err`.
std::string errno_text(int err);

// --- Path containment -------------------------------------------------------
// The one "is this path inside that folder" rule: by whole components, so
// "/a/bc" never lies in "/a/b". Nothing here touches the file system; callers
// pass canonical (or lexically normal) forms where links or ".." matter.

// Returns the components of `path` as path_within compares them: root and
// names, without empty names (a trailing separator), and without "." except
// as the first component of a relative path.
std::vector<std::string> path_components(const std::filesystem::path& path);

// Returns whether `path` is `folder` or lies below it, by those components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace km::files
