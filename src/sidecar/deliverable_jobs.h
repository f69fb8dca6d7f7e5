// The deliverable jobs and the case graph job: one core.cli child each, run
// to completion through run_deliverable_job (the graph through the plain
// frame), answered with the one JSON value the child printed.
//
//   auto outline = sidecar::generate_deliverable_outline(st, case_id, params, std::nullopt);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/core_cli.h"
#include "util/error.h"
#include "util/json.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

inline constexpr std::string_view kOutlineLabel = "生成文书大纲失败";
inline constexpr std::string_view kDraftLabel = "生成正式文书失败";
inline constexpr std::string_view kReviseLabel = "局部修订文书失败";
inline constexpr std::string_view kWordExportLabel = "导出法院标准 Word 文档失败";

inline constexpr JobTexts kCaseGraphTexts{.start = "启动关系图生成失败: {}",
                                          .failure = "生成案件关系图失败: {}",
                                          .parse = "解析案件关系图失败: {} ({})",
                                          .wait = "等待关系图生成失败: {}"};

// Returns the case's `security_level`: the case list read after the database
// is initialised, the id matched byte for byte ("案件不存在: {id}" otherwise).
[[nodiscard]] Result<std::string> case_security_level(const state::AppState& state, const std::string& case_id);

// Returns {lawyer_profile, options: {thinking ("disabled" when none)},
// params (unchanged, null kept), vlm: the case's "llm" route}, or the case
// lookup's or the route's text.
[[nodiscard]] Result<Json> deliverable_llm_config(const state::AppState& state, const std::string& case_id,
                                                  Json params, std::optional<std::string> thinking);

// `deliverable-outline --case-id C`.
[[nodiscard]] Result<Json> generate_deliverable_outline(const state::AppState& state, const std::string& case_id,
                                                        Json params, std::optional<std::string> thinking);
// `deliverable-draft --case-id C --deliverable-id D`.
[[nodiscard]] Result<Json> generate_deliverable_draft(const state::AppState& state, const std::string& case_id,
                                                      const std::string& deliverable_id, Json params,
                                                      std::optional<std::string> thinking);
// `deliverable-revise --case-id C --deliverable-id D`, params {instruction}.
[[nodiscard]] Result<Json> revise_deliverable_draft(const state::AppState& state, const std::string& case_id,
                                                    const std::string& deliverable_id, const std::string& instruction,
                                                    std::optional<std::string> thinking);
// `deliverable-export-docx --deliverable-id D --output O` with {lawyer_profile};
// the output is passed on even when empty (the tool refuses it).
[[nodiscard]] Result<Json> export_deliverable_docx(const state::AppState& state, const std::string& deliverable_id,
                                                   const std::string& output_path);
// `deliverable-export-markdown --case-id C --output O` with {content_markdown,
// doc_kind, lawyer_profile, title}.
[[nodiscard]] Result<Json> export_markdown_deliverable_docx(const state::AppState& state, const std::string& case_id,
                                                            const std::string& doc_kind, const std::string& title,
                                                            const std::string& content_markdown,
                                                            const std::string& output_path);

// The file name stem made from a title: its first 48 scalars, the nine
// characters no file system of ours takes and every control character
// (U+0000–U+001F, U+007F) replaced by "_", trimmed; "法律文书" when empty.
std::string deliverable_file_stem(std::string_view title);

// The first of "{stem}.docx", "{stem}_2.docx" … "{stem}_999.docx" in `folder`
// that names nothing, or "{label}: 同名文件过多" when all of them are taken:
// an export never overwrites an earlier one.
[[nodiscard]] Result<std::filesystem::path> free_deliverable_path(const std::filesystem::path& folder,
                                                                  std::string_view stem);

// The output path of a Markdown export: `output_path` unchanged when given and
// not blank; else a free name from the title in the case's export folder
// (created; a failure to create it is left to the job's own write).
[[nodiscard]] Result<std::string> markdown_export_path(const state::AppState& state, const std::string& case_id,
                                                       const std::string& title,
                                                       const std::optional<std::string>& output_path);

}  // namespace km::sidecar
