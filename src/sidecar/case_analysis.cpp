// The case analysis job and its worker.
#include "sidecar/case_analysis.h"

#include <fmt/format.h>

#include "sidecar/core_cli.h"
#include "state/app_state.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace km::sidecar {

namespace {

std::optional<std::uint64_t> counter(const Json& line, std::string_view key) {
  const Json* v = member(line, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<AnalysisLine> parse_analysis_line(std::string_view raw) {
  // A line that is not UTF-8 is one bad report, not a reason to stop reading
  // the child: the stream is drained to its end either way.
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  const std::string_view line = text::trim(raw);
  if (line.empty()) return std::nullopt;
  auto value = parse_json(line);
  if (!value) return std::nullopt;
  AnalysisLine out;
  out.message = value->is_object() ? string_member(*value, "message").value_or("处理中…") : "处理中…";
  if (value->is_object()) {
    out.done = counter(*value, "done");
    out.total = counter(*value, "total");
    out.total_tokens = counter(*value, "total_tokens");
  }
  return out;
}

std::expected<void, AnalysisStepFailure> run_analysis_engine(state::JobHandle& job, const platform::Command& command,
                                                             std::string_view subcommand,
                                                             const std::optional<std::string>& stdin_document,
                                                             const state::AnalysisEventEmitter& emit) {
  auto failed = [](std::string text) { return std::unexpected(AnalysisStepFailure{false, std::move(text)}); };
  auto ran = state::run_job_child(job, command, stdin_document, [&](std::string_view raw) {
    if (auto line = parse_analysis_line(raw)) emit("running", line->done, line->total, line->total_tokens, line->message);
  });
  if (!ran) {
    if (ran.error().step == platform::RunStep::kStart) {
      return failed(fmt::format("无法启动分析引擎 ({}): {}", subcommand, ran.error().text));
    }
    return failed(ran.error().text);
  }
  if (ran->cancelled) return std::unexpected(AnalysisStepFailure{true, {}});
  if (ran->status.success()) return {};
  const std::string err = text::to_valid_utf8(ran->stderr_text);
  const std::string_view trimmed = text::trim(err);
  if (!trimmed.empty()) return failed(std::string(trimmed));
  return failed(fmt::format("分析子进程异常退出 (code={})", ran->status.signed_code()));
}

namespace {

void run_steps_and_finish(state::AppState& state, const AnalysisJob& job, const state::AnalysisEventEmitter& emit) {
  std::expected<void, AnalysisStepFailure> outcome;
  if (job.steps.empty()) outcome = std::unexpected(AnalysisStepFailure{false, "未知分析动作"});
  for (const AnalysisStep& step : job.steps) {
    // A cancel that came while the previous child ended announces no next step.
    if (job.job->cancelled()) {
      outcome = std::unexpected(AnalysisStepFailure{true, {}});
      break;
    }
    emit("running", std::nullopt, std::nullopt, std::nullopt, step.message);
    platform::Command cmd = core_cli_command(job.python_path, job.db_path, job.vault_root, step.subcommand, step.options);
    outcome = run_analysis_engine(*job.job, cmd, step.subcommand, step.stdin_document, emit);
    if (!outcome) break;
  }
  // Out of the registry first: a cancel after the final event finds nothing.
  state.jobs.remove_job(job.job_id, *job.job);
  if (outcome) {
    emit("completed", std::nullopt, std::nullopt, std::nullopt, "分析任务已全部完成！");
  } else if (outcome.error().cancelled) {
    emit("cancelled", std::nullopt, std::nullopt, std::nullopt, "分析任务已中止");
  } else {
    emit("failed", std::nullopt, std::nullopt, std::nullopt, fmt::format("分析失败: {}", outcome.error().text));
  }
}

// The end of a job whose worker failed: no child left running, out of the
// registry, then the final event with the failure's text.
void abandon(state::AppState& state, const AnalysisJob& job, const state::AnalysisEventEmitter& emit,
             std::string_view what) noexcept {
  try {
    if (auto child = state::take_job_child(*job.job)) child->kill();
    state.jobs.remove_job(job.job_id, *job.job);
    emit("failed", std::nullopt, std::nullopt, std::nullopt,
         fmt::format("分析失败: 后台任务执行异常: {}", text::to_valid_utf8(what)));
  } catch (...) {
    // Nothing is left to tell it to.
  }
}

}  // namespace

void run_analysis_job(state::AppState& state, AnalysisJob job) noexcept {
  // Never throws: on a detached thread an exception would end the program.
  try {
    const state::AnalysisEventEmitter emit(state, job.job_id, job.case_id, job.action);
    try {
      run_steps_and_finish(state, job, emit);
    } catch (const std::exception& e) {
      abandon(state, job, emit, e.what());
    } catch (...) {
      abandon(state, job, emit, "unknown exception");
    }
  } catch (...) {
    try {
      state.jobs.remove_job(job.job_id, *job.job);
    } catch (...) {
      // The registry itself failed: nothing more can be done here.
    }
  }
}

Result<std::string> start_analysis_job(const std::shared_ptr<state::AppState>& state_ptr, AnalysisJob job,
                                       const ThreadStarter& start_thread) {
  state::AppState& st = *state_ptr;
  job.job_id = "anm_" + crypto::random_uuid_hex().substr(0, 10);
  job.job = state::register_job(st, job.job_id);
  const std::string id = job.job_id;
  const std::shared_ptr<state::JobHandle> handle = job.job;
  auto started = start_thread([state_ptr, job = std::move(job)]() mutable { run_analysis_job(*state_ptr, std::move(job)); });
  if (!started) {
    // Nothing will ever end this job: a cancel must not find it.
    st.jobs.remove_job(id, *handle);
    return failf("后台任务执行异常: {}", started.error().text);
  }
  return id;
}

}  // namespace km::sidecar
