// The offline mirror's shared ground: whether a folder text is reachable now
// and whether it lies on a share or an external disk, the baseline file that
// records the mirror's files at the last sync, the default place of a new
// mirror, and the status the case view shows (`get_case_mirror_status`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/core/records.h"
#include "db/folders/case_walk.h"
#include "util/error.h"

namespace km::db {

// The folder below the user's Documents (or home) that holds default
// mirrors, and the one used when there is no home folder.
inline constexpr std::string_view kOfflineMirrorsFolderName = "Kestrelmound_离线案卷";
inline constexpr std::string_view kOfflineMirrorsFallbackName = "offline_mirrors";
// The name part of a default mirror whose case name leaves nothing.
inline constexpr std::string_view kOfflineMirrorFallbackName = "案件离线镜像";

// --- Folder texts ------------------------------------------------------------

// Returns whether `path` names an existing folder now (links followed); a
// blank text, an unmounted share or any error gives false.
bool folder_available(const std::filesystem::path& path);

// Returns whether the text names a place on a network share or an external
// disk, by its beginning only (no file-system access): two slashes or
// backslashes, a drive letter other than C, "/Volumes/", and on Linux the
// mount folders "/media/", "/run/media/", "/mnt/", "/net/" and
// "/run/user/<uid>/gvfs/".
bool is_external_or_nas_path(std::string_view text);

// --- Baseline file -----------------------------------------------------------

// The baseline's key naming the case whose mirror made the folder: a refresh
// into a chosen folder and a release trust a folder only by it. Readers of
// older baselines, which lack it, ignore unknown keys.
inline constexpr std::string_view kMirrorBaselineOwnerKey = "case_id";

// Returns the file map of `.km_mirror_baseline.json` in `mirror`; empty when
// the file is missing, unreadable, not UTF-8 or not of the baseline's form
// (a repeated "files" key, a stamp that is not two non-negative integers).
FileMap read_mirror_baseline(const std::filesystem::path& mirror);

// Returns the case id the baseline file of `mirror` names as the mirror's
// owner; none when the file is missing or unusable or names no case (a
// baseline written before owners were recorded).
std::optional<std::string> read_mirror_baseline_owner(const std::filesystem::path& mirror);

// Replaces the baseline file of `mirror` with `files` and, when given, the
// id of the case the mirror belongs to, atomically (a reader sees the old
// file or the new one). A failed write is ignored.
void write_mirror_baseline(const std::filesystem::path& mirror, const FileMap& files,
                           std::string_view owner_case_id = {});

// --- Default mirror folder and status ------------------------------------------

// Returns where a new mirror of the case goes: "<Documents>/Kestrelmound_离线案卷/
// {name}_{id}" when the home folder has a Documents folder, else the same
// folder directly in the home; without a home, "offline_mirrors/{name}_{id}"
// beside the case database, or beside the vault when the database lies in it
// (a mirror inside the vault is refused). Creates nothing.
std::filesystem::path default_offline_mirror_dir(const std::filesystem::path& db_path,
                                                 const std::filesystem::path& vault_root, std::string_view case_id,
                                                 std::string_view case_name);

// Returns the case's project folder and mirror state: reachability, the
// mirror's file count and bytes, and how many mirror files changed since the
// baseline. Touches metadata only. Fails with open_db's texts or
// "案件不存在: {e}".
[[nodiscard]] Result<CaseMirrorStatus> compute_case_mirror_status(const std::filesystem::path& db_path,
                                                                  std::string_view case_id);

}  // namespace km::db
