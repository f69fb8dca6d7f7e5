// The offline mirror's life cycle and the move of a project folder: take a
// case along (create or refresh the mirror), bring the work home (sync
// back), let the mirror go (release) and point a case at a new project
// folder (relocate). None of them ever replaces or deletes a file the lawyer
// made: placements never replace an existing name, and a release deletes a
// mirror only when everything in it is kept elsewhere.
//
// The four operations of one case run one at a time (an in-process lock per
// case id), so a release cannot delete what a sync is still writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/core/records.h"
#include "db/core/records_bodies.h"
#include "util/error.h"

namespace km::db {

// Conflict tags: a mirror file moved aside by a refresh, a mirror version
// placed beside a differing project file by a sync back.
inline constexpr std::string_view kMirrorKeepTag = "本机离线保留";
inline constexpr std::string_view kMirrorPushTag = "外出新增";

// Whether `name` is one a desktop leaves in any folder it shows: no one's
// work, and no one's evidence.
bool desktop_litter(std::string_view name);

// Copies the project folder into the mirror (the custom folder, the stored
// one, or the default), moving locally changed mirror files aside first,
// writes the baseline (naming the case) and binds the mirror to the case.
// The mirror must be empty or made by a mirror of this case, and may not be
// or nest with any case's project, filing or mirror folder. Fails with the
// refusal texts of the mirror rules, "查询案件失败: {e}", "无法创建本机离线镜像目录
// {path}: {e}", "无法保留本机离线修改的文件 {path}: {e}" (the local version could
// not be moved aside without replacing something: nothing more is copied and
// no baseline is written), the copy texts, "更新案件离线镜像记录失败: {e}", or
// the status texts.
[[nodiscard]] Result<MirrorSyncResult> create_offline_mirror(const std::filesystem::path& db_path,
                                                             const std::filesystem::path& vault_root,
                                                             std::string_view case_id,
                                                             const std::optional<std::string>& custom_mirror_dir);

// Unbinds the mirror and deletes its copies when every file in it (hidden
// files and exported court documents included) is recorded unchanged in the
// baseline or identical in the project folder, the folder carries a
// baseline that names no other case, is not forbidden, and neither holds
// nor lies inside any case's project, filing or other mirror folder (then
// only the binding is cleared). Only those files go, with the folders they
// leave empty: a folder still holding anything else (a link) stays. Fails with
// the status texts, the unsynced-files refusal, the would-be-lost refusal,
// open_db's texts, "清理离线镜像绑定失败: {e}" or the case read's text.
[[nodiscard]] Result<CaseSummary> release_offline_mirror(const std::filesystem::path& db_path,
                                                         const std::filesystem::path& vault_root,
                                                         std::string_view case_id);

// Pushes mirror files changed since the baseline into the project folder
// (beside a differing project file under a conflict name; never over one,
// and not again when a conflict copy of the same content is there already),
// pulls project files the mirror lacks, writes a new baseline, rebases raw
// file paths from the mirror to the project folder and stamps the sync time.
[[nodiscard]] Result<MirrorSyncResult> sync_offline_mirror(const std::filesystem::path& db_path,
                                                           const std::filesystem::path& vault_root,
                                                           std::string_view case_id);

// Copies the case's files from the project folder (or, unreachable, from the
// mirror) into `new_dir` without replacing anything there, rebases raw-file
// paths and the filing folder, and stores the new project folder. A target
// that equals, holds or lies inside the bound mirror is refused.
[[nodiscard]] Result<CaseRelocation> move_case_folder(const std::filesystem::path& db_path,
                                                      const std::filesystem::path& vault_root,
                                                      std::string_view case_id, std::string_view new_dir);

// Test hook: called with the final name just before a file is placed there
// (after every check). Tests use it to make a file appear in between.
void set_mirror_placement_hook(std::function<void(const std::filesystem::path&)> hook);

// Test hook: the age in seconds from which a sync back takes a copy's
// temporary file for one a stopped run left behind (negative: the default).
void set_stale_copy_age(std::int64_t seconds);

}  // namespace km::db
