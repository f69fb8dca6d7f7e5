// The small case jobs: one core.cli child each, run to completion in the
// frame of core_cli.h and answered with what it printed. Their texts are
// named here once; the command layer builds the options of the jobs that
// take a request record and runs them with these texts.
//
//   auto profile = sidecar::get_case_profile(st, case_id);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sidecar/core_cli.h"
#include "util/error.h"
#include "util/json.h"
#include "util/record/args.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// The texts of the jobs whose options the command layer builds.
inline constexpr JobTexts kAuditFolderTexts{
    .start = "启动案卷体检脚本失败: {}", .failure = "案卷体检失败: {}", .parse = "解析案卷体检结果失败: {}"};
inline constexpr JobTexts kCorrectTermTexts{.start = "启动全局纠错失败: {}",
                                            .failure = "执行全局纠错失败: {}",
                                            .parse = "解析全局纠错结果失败: {} ({})",
                                            .wait = "等待全局纠错失败: {}"};
inline constexpr JobTexts kExportReportTexts{
    .start = "启动导出脚本失败: {}", .failure = "导出失败: {}", .parse = "解析导出结果失败: {} ({})"};

// What `export` prints about the file it wrote; every key required.
struct ExportReportResult {
  std::string case_id;
  std::string report;
  std::string format;
  std::string output_path;
  std::uint64_t size_bytes = 0;
  std::uint64_t section_count = 0;
  std::uint64_t row_count = 0;
};

// Brings the case's parties up to date (whatever that does), then returns
// what `case-profile --case-id <id>` prints (PYTHONPATH the vault root), or
// "读取案件档案要素失败: {e}", child_error_text of that label, or
// "解析案件档案要素失败: {e} ({output})".
[[nodiscard]] Result<Json> get_case_profile(state::AppState& state, const std::string& case_id);

// Returns what `deliverable-lint --case-id <id> --config-stdin` prints for
// the document {content_markdown, doc_kind, table_rows (null when none)},
// or run_deliverable_job's texts with the label "格式规范体检失败".
[[nodiscard]] Result<Json> lint_deliverable(const state::AppState& state, const std::string& case_id,
                                            const std::string& doc_kind, const std::string& content_markdown,
                                            const std::optional<Json>& table_rows);

}  // namespace km::sidecar

template <>
struct km::args::RecordTraits<km::sidecar::ExportReportResult> {
  static const RecordSpec<km::sidecar::ExportReportResult>& spec();
};
