// The redaction jobs: scanning a case for sensitive text, exporting a
// redacted bundle, backing the redaction map up and restoring redacted text
// and files. Each is one core.cli child run to completion in the frame of
// core_cli.h; its answer is read into the job's result record, whose reader
// refuses an over-long array with "trailing characters".
//
//   auto scanned = sidecar::scan_case_redaction(st, case_id);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/record/args.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

struct RedactionScanResult {
  std::string case_id;
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t total_entries = 0;
  std::uint64_t enabled_entries = 0;
  std::uint64_t scanned_blocks = 0;  // 0 when the tool leaves it out
};

struct RedactExportResult {
  std::string case_id;
  std::string export_mode;
  std::string output_path;
  std::uint64_t size_bytes = 0;
  std::uint64_t docs_exported = 0;
  std::uint64_t pages_exported = 0;
  std::uint64_t total_replacements = 0;
  std::uint64_t unique_tokens_used = 0;
  std::uint64_t enabled_rules = 0;
  std::vector<std::string> residual_warnings;
};

struct RedactBackupResult {
  std::string case_id;
  std::string output_path;
  std::uint64_t entry_count = 0;
  std::uint64_t size_bytes = 0;
};

struct RestoreTextResult {
  std::string restored_text;
  std::uint64_t exact_replacements = 0;
  std::uint64_t fuzzy_replacements = 0;
  std::uint64_t unique_tokens_restored = 0;
  std::vector<std::string> unresolved_tokens;
};

struct RestoreFileResult {
  std::string case_id;
  std::string input_path;
  std::string output_path;
  std::string format;
  std::uint64_t exact_replacements = 0;
  std::uint64_t fuzzy_replacements = 0;
  std::vector<std::string> unresolved_tokens;
  std::uint64_t size_bytes = 0;
};

// What the export job takes (the command's `req`, passed on unchanged).
struct RedactExportRun {
  std::string case_id;
  std::string mode;
  std::string output_path;
  bool include_summary = true;
};

// `redact-scan --case-id <id>` with PYTHONPATH the vault root; failures
// "启动敏感词扫描失败: {e}", child_error_text of "敏感词扫描失败",
// "解析扫描结果失败: {e}".
[[nodiscard]] Result<RedactionScanResult> scan_case_redaction(const state::AppState& state,
                                                              const std::string& case_id);

// `redact-export --case-id --mode --output [--no-summary]`; failures
// "启动脱敏导出失败: {e}", child_error_text of "脱敏导出失败",
// "解析脱敏导出结果失败: {e} ({output})".
[[nodiscard]] Result<RedactExportResult> export_redacted_bundle(const state::AppState& state,
                                                                const RedactExportRun& run);

// `redact-backup --case-id --output`; every failure "备份对照表失败: {}"
// except the parse text "解析备份结果失败: {e} ({output})".
[[nodiscard]] Result<RedactBackupResult> export_redaction_map_backup(const state::AppState& state,
                                                                     const std::string& case_id,
                                                                     const std::string& output_path);

// `redact-restore-text --case-id` with {"text": text} on standard input;
// failures "启动文本还原失败: {}", "等待文本还原失败: {}", "文本还原失败: {}",
// "解析还原结果失败: {e} ({output})".
[[nodiscard]] Result<RestoreTextResult> restore_redacted_text(const state::AppState& state,
                                                              const std::string& case_id, const std::string& text);

// `redact-restore-file --case-id --input --output`; failures
// "启动文件还原失败: {}", "文件还原失败: {}", "解析文件还原结果失败: {e} ({output})".
[[nodiscard]] Result<RestoreFileResult> restore_redacted_file(const state::AppState& state,
                                                              const std::string& case_id,
                                                              const std::string& input_path,
                                                              const std::string& output_path);

// The text that ends an argument holding U+0000: the child would get the
// argument cut short there, so the job refuses to start with its start text.
inline constexpr std::string_view kNulArgumentText = "参数含有 NUL 字符";

}  // namespace km::sidecar

#define KM_REDACTION_RESULT_TRAITS(R)                      \
  template <>                                              \
  struct km::args::RecordTraits<km::sidecar::R> {          \
    static constexpr bool kOverlongArrayIsTrailing = true; \
    static const RecordSpec<km::sidecar::R>& spec();       \
  };
KM_REDACTION_RESULT_TRAITS(RedactionScanResult)
KM_REDACTION_RESULT_TRAITS(RedactExportResult)
KM_REDACTION_RESULT_TRAITS(RedactBackupResult)
KM_REDACTION_RESULT_TRAITS(RestoreTextResult)
KM_REDACTION_RESULT_TRAITS(RestoreFileResult)
#undef KM_REDACTION_RESULT_TRAITS
