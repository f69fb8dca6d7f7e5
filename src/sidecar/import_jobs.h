// The case-processing tool's import-side jobs: unpacking a ZIP archive into
// the staging folder, the incremental scan of a case's folder and its
// finalisation. Each runs one `core.cli` child to completion on the caller's
// thread; none is registered as a job or can be cancelled.
//
//   auto files = sidecar::unpack_zip_to_staging(zip, staging, st.python_path, st.vault_root);
//   auto scan = sidecar::scan_incremental_case_folder(st, case_id, std::nullopt);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/import/import_files.h"
#include "util/error.h"
#include "util/json.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// Bytes one scan, or one batch, may unpack from all its archives together;
// the tool's MAX_TOTAL_BYTES (core/zip_extract.py) is the same value.
inline constexpr std::uint64_t kUnpackBudgetBytes = 4ull * 1024 * 1024 * 1024;

// What is left of one scan's or one batch's unpack allowance: every archive
// unpacked in it draws from the same budget, so many archives each just
// under the per-archive caps cannot fill the disk together.
struct UnpackBudget {
  std::uint64_t bytes_left = kUnpackBudgetBytes;
};

// The review category of a member an archive's unpacking left out.
inline constexpr std::string_view kZipMemberSkippedCategory = "zip_member_skipped";

// A member the tool left out of an archive, with the reason in words.
struct SkippedZipMember {
  std::string member;      // its path in the archive ("其余 3 个成员" for a tail left packed)
  std::string zip_source;  // the archive (an inner one: "外层.zip › 内层.zip")
  std::string reason;
};

// Returns the files the tool unpacked from `zip` below `staging`, in its
// order, each with a path and a name (entries lacking either are dropped,
// `sha256` lower-cased). Any failure (no start, an exit other than 0, output
// that is not the tool's JSON) gives an empty list; nothing is reported.
// With a `budget` the tool writes at most what is left of it and the bytes
// it wrote are taken off; a spent budget unpacks nothing. Without one the
// archive has a budget of its own. With `skipped`, the members the tool left
// out are appended to it, and an archive it could not read at all is one
// entry with an empty member and the tool's own words as the reason.
std::vector<db::UnpackedZipFile> unpack_zip_to_staging(const std::filesystem::path& zip,
                                                       const std::filesystem::path& staging,
                                                       const std::filesystem::path& python,
                                                       const std::filesystem::path& vault_root,
                                                       UnpackBudget* budget = nullptr,
                                                       std::vector<SkippedZipMember>* skipped = nullptr);

// The words for a member the tool left out of the archive named
// `archive_name` (its own `zip_source` names it when set):
// "压缩包《{archive}》中的《{member}》未导入：{reason}", or
// "压缩包《{archive}》无法解包：{reason}" for an archive not read at all.
std::string skipped_member_text(std::string_view archive_name, const SkippedZipMember& left_out);

// Keeps each member left out of the archive at `zip` as a review item of the
// case (category "zip_member_skipped", no document, the words above), for
// the lawyer's check. Its id stands for the case, the archive's path, the
// member and the reason, so unpacking the archive again adds none twice.
// Best effort: nothing is stored for a case that does not exist, and a
// database that cannot be opened or written is passed over.
void keep_skipped_for_review(const std::filesystem::path& db_path, std::string_view case_id,
                             const std::filesystem::path& zip, std::string_view archive_name,
                             const std::vector<SkippedZipMember>& skipped);

// Returns the tool's answer on which files of the case's folder (or of the
// trimmed `target_dir` when not blank) are new, passed through unchanged.
// Fails with "启动增量扫描脚本失败: {e}", "增量扫描失败: {stderr}" or
// "解析增量扫描结果失败: {e}".
[[nodiscard]] Result<Json> scan_incremental_case_folder(state::AppState& state, const std::string& case_id,
                                                        const std::optional<std::string>& target_dir);

// The same for finishing an incremental sync of the filing folder. Fails
// with "启动增量归位同步失败: {e}", "增量归位同步失败: {stderr}" or
// "解析增量归位结果失败: {e}".
[[nodiscard]] Result<Json> finalize_incremental_sync(state::AppState& state, const std::string& case_id,
                                                     const std::optional<std::string>& target_dir);

}  // namespace km::sidecar
