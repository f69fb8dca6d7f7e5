// Writing recognised or edited text into a page's verbatim transcript block,
// the one place where the back end itself writes block text. Its own file
// because the write also invalidates the block's cached translations and
// answers with the whole page as the reader shows it.
//
//   auto page = db::update_page_verbatim_block(db_path, case_id, page_id,
//                                              "append", "第二段文字");
#pragma once

#include <filesystem>
#include <string_view>

#include "db/core/records.h"
#include "util/error.h"

namespace km::db {

// Section keys of a page's verbatim transcript; the import scripts write the
// same two, and a block created here gets the first.
inline constexpr std::string_view kVerbatimSectionText = "verbatim_text";
inline constexpr std::string_view kVerbatimSectionBody = "verbatim_body";
// The write mode that replaces instead of appending (any ASCII case); the
// front end sends "append" or "replace".
inline constexpr std::string_view kWriteModeReplace = "replace";
// A transcript that says only this counts as empty: the transcription writes
// it for a page without text.
inline constexpr std::string_view kEmptyTranscriptMarker = "无";

// Writes the trimmed text into the page's verbatim block (appended after a
// blank line, or replacing it; creating the block when the page has none),
// drops that block's cached translations, and returns the page re-read.
// Write and read-back are one transaction, so on any failure nothing was
// written. Fails with "识别文本为空，未执行写入" before opening, the open text,
// "未找到目标页面: {e}", "写入页面正文块失败: {e}", "新建页面正文块失败: {e}",
// or the page read's text.
[[nodiscard]] Result<DocumentPage> update_page_verbatim_block(const std::filesystem::path& db_path,
                                                              std::string_view case_id, std::string_view page_id,
                                                              std::string_view mode, std::string_view text);

}  // namespace km::db
