// Placing dropped files and folders into a case's project folder: copies
// only, never overwriting or replacing anything already there. A clash of
// names with other content takes the first free numbered name; the same
// content under the name (or a numbered variant) counts as already there.
// Its own file because the drop staging and its tests need exactly this.
//
//   db::PlacementCounters n;
//   if (auto r = db::copy_file_into_project_folder(dropped, project, n); !r) ...
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/error.h"

namespace km::db {

// What one drop placed: files copied, and files not copied because the same
// content already stood there. Owned by the caller, increased here.
struct PlacementCounters {
  std::uint64_t copied = 0;
  std::uint64_t deduplicated = 0;
};

// The highest number tried for a clashing name ("x_2.txt" … "x_999.txt").
inline constexpr int kMaxPlacementSuffix = 999;

// Copies the regular file `source` into `target_dir` under its own name, or
// under "{stem}_{n}.{ext}" (n = 2 … 999) when that name holds other content;
// the same content under one of those names counts as deduplicated. A name
// beginning with "." is left alone (success, nothing counted). The target is
// created exclusively: an entry that appears meanwhile is never overwritten,
// and an entry that is not a regular file counts as other content and is never
// opened. Fails with "创建目标目录失败 {dir}: {e}", "复制文件到项目文件夹失败
// ({name}): {e}" or "项目文件夹中同名文件过多，无法保存 {name}".
[[nodiscard]] Result<void> copy_file_into_project_folder(const std::filesystem::path& source,
                                                         const std::filesystem::path& target_dir,
                                                         PlacementCounters& counters);

// Copies the folder `source` into `target_dir` (created, merged into when it
// exists), entry by entry in listing order: sub-folders recursively, regular
// files through copy_file_into_project_folder; hidden names, "__MACOSX",
// links to folders and anything else are skipped. Never descends into the
// target (a dropped parent of the project folder ends) and never follows a
// folder link. The first failure ends it (what was placed stays): the file
// texts above, "创建子目录失败 {dir}: {e}" or "读取拖入目录失败 {dir}: {e}".
[[nodiscard]] Result<void> copy_dropped_dir_into_project_folder(const std::filesystem::path& source,
                                                                const std::filesystem::path& target_dir,
                                                                PlacementCounters& counters);

}  // namespace km::db
