// One page of a document as the reader shows it: the page row with its three
// page numbers, its source file, its reading direction, its text blocks and
// its verification items; and a page's stored image path for the region OCR.
// Its own file because the page view is assembled from four reads.
//
//   auto page = db::get_document_page(db_path, case_id, doc_id, 3);
//   // page->seq_page_num: 3, or the first page when the document lacks a 3
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// The two reading directions; the reader's page view switches on them.
inline constexpr std::string_view kReadingLtr = "ltr";
inline constexpr std::string_view kReadingVerticalRl = "vertical_rl";

// --- Reading pages ---------------------------------------------------------

// Returns the page `seq_page_num` of the document (its first page when it has
// no such number). Fails with the open text, the database's message,
// "文书 {doc_id} 暂无页面数据", "读取页面失败: {e}" or the items' text.
[[nodiscard]] Result<DocumentPage> get_document_page(const std::filesystem::path& db_path, std::string_view case_id,
                                                     std::string_view doc_id, std::int64_t seq_page_num);
// The same read on an open connection, so a write can read its page back
// inside its own transaction. Fails with the texts above but the open text.
[[nodiscard]] Result<DocumentPage> get_document_page(Connection& conn, std::string_view case_id,
                                                     std::string_view doc_id, std::int64_t seq_page_num);

// Returns the page's stored image path and stored reading direction ("ltr"
// for NULL), neither trimmed. Fails with the open text or
// "查询页面原件路径失败: {e}".
[[nodiscard]] Result<std::pair<std::string, std::string>> get_page_image_info(
    const std::filesystem::path& db_path, std::string_view case_id, std::string_view page_id);

// The page a stored image path belongs to, with what drawing that image
// again needs: the document to find the original of and the content digest
// the original was imported with.
struct PageImageOwner {
  std::string case_id;
  std::string doc_id;
  std::string file_hash;  // empty when the raw file row is gone
};

// Returns the first page whose stored image path is exactly `image_rel_path`,
// or none. Fails with the open text or "查询页面原件路径失败: {e}".
[[nodiscard]] Result<std::optional<PageImageOwner>> find_page_by_image_path(const std::filesystem::path& db_path,
                                                                            std::string_view image_rel_path);

// --- Pieces of the page view -----------------------------------------------

// Returns the block on the current row of a blocks query with the columns id,
// block_index, section_key, block_type, content_text, content_markdown,
// bbox_x1..bbox_y2, timestamp_start_ms, timestamp_end_ms; or the first
// column's error. No bbox when bbox_x1 is NULL; another NULL coordinate is 0.
[[nodiscard]] Result<PageBlock> read_page_block_row(const Statement& row);

// Returns "vertical_rl" when the stored direction (trimmed) says so, or when
// the layout overview names a whole-page vertical layout and no local layout
// feature; "ltr" otherwise.
std::string derive_reading_direction(const OptText& stored, const OptText& layout_overview);

// Returns the lower-case extension of the last path component of the file
// name (else of the relative path); none without a dot, for a leading dot
// only, or when empty after trimming.
OptText source_extension(const OptText& file_name, const OptText& rel_path);

}  // namespace km::db
