// The organization jobs' runs over the core.cli frame.
#include "sidecar/organize_jobs.h"

#include <fmt/format.h>

#include <cstdio>

#include "state/app_state.h"
#include "util/text.h"

namespace km::sidecar {

namespace {

// Two ways of running a core.cli child and handing back its JSON. The plain run gives its texts
// and optional input document to run_core_cli_json, which settles the outcome. The saved-plan read
// drives run_steps itself, so a failing exit or unparsable output becomes a null plan plus one log
// line, while a run that could not be carried out stays an error. Both refuse a NUL before any
// command is built.
constexpr std::string_view kNulArgument = "参数含有 NUL 字符";

bool holds_nul(const std::vector<std::string>& options) {
  for (const auto& o : options) {
    // The search goes by the string's stored length, so a NUL in the middle or at the very end is
    // found too.
    if (o.find('\0') != std::string::npos) return true;
  }
  return false;
}

// The diagnostic a quiet "no plan" answer leaves for whoever reads the log.
void note_saved_plan_failure(std::string_view case_id, std::string_view why) {
  const std::string line = fmt::format("[sidecar] 读取语义整理预案未得到方案 (case {}): {}\n", case_id,
                                       text::trim(why).empty() ? std::string_view("无输出") : text::trim(why));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The last line of a child's error output that says something (a
// traceback's closing exception line).
std::string last_telling_line(std::string_view err) {
  const auto kept = filter_traceback_lines(err);
  // An empty result is logged as 无输出 by note_saved_plan_failure.
  return kept.empty() ? std::string() : std::string(kept.back());
}

}  // namespace

std::string semantic_plan_parse_error(std::string_view output, std::string_view error) {
  return fmt::format("解析语义整理方案失败: {} ({})", error, output);
}

Result<Json> run_organize_job(const state::AppState& state, std::string_view subcommand,
                              const std::vector<std::string>& options, const std::optional<Json>& stdin_document,
                              const JobTexts& texts) {
  if (holds_nul(options)) return fail(fmt::format(fmt::runtime(texts.start), kNulArgument));
  CoreCliInput input;
  input.stdin_document = stdin_document;
  return run_core_cli_json(core_cli_command(state, subcommand, options), texts, input);
}

Result<Json> get_saved_semantic_plan(const state::AppState& state, const std::string& case_id) {
  if (case_id.find('\0') != std::string::npos) {
    return fail(fmt::format(fmt::runtime(kSavedPlanStartText), kNulArgument));
  }
  auto ran = run_steps(core_cli_command(state, "semantic-organize-saved", {"--case-id", case_id}));
  if (!ran) return fail(fmt::format(fmt::runtime(kSavedPlanStartText), ran.error().text));
  const Json none = Json{{"plan", nullptr}};
  // The exit status is tested before the output: a child that printed a valid plan and then exited
  // with a failure still yields {"plan": null}.
  if (!ran->status.success()) {
    note_saved_plan_failure(case_id, last_telling_line(text::to_valid_utf8(ran->stderr_text)));
    return none;
  }
  auto value = parse_json(text::trim(text::to_valid_utf8(ran->stdout_text)));
  if (!value) {
    note_saved_plan_failure(case_id, value.error().text);
    return none;
  }
  return value;
}

}  // namespace km::sidecar
