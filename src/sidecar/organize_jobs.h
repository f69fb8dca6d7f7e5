// The dossier organization, filing and semantic organization jobs: one
// core.cli child each, run to completion in the frame of core_cli.h. The
// command layer builds their options and documents from the request records;
// the texts and the two runs that differ from the plain frame live here.
//
//   auto plan = sidecar::run_organize_job(st, "filing-propose", options, std::nullopt, sidecar::kProposeFilingTexts);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sidecar/core_cli.h"
#include "util/error.h"
#include "util/json.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

inline constexpr JobTexts kDetectCatalogsTexts{.start = "启动证据目录检测失败: {}",
                                               .failure = "检测证据目录失败: {}",
                                               .parse = "解析证据目录检测结果失败: {} ({})",
                                               .wait = "等待证据目录检测失败: {}"};
inline constexpr JobTexts kProposeOrganizeTexts{.start = "启动卷宗整理分析失败: {}",
                                                .failure = "生成整理方案失败: {}",
                                                .parse = "解析整理方案失败: {} ({})",
                                                .wait = "等待卷宗整理分析失败: {}"};
inline constexpr JobTexts kApplyOrganizeTexts{.start = "启动卷宗整理写库失败: {}",
                                              .failure = "执行卷宗整理失败: {}",
                                              .parse = "解析整理结果失败: {} ({})",
                                              .wait = "等待卷宗整理写库失败: {}"};
inline constexpr JobTexts kProposeFilingTexts{.start = "启动案卷归位预案脚本失败: {}",
                                              .failure = "生成归位预案失败: {}",
                                              .parse = "解析归位预案 JSON 失败: {}"};
inline constexpr JobTexts kExportFoldersTexts{.start = "启动标准案卷导出失败: {}",
                                              .failure = "导出实体案卷失败: {}",
                                              .parse = "解析实体案卷导出结果失败: {}",
                                              .wait = "等待标准案卷导出失败: {}",
                                              .name_silent_exit = true};
inline constexpr JobTexts kProposeSemanticTexts{.start = "启动文件语义理解整理失败: {}",
                                                .failure = "文件语义理解分析失败: {}",
                                                .parse = "解析语义整理方案失败: {} ({})",
                                                .wait = "等待文件语义理解整理失败: {}"};
inline constexpr JobTexts kApplySemanticTexts{.start = "启动语义整理写库失败: {}",
                                              .failure = "应用语义整理失败: {}",
                                              .parse = "解析语义整理写库结果失败: {}",
                                              .wait = "等待语义整理写库失败: {}"};
inline constexpr JobTexts kExportSemanticTexts{.start = "启动自定义语义目录导出失败: {}",
                                               .failure = "导出自定义语义目录失败: {}",
                                               .parse = "解析自定义语义目录导出结果失败: {}",
                                               .wait = "等待自定义语义目录导出失败: {}"};

// The start text of the saved-plan read, the one failure it reports.
inline constexpr std::string_view kSavedPlanStartText = "读取语义整理预案失败: {}";

// Returns "解析语义整理方案失败: {error} ({output})", the output untrimmed.
std::string semantic_plan_parse_error(std::string_view output, std::string_view error);

// Runs `subcommand` with `options` (and `stdin_document`, keys in byte order,
// when given) and returns the one JSON value it printed, or one of `texts`.
// An option holding U+0000 is refused with the start text before any child
// starts: the operating system would cut the argument there and run the job
// on a different case or folder than the one asked for.
[[nodiscard]] Result<Json> run_organize_job(const state::AppState& state, std::string_view subcommand,
                                            const std::vector<std::string>& options,
                                            const std::optional<Json>& stdin_document, const JobTexts& texts);

// Returns what `semantic-organize-saved --case-id <id>` printed, or
// {"plan": null} when the child exits with another code than 0 or prints no
// single JSON value (the view shows "no plan"); that quiet answer still leaves
// one "[sidecar] …" line on standard error. Fails only when the child cannot
// be started or its output collected.
[[nodiscard]] Result<Json> get_saved_semantic_plan(const state::AppState& state, const std::string& case_id);

}  // namespace km::sidecar
