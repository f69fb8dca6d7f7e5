// The lawyer's own edits of a case's persons: setting a role (which locks
// it), unlocking, removing a person with an exclusion tombstone, marking the
// represented parties, adding or editing a person by hand (merging by name),
// and the represented parties' names for the meeting minutes. Rows otherwise
// come from the extraction scripts, which respect the lock and the tombstone.
//
//   auto p = db::upsert_manual_person(db_path, case_id, {.name = "张三", .person_role = "plaintiff"});
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "util/error.h"

namespace km::db {

// The exclusion marker of `person_role`: the lawyer removed the person. The
// overview, the case's person count and the extraction scripts read it.
inline constexpr std::string_view kPersonRoleExcluded = "excluded";
// At most this many represented parties are named in the minutes.
inline constexpr std::size_t kMaxClientNames = 8;

// Returns whether `role` is one of the eight party roles (exact match; the
// exclusion marker is not one).
bool is_party_role(std::string_view role);

// --- Roles, locks and the client mark ---------------------------------------

// Sets the role and locks it; "excluded" also clears the client mark. Fails
// with "不支持的主体角色类型: {role}" before opening, the open text,
// "更新当事人角色失败: {e}" or "未找到对应当事人记录: {person_id}".
[[nodiscard]] Result<void> update_person_role(const std::filesystem::path& db_path, std::string_view case_id,
                                              std::string_view person_id, std::string_view role);

// Unlocks the role, or deletes the row when it is a tombstone. Fails with the
// open text, "未找到对应当事人记录: {person_id}", "移除已屏蔽墓碑失败: {e}" or
// "解除角色锁定失败: {e}".
[[nodiscard]] Result<void> unlock_person_role(const std::filesystem::path& db_path, std::string_view case_id,
                                              std::string_view person_id);

// Returns the flag stored. Fails with the open text,
// "更新我方代理当事人标记失败: {e}" or "未找到对应当事人记录: {person_id}".
[[nodiscard]] Result<bool> set_person_is_our_client(const std::filesystem::path& db_path, std::string_view case_id,
                                                    std::string_view person_id, bool is_our_client);

// --- Manual persons ----------------------------------------------------------

// What the person dialog sends, as received.
struct ManualPerson {
  OptText person_id;  // blank: add (or merge by name)
  std::string name;
  std::string person_role;
  OptText id_card_or_code;
  OptText contact_info;
  std::optional<bool> is_our_client;  // none: keep (or 0 for a new row)
};

// Edits the person by id, or merges into the case's person of the same
// normalised name, or adds a new one; always locks the role. Returns the row
// read back. Fails with "主体名称不能为空", "不支持的主体角色类型: {role}",
// the open text, "未找到对应当事人记录: {person_id}", "更新主体信息失败: {e}",
// "提升已有主体角色失败: {e}", "新增主体失败: {e}" or "读取已保存主体失败: {e}".
[[nodiscard]] Result<CasePerson> upsert_manual_person(const std::filesystem::path& db_path, std::string_view case_id,
                                                      const ManualPerson& person);

// Returns the trimmed names of up to eight represented parties (by id, one
// per name); [] or fewer on any failure.
std::vector<std::string> list_client_person_names(const std::filesystem::path& db_path, std::string_view case_id);

}  // namespace km::db
