// Deliverables: the court documents a lawyer drafts for a case, saved in
// versions per case and kind, listed newest first and deleted; and the
// folder a deliverable is exported to when the user chose none. The drafting
// and export jobs (side processes) work on the same table.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// Name of the export folder inside a case's folder, and the fallback folder
// under the vault root; the export job and the lawyer's file browser expect
// exported documents there.
inline constexpr std::string_view kDeliverableExportFolderName = "隼丘交付";
inline constexpr std::string_view kDeliverableFallbackDir[] = {"out", "exports", "deliverables"};

// --- Records -------------------------------------------------------------------

// Returns the deliverable on a row of the 19 table columns in table order (id
// … updated_at, by position), or the error of a required text column that is
// NULL or not text. Unparsable JSON columns read as null ([] for lint).
[[nodiscard]] Result<Deliverable> build_deliverable_record(const Statement& row);

// --- Store operations ------------------------------------------------------------

// Creates a row (a blank or absent id: the next version of its case and kind)
// or changes the case's row with that id, and returns it read back. Fails
// with the open text, "初始化交付文书表失败: {e}", "保存交付文书失败: {e}",
// "未找到交付文书: {id}", "创建交付文书失败: {e}" or the read-back's error.
[[nodiscard]] Result<Deliverable> save_deliverable(const std::filesystem::path& db_path,
                                                   const SaveDeliverablePayload& payload);

// Returns the case's deliverables, latest change first, then highest version.
// Fails with the open text, "初始化交付文书表失败: {e}" or the database's
// message (an unreadable row fails the list).
[[nodiscard]] Result<std::vector<Deliverable>> list_deliverables(const std::filesystem::path& db_path,
                                                                 std::string_view case_id);

// Deletes the deliverable; an unknown id is no failure. Fails with the open
// text, "初始化交付文书表失败: {e}" or the database's message.
[[nodiscard]] Result<void> delete_deliverable(const std::filesystem::path& db_path, std::string_view id);

// --- Export folder ---------------------------------------------------------------

// Returns the folder an exported deliverable of the case goes to: the
// project folder's "隼丘交付"; else the raw files' folder (one folder), or
// their common folder's "隼丘交付" when it exists and may hold case files;
// else vault/out/exports/deliverables. Creates nothing; never fails.
std::filesystem::path resolve_deliverable_export_dir(const std::filesystem::path& db_path,
                                                     const std::filesystem::path& vault_root,
                                                     std::string_view case_id);

}  // namespace km::db
