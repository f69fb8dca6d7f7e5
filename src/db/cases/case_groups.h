// Case groups: the named sections of the case list. A case names its group in
// `cases.group_name` (empty: none); `case_groups` keeps the known names and
// their display order, so a group can exist before any case is in it. Its own
// file because the list also adopts names only cases use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// Longest group name, in characters; the group editor shows the same limit.
inline constexpr std::size_t kMaxGroupNameChars = 48;

// Puts the case into the group (trimmed; absent or blank: no group) and
// returns the case. Fails with "分组名称请控制在 48 个字符以内", the open
// text, "设置案件分组失败: {e}", "案件不存在: {id}" or the read-back's text.
[[nodiscard]] Result<CaseSummary> set_case_group(const std::filesystem::path& db_path, std::string_view case_id,
                                                 const std::optional<std::string>& group_name);

// Returns the group names in display order, then the names only cases use
// (which gain a row on the way). Never fails: what cannot be read is missing.
std::vector<std::string> list_case_groups(Connection& conn);

// Returns the list after adding the group (an existing one stays as it is).
// Fails with "分组名称不能为空", the length text, the open text or
// "创建案件分组失败: {e}".
[[nodiscard]] Result<std::vector<std::string>> create_case_group(const std::filesystem::path& db_path,
                                                                 std::string_view name);

// Returns the list after renaming the group, which keeps its position; into
// an existing name the two groups merge. All or nothing. Fails with
// "分组名称不能为空", the length text, the open text, the database's message,
// "重命名分组失败: {e}", "清理旧分组失败: {e}" or "更新案件分组失败: {e}".
[[nodiscard]] Result<std::vector<std::string>> rename_case_group(const std::filesystem::path& db_path,
                                                                 std::string_view old_name,
                                                                 std::string_view new_name);

// Returns the list after removing the group; its cases stay, ungrouped. A
// blank name deletes nothing. All or nothing. Fails with the open text, the
// database's message, "删除分组失败: {e}" or "重置组内案件为未分组失败: {e}".
[[nodiscard]] Result<std::vector<std::string>> delete_case_group(const std::filesystem::path& db_path,
                                                                 std::string_view name);

}  // namespace km::db
