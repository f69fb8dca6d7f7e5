// The case analysis job: its start (a new "anm_" id in the registry and a
// detached worker thread) and the worker, which runs the extraction and audit
// children one after another, turns each progress line into an
// "analysis-event" and ends the job with exactly one final event after
// leaving the registry. Its own file because it is the one cancellable case
// job; the run-to-completion ones are in case_jobs.h.
//
//   auto id = sidecar::start_analysis_job(state_ptr, std::move(job));
//   // → "anm_…" at once; the rest arrives as "analysis-event"
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/import/detached_thread.h"
#include "platform/process.h"
#include "state/job_events.h"
#include "state/job_registry.h"
#include "util/error.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// One child of an analysis: the text announced before it, its subcommand
// and the options after it, and its standard-input document (model runs only).
struct AnalysisStep {
  std::string message;
  std::string subcommand;
  std::vector<std::string> options;
  std::optional<std::string> stdin_document;
};

// What the worker owns. `job_id` and `job` are set by start_analysis_job.
struct AnalysisJob {
  std::string job_id;
  std::string case_id;
  std::string action;
  std::filesystem::path python_path;
  std::filesystem::path vault_root;
  std::filesystem::path db_path;
  std::vector<AnalysisStep> steps;
  std::shared_ptr<state::JobHandle> job;
};

// How a step ended when it did not succeed: cancelled, or failed with the
// text the final event carries. A flag, not a text, so that a child whose
// error output happens to read like a cancel is still a failure.
struct AnalysisStepFailure {
  bool cancelled = false;
  std::string text;
};

// Registers the job under a new id ("anm_" and ten random hexadecimal
// digits) and starts its worker on a thread of its own; returns the id at
// once. A worker that cannot be started unregisters the job again and fails
// with "后台任务执行异常: {e}".
[[nodiscard]] Result<std::string> start_analysis_job(const std::shared_ptr<state::AppState>& state, AnalysisJob job,
                                                     const ThreadStarter& start_thread = start_detached_thread);

// The worker's body: each step's "running" text, then its child; a failed
// step, or a cancel before the next one, ends the job. Removes the job from the registry, then sends the final
// event ("completed", "cancelled" or "failed" with "分析失败: {e}"). Never
// fails or throws: a failure of the worker itself ("分析失败: 后台任务执行异常:
// {e}") also leaves no child running and no job registered.
void run_analysis_job(state::AppState& state, AnalysisJob job) noexcept;

// Runs one step's child as the job's current child, handing every progress
// line to `emit`. Returns success, a cancel, or the failure text:
// "无法启动分析引擎 ({subcommand}): {e}", the system's text of a failed wait,
// the trimmed standard error, or "分析子进程异常退出 (code={code})" with the
// signed code (a death by signal reads -N).
[[nodiscard]] std::expected<void, AnalysisStepFailure> run_analysis_engine(
    state::JobHandle& job, const platform::Command& command, std::string_view subcommand,
    const std::optional<std::string>& stdin_document, const state::AnalysisEventEmitter& emit);

// One progress line of the tool's event stream.
struct AnalysisLine {
  std::string message;
  std::optional<std::uint64_t> done;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> total_tokens;
  bool operator==(const AnalysisLine&) const = default;
};

// Returns the line's report: `message` when it is a string, else "处理中…";
// each counter when it is a non-negative integer, else none. None for a
// line that is blank, not valid UTF-8 or not JSON (it is skipped).
std::optional<AnalysisLine> parse_analysis_line(std::string_view line);

}  // namespace km::sidecar
