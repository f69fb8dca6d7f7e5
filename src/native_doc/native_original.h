// The native preview of a document's original: the file it was imported from,
// shown in its own form. Text, log, Markdown and JSON files as decoded text,
// CSV and TSV files as one preview sheet, Word files as their bytes in Base64
// for the page to render. Nothing is cached: every call reads the file again.
//
//   auto payload = load_native_original(db_path, vault_root, case_id, doc_id);
//   if (payload) answer(to_json(*payload));  // nine members, null when unset
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_doc/native_sheet.h"
#include "util/error.h"
#include "util/json.h"

namespace km::native_doc {

// Text decoded for a text, log, Markdown or JSON original: the file's start,
// cut on a byte boundary; the rest is never read.
inline constexpr std::size_t kMaxNativeTextBytes = 32u << 20;
// The largest Word original sent; one byte more is refused.
inline constexpr std::uint64_t kMaxDocxBytes = 64u << 20;
// A JSON original is re-written in the pretty form only while its nesting
// stays within kMaxJsonDepth and the pretty text within this size:
// indentation grows with depth, so a small file of nested brackets would
// otherwise become hundreds of megabytes of spaces.
inline constexpr std::size_t kMaxPrettyJsonBytes = 64u << 20;
// ... and only while it holds at most this many values (counted by a scan
// before anything is parsed): a parsed value costs tens of bytes, so a
// 32 MiB array of small numbers would take over half a gigabyte to hold.
inline constexpr std::size_t kMaxPrettyJsonValues = 1'000'000;

// The answer of the native preview.
struct NativeDocPayload {
  std::string kind;  // "markdown", "text", "spreadsheet" or "docx"
  std::string file_name;
  std::string ext;
  std::uint64_t file_size = 0;
  std::optional<std::string> encoding_label;
  std::optional<std::string> docx_base64;
  std::optional<std::string> text_content;
  std::optional<std::uint64_t> line_count;
  std::optional<std::vector<NativeSheetData>> sheets;
};

// Member writers shared with the page's other sheet views.
OrderedJson write_native_sheets_field(const std::optional<std::vector<NativeSheetData>>& sheets);
OrderedJson write_native_sheets_field(std::optional<std::vector<NativeSheetData>>&& sheets);
OrderedJson write_native_line_count_field(const std::optional<std::uint64_t>& line_count);
// Writes all nine members in order, an absent one as null. The second form
// moves the texts (a Word file's Base64 is tens of megabytes) into the answer.
OrderedJson to_json(const NativeDocPayload& p);
OrderedJson to_json(NativeDocPayload&& p);

// Returns the JSON text re-written in the pretty form (two spaces per level,
// keys in byte order), or `text` unchanged when it does not parse or would
// pass the bounds above.
std::string rewrite_json_text(std::string text);

// Returns the preview of the document's original. Fails with the lookup's
// texts, "无法读取原件文件信息: {e}", "读取 Markdown 原件失败: {e}",
// "读取文本原件失败: {e}", "无法读取表格文件: {e}", "无法打开电子表格: 功能尚未实现"
// (workbooks are not read by this build), "Word 原件体积过大 ({:.1} MB)",
// "读取 Word 原件失败: {e}" or "该格式 (.{ext}) 不属于原生直读电子文档".
[[nodiscard]] Result<NativeDocPayload> load_native_original(const std::filesystem::path& db_path,
                                                            const std::filesystem::path& vault_root,
                                                            std::string_view case_id, std::string_view doc_id);

// The same for a file already found: `file_name` is the name shown, `ext` the
// lower-case extension.
[[nodiscard]] Result<NativeDocPayload> load_native_file(const std::filesystem::path& path, std::string file_name,
                                                        std::string ext);

}  // namespace km::native_doc
