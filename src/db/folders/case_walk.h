// The file operations every folder command of a case shares: the walk of a
// case folder into a map of relative paths and file stamps, the choice of a
// free name for a conflict copy, a copy that creates the target's folders
// and keeps the modification time, and the content digest. The offline
// mirror, its status, the sync back and the relocation all build on these.
//
//   FileMap files;
//   std::uint64_t cloud_only = 0;
//   walk_case_files(mirror, mirror, files, cloud_only);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/error.h"

namespace km::db {

// The mirror's baseline file; the walk never enters it.
inline constexpr std::string_view kMirrorBaselineName = ".km_mirror_baseline.json";

// The state of one file: its length and its modification time in whole
// seconds since 1970 (0 for earlier times). Equal when both are equal.
struct MirrorFileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool operator==(const MirrorFileStamp&) const = default;
};

// Relative path ("/"-joined components, no leading "/") -> stamp.
using FileMap = std::unordered_map<std::string, MirrorFileStamp>;

// Enters every regular file below `start` into `files`, keyed by its path
// relative to `root` (callers pass the same folder twice). Leaves out the
// baseline file, system and lock names, work folders, hidden names, links
// (never followed), and anything that is not a regular file or a folder
// (pipes, sockets, devices: never opened); counts iCloud stubs and files
// with online-only attributes in `cloud_only` instead. Reads names and
// metadata only; never fails (what cannot be read is left out).
void walk_case_files(const std::filesystem::path& root, const std::filesystem::path& start, FileMap& files,
                     std::uint64_t& cloud_only);

// Returns a free sibling name for a conflict copy of `path`: "{stem}_{tag}.{ext}",
// then "{stem}_{tag}_1.{ext}" … "_999", and after that "{stem}.{tag}.bak"
// untested. Only proposes: callers place the copy without replacing
// (copy_file_with_parents with kKeepExisting).
std::filesystem::path unique_conflict_path(const std::filesystem::path& path, std::string_view tag);

// The conflict names unique_conflict_path tries, in its order: number `n`
// from 0 to kConflictNameCount - 1, and the last resort for any larger `n`.
inline constexpr int kConflictNameCount = 1000;
std::filesystem::path conflict_path_candidate(const std::filesystem::path& path, std::string_view tag, int n);

// What copy_file_with_parents does when the target already exists.
enum class ExistingTarget {
  kReplace,  // the target (a file or a link, never what it points to) is replaced
  kKeep,     // the copy fails and the existing target is left as it was
};

// Copies the regular file `source` to `target`, creating the target's
// missing folders, and sets the target's modification time to the source's.
// The bytes go to a temporary file in the target's folder that is renamed
// into place, so a link at the target is replaced, never written through,
// and a failure leaves no partial file. Returns the bytes copied; fails with
// "创建目标子目录失败 {dir}: {e}" or "复制文件失败 {src} -> {dst}: {e}".
[[nodiscard]] Result<std::uint64_t> copy_file_with_parents(const std::filesystem::path& source,
                                                           const std::filesystem::path& target,
                                                           ExistingTarget existing = ExistingTarget::kReplace);

// Returns the lower-case hex SHA-256 of the file's content (as file_sha256),
// or none when it cannot be read or is not a regular file.
std::optional<std::string> file_sha256_for_mirror(const std::filesystem::path& path);

}  // namespace km::db
