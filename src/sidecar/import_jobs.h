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

// The reason of a file an archive held that the import cannot take.
inline constexpr std::string_view kUnsupportedReason = "不支持的文件类型";

// What a left-out entry stands for: one member, the members a cap left
// packed, or the files of an archive the import cannot take.
enum class SkipKind { member, rest, unsupported };

// A member the tool left out of an archive, with the reason in words.
struct SkippedZipMember {
  std::string member;      // its path in the archive ("其余 3 个成员" for a tail left packed)
  std::string zip_source;  // the archive (an inner one: "外层.zip › 内层.zip")
  std::string reason;
  SkipKind kind = SkipKind::member;
};

// A member of an archive as its review item knows it: the archive it lies
// in and its path there.
struct ZipMemberRef {
  std::string zip_source;
  std::string member;
};

// What an unpacking tells besides the files.
struct ZipUnpackReport {
  std::string archive_sha256;             // the archive's digest, lower-case
  std::vector<SkippedZipMember> skipped;  // in the tool's order
  std::vector<ZipMemberRef> members;      // one for each file returned, in its order
};

// Returns the files the tool unpacked from `zip` below `staging`, in its
// order, each with a path and a name (entries lacking either are dropped,
// `sha256` lower-cased). Any failure (no start, an exit other than 0, output
// that is not the tool's JSON) gives an empty list; nothing is reported.
// With a `budget` the tool writes at most what is left of it and the bytes
// it wrote are taken off; a spent budget unpacks nothing. Without one the
// archive has a budget of its own. With a `report`, it gets the archive's
// digest (read here when the tool named none), the members the tool left out
// and each file's member; an archive the tool could not read at all is one
// skipped entry with an empty member and the last line of the tool's words
// as the reason.
std::vector<db::UnpackedZipFile> unpack_zip_to_staging(const std::filesystem::path& zip,
                                                       const std::filesystem::path& staging,
                                                       const std::filesystem::path& python,
                                                       const std::filesystem::path& vault_root,
                                                       UnpackBudget* budget = nullptr,
                                                       ZipUnpackReport* report = nullptr);

// The words for a member the tool left out of the archive named
// `archive_name` (its own `zip_source` names it when set):
// "压缩包《{archive}》中的《{member}》未导入：{reason}",
// "压缩包《{archive}》未导入 {member}" for the files it cannot take, or
// "压缩包《{archive}》无法解包：{reason}" for an archive not read at all.
std::string skipped_member_text(std::string_view archive_name, const SkippedZipMember& left_out);

// The one entry for the files of an archive the import cannot take, given
// their paths: "{n} 个不支持的文件：a、b、c", the first few named, "…" after.
SkippedZipMember unsupported_members(const std::vector<std::string>& paths);

// Keeps each member left out of an imported archive as a review item of the
// case (category "zip_member_skipped", no document, the words above), for
// the lawyer's check. An item stands for the case, the archive's content and
// the member's path inside the nest of archives (a tail left packed: its
// archive), never for the reason's numbers: importing the archive again
// updates its words in place. The items of the members in `placed`, now in
// the case, are withdrawn, and so, when `finished`, are the tail items of
// archives this import left no tail of. Best effort: nothing is stored for a
// case that does not exist, and a database that cannot be opened or written
// is passed over.
void keep_skipped_for_review(const std::filesystem::path& db_path, std::string_view case_id,
                             std::string_view archive_name, const ZipUnpackReport& report,
                             const std::vector<ZipMemberRef>& placed, bool finished);

// Returns the tool's answer on which files of the case's folder (or of the
// trimmed `target_dir` when not blank) are new, passed through unchanged.
// Documents of the case stored without their facts are extracted first
// (extract_unread_documents), so an empty answer means nothing is left undone.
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
