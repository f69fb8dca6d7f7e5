// Binding a case to its folders: the project folder (validated, created when
// missing, stored canonical) and the filing folder (stored as given, or found
// by its `.legal-case.json` marker when a project folder is set). The rule of
// what may not be a case folder is given by the caller, so this file stays
// about storing.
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

// The folder rules the binding relies on.
struct FolderRules {
  // True when `folder` may not be a case folder (roots, home and its standard
  // folders, anything overlapping `vault_root`, …).
  std::function<bool(const std::filesystem::path& folder, const std::filesystem::path& vault_root)> is_forbidden;
};

// Returns the case after binding its project folder: none changes nothing,
// blank clears it, otherwise the folder is created when missing, checked and
// stored canonical (and a filing folder looked for). Fails with "无法创建项目
// 文件夹 {path}: {e}", "所选路径不是有效文件夹: {path}", the forbidden-folder
// text, the open text, "记录案件基本工作目录失败: {e}", "案件不存在: {id}" or
// the read-back's text.
[[nodiscard]] Result<CaseSummary> apply_case_source_dir(const std::filesystem::path& db_path,
                                                        const std::filesystem::path& vault_root,
                                                        std::string_view case_id,
                                                        const std::optional<std::string>& source_dir,
                                                        const FolderRules& rules);

// Returns the case after storing its filing folder trimmed (absent or blank:
// none); the folder is not checked. Fails with the open text, "记录标准案卷目录
// 失败: {e}", "案件不存在: {id}" or the read-back's text.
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
