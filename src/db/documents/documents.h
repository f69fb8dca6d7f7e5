// The documents of a case: listing them, renaming and retyping one, deleting
// one with everything that hangs on it, and the lawyer's decision on which
// documents may feed the case's parties. Its own file because the delete is
// the one operation that removes content rows of a case piece by piece.
//
//   auto docs = db::list_documents(db_path, case_id);      // by title
//   auto case_id = db::delete_document(db_path, doc_id);   // one transaction
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// Party-admission values of `documents.entity_scope_status`; the extraction
// scripts and the front end's document list read the same three words.
inline constexpr std::string_view kEntityScopeAuto = "auto";
inline constexpr std::string_view kEntityScopeApproved = "approved";
inline constexpr std::string_view kEntityScopeExcluded = "excluded";

// The type a document gets when renamed without one.
inline constexpr std::string_view kDefaultDocType = "other";

// --- Reading ---------------------------------------------------------------

// Returns the case's documents by title ([] for none). Any unreadable row
// fails the whole list with the database's message; so does the open.
[[nodiscard]] Result<std::vector<DocumentSummary>> list_documents(const std::filesystem::path& db_path,
                                                                  std::string_view case_id);

// --- Changing --------------------------------------------------------------

// Returns the document after storing the trimmed title and type (blank or
// absent type: "other"). Fails with "文书名称不能为空", the open text,
// "更新文书失败: {e}", "文书不存在: {doc_id}" or the re-read's message.
[[nodiscard]] Result<DocumentSummary> update_document(const std::filesystem::path& db_path,
                                                      std::string_view doc_id, std::string_view title,
                                                      const OptText& doc_type);

// Deletes the document, its pages, blocks, checks and events (and through
// the schema's cascades their translations, vectors, index rows, seals and
// transactions), and its raw file when nothing else uses it, in one
// transaction; findings, the stored graph's edges and the saved folder
// plan's items lose their references to it (an untouched finding left with
// none is withdrawn, a reviewed one stays). Returns the case id. Fails with "文书不存在: {doc_id}",
// "删除文书页面失败: {e}", "删除文书切片失败: {e}", "删除文书记录失败: {e}",
// "更新引用该文书的记录失败: {e}", "提交删除事务失败: {e}" or the
// database's message; nothing stays changed.
[[nodiscard]] Result<std::string> delete_document(const std::filesystem::path& db_path, std::string_view doc_id);

// Sets the admission status of the listed documents of the case and returns
// how many rows changed; "approved" on at least one row also marks the
// case's redaction scan as not done. Fails with
// "无效的文件主体准入状态: {status}", "开启主体策略更新事务失败: {e}",
// "更新文件主体准入状态失败: {e}" or "提交主体策略更新事务失败: {e}".
[[nodiscard]] Result<std::int64_t> set_document_entity_scope(const std::filesystem::path& db_path,
                                                             std::string_view case_id,
                                                             const std::vector<std::string>& doc_ids,
                                                             std::string_view status);

// --- Inside the delete -----------------------------------------------------

// Returns the number of documents that name `raw_file_id` as their source.
[[nodiscard]] Result<std::int64_t> count_raw_file_documents(Connection& conn, std::string_view raw_file_id);

}  // namespace km::db
