// Binding a case to its folders: the project folder (validated, created when
// missing, stored canonical) and the filing folder (validated and stored in
// normal form, or found by its `.legal-case.json` marker when a project
// folder is set). The rule of what may not be a case folder is given by the
// caller, so this file stays about paths and storing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// The refusal of a folder that must not be a case's own folder; the case
// dialogs show it as is.
inline constexpr const char* kForbiddenProjectFolderText =
    "请勿直接将整个「桌面」「下载」或系统公共目录选为项目文件夹，请选择或新建该案件专属的项目文件夹。";

// Refusals of a folder text before anything is looked up or created; shown
// as is. A relative text would name a folder below the program's working
// folder, and a NUL would cut the path the system sees.
inline constexpr const char* kPathInvalidCharsText = "路径包含无效字符";
inline constexpr const char* kProjectFolderNotAbsoluteText = "项目文件夹必须是绝对路径";
inline constexpr const char* kFilingFolderNotAbsoluteText = "标准案卷目录必须是绝对路径";

// The folder rules the binding relies on.
struct FolderRules {
  // True when `folder` may not be a case folder (roots, home and its standard
  // folders, anything overlapping `vault_root`, …).
  std::function<bool(const std::filesystem::path& folder, const std::filesystem::path& vault_root)> is_forbidden;
};

// --- Checking a folder text ---------------------------------------------------

// Returns the folder `text` (already trimmed) names, in the one form it is
// checked, created and stored in: lexically normal ("." and ".." resolved,
// no trailing separator), its existing part resolved through links. Touches
// nothing. Fails with the invalid-characters text for a NUL, else with
// `not_absolute_text` for a relative path ("~" included).
[[nodiscard]] Result<std::filesystem::path> normal_folder_path(std::string_view text,
                                                               std::string_view not_absolute_text);

// Returns the normal form of a non-blank project folder text when it may
// become a case's project folder. Creates nothing, so commands can refuse
// before they write. Fails with the texts of normal_folder_path (the
// project-folder one) or the forbidden-folder text.
[[nodiscard]] Result<std::filesystem::path> check_project_folder(std::string_view source_dir,
                                                                 const std::filesystem::path& vault_root,
                                                                 const FolderRules& rules);

// --- Binding ---------------------------------------------------------------------

// Returns the case after binding its project folder: none changes nothing,
// blank clears it, otherwise the folder is checked (check_project_folder),
// created when missing and stored canonical (and a filing folder looked for);
// a refused folder leaves nothing behind. Fails with the check's texts,
// "无法创建项目文件夹 {path}: {e}", "所选路径不是有效文件夹: {path}", the open
// text, "记录案件基本工作目录失败: {e}", "案件不存在: {id}" or the read-back's
// text.
[[nodiscard]] Result<CaseSummary> apply_case_source_dir(const std::filesystem::path& db_path,
                                                        const std::filesystem::path& vault_root,
                                                        std::string_view case_id,
                                                        const std::optional<std::string>& source_dir,
                                                        const FolderRules& rules);

// Returns the case after storing its filing folder (absent or blank: none;
// otherwise in normal form, see normal_folder_path). The folder need not
// exist yet and is never created. Fails with the texts of normal_folder_path
// (the filing-folder one), "所选路径不是有效文件夹: {path}" for something that is
// not a folder, the open text, "记录标准案卷目录失败: {e}", "案件不存在: {id}" or
// the read-back's text.
[[nodiscard]] Result<CaseSummary> store_case_filing_dir(const std::filesystem::path& db_path,
                                                        std::string_view case_id,
                                                        const std::optional<std::string>& filing_dir);

// Looks for the filing folder of a case that has a project folder and none
// yet, and stores it. Never fails: whatever cannot be read is left as it is.
void backfill_case_filing_dir(Connection& conn, std::string_view case_id);

// Returns the path as stored text: invalid UTF-8 replaced, and the extended-
// length prefixes of Windows paths turned into the ordinary form.
std::string stored_path_text(const std::filesystem::path& path);

}  // namespace km::db
