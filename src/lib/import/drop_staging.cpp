// Staging dropped material: choosing the folder the copies go to (the
// project folder, or the offline mirror while a share or external disk is
// out of reach), placing each dropped path there, then the incremental scan
// whose answer the import view lists.
#include "lib/import/drop_staging.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "db/cases/folder_rules.h"
#include "db/core/connection.h"
#include "db/folders/case_folders.h"
#include "db/folders/mirror_status.h"
#include "db/import/placement.h"
#include "sidecar/import_jobs.h"
#include "state/app_state.h"
#include "util/files.h"
#include "util/text.h"

namespace km::lib {

namespace fs = std::filesystem;

namespace {

// A stored folder text, trimmed; none when absent or blank.
std::optional<std::string> folder_text(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string t = text::trim_copy(*stored);
  if (t.empty()) return std::nullopt;
  return t;
}

// Creates the folder with its missing parents; none on success, else the
// system's text.
std::optional<std::string> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Whether `path` is `folder` or lies below it; never inside no folder.
bool lies_inside(const fs::path& path, const std::optional<fs::path>& folder) {
  return folder && files::path_within(path, *folder);
}

// Where the copies go: the target folder, whether that is the mirror, and
// the mirror as a folder for second copies while the project folder is used.
struct StagingTarget {
  fs::path folder;
  bool routed_to_mirror = false;
  std::optional<fs::path> second_copy;
};

// Chooses and creates the target folder. The mirror takes the drop only
// when there is no project folder or the project folder cannot be reached
// and either lies on a share or external disk or cannot be created; a
// project folder that is only missing on the local disk is created.
Result<StagingTarget> choose_target(const std::optional<std::string>& project,
                                    const std::optional<std::string>& mirror) {
  if (!project) {
    const fs::path m(*mirror);
    if (auto e = create_folder(m)) return failf("无法访问本机离线镜像文件夹 {}: {}", *mirror, *e);
    return StagingTarget{m, true, std::nullopt};
  }
  const fs::path p(*project);
  const bool available = db::folder_available(p);
  const bool external = !available && db::is_external_or_nas_path(text::to_valid_utf8(*project));
  if (!mirror) {
    if (external) {
      return failf("当前无法访问外置/NAS 项目文件夹 {}（尚未开启本机离线镜像）。请先挂载磁盘，或在联网时开启「外出离线镜像」。",
                   *project);
    }
    if (auto e = create_folder(p)) return failf("无法访问案件项目基础文件夹 {}: {}", *project, *e);
    return StagingTarget{p, false, std::nullopt};
  }
  const fs::path m(*mirror);
  if (available || (!external && !create_folder(p))) return StagingTarget{p, false, m};
  if (auto e = create_folder(m)) return failf("NAS 目录离线且无法访问本机离线镜像 {}: {}", *mirror, *e);
  return StagingTarget{m, true, std::nullopt};
}

Json needs_source_dir_answer() {
  Json out = Json::object();
  out["already_in_folder"] = 0;
  out["copied_files"] = 0;
  out["dedup_skipped"] = 0;
  out["needs_source_dir"] = true;
  return out;
}

// Copies one dropped regular file or folder into `folder`.
Result<void> place(const fs::path& dropped, bool is_file, const fs::path& folder, db::PlacementCounters& counters) {
  if (is_file) return db::copy_file_into_project_folder(dropped, folder, counters);
  return db::copy_dropped_dir_into_project_folder(dropped, folder / dropped.filename(), counters);
}

}  // namespace

Result<Json> stage_dropped_files(state::AppState& state, const std::string& case_id,
                                 const std::vector<std::string>& paths,
                                 const std::optional<std::string>& fallback_source_dir, const db::FolderRules& rules) {
  const fs::path db_path = state::get_db_path(state);
  if (auto r = db::ensure_db_initialized(db_path, state.vault_root); !r) return std::unexpected(r.error());

  // A fallback folder is the lawyer's answer to needs_source_dir, so it
  // replaces whatever project folder the case had.
  if (auto fallback = folder_text(fallback_source_dir)) {
    auto bound = db::apply_case_source_dir(db_path, state.vault_root, case_id, *fallback, rules);
    if (!bound) return std::unexpected(bound.error());
  }
  auto folders = db::get_case_folders(db_path, case_id);
  if (!folders) return std::unexpected(folders.error());
  const auto project = folder_text(folders->source_dir);
  const auto mirror = folder_text(folders->local_mirror_dir);
  if (!project && !mirror) return needs_source_dir_answer();

  auto target = choose_target(project, mirror);
  if (!target) return std::unexpected(target.error());
  const fs::path target_dir = canonical_or_same(target->folder);
  std::optional<fs::path> second_copy;
  if (target->second_copy) {
    std::error_code ec;
    if (fs::is_directory(*target->second_copy, ec)) second_copy = canonical_or_same(*target->second_copy);
  }
  std::optional<fs::path> filing_dir;
  if (auto filing = folder_text(folders->filing_dir); filing && db::folder_available(*filing)) {
    filing_dir = canonical_or_same(*filing);
  }

  db::PlacementCounters counters;
  std::uint64_t already_in_folder = 0;
  for (const std::string& given : paths) {
    const std::string trimmed = text::trim_copy(given);
    if (trimmed.empty()) continue;
    struct stat st {};
    if (::stat(trimmed.c_str(), &st) != 0) continue;
    const fs::path dropped = canonical_or_same(trimmed);
    if (files::path_within(dropped, target_dir) || lies_inside(dropped, filing_dir)) {
      ++already_in_folder;
      continue;
    }
    const bool is_file = S_ISREG(st.st_mode);
    if (!is_file) {
      const std::string name = dropped.filename().string();
      if (!S_ISDIR(st.st_mode) || name.empty() || !text::is_valid_utf8(name)) continue;
    }
    if (auto r = place(dropped, is_file, target_dir, counters); !r) return std::unexpected(r.error());
    // The second copy keeps the mirror current for working offline; it is
    // neither counted nor allowed to fail the drop.
    if (second_copy && !lies_inside(dropped, second_copy)) {
      db::PlacementCounters ignored;
      (void)place(dropped, is_file, *second_copy, ignored);
    }
  }

  auto scan = sidecar::scan_incremental_case_folder(state, case_id, std::nullopt);
  if (!scan) return std::unexpected(scan.error());

  Json out = Json::object();
  out["already_in_folder"] = already_in_folder;
  out["copied_files"] = counters.copied;
  out["dedup_skipped"] = counters.deduplicated;
  out["needs_source_dir"] = false;
  out["routed_to_offline_mirror"] = target->routed_to_mirror;
  out["scan"] = std::move(*scan);
  out["source_dir"] = text::to_valid_utf8(target_dir.string());
  return out;
}

}  // namespace km::lib
