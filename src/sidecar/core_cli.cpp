// The core.cli command line and its run-to-completion frame.
#include "sidecar/core_cli.h"

#include <fmt/format.h>

#include "state/app_state.h"
#include "util/text.h"

namespace km::sidecar {

namespace fs = std::filesystem;

namespace {

// Returns `label` as literal text of a template: its braces doubled.
std::string as_template(std::string_view label) {
  // For example "a{b}" becomes "a{{b}}", which fmt prints as "a{b}" again instead of looking for
  // an argument.
  std::string out;
  for (char c : label) {
    out.push_back(c);
    if (c == '{' || c == '}') out.push_back(c);
  }
  return out;
}

}  // namespace

platform::Command core_cli_command(const fs::path& python, const fs::path& db_path, const fs::path& vault_root,
                         std::string_view subcommand, const std::vector<std::string>& options, VaultRootOption vault) {
  platform::Command cmd = platform::build_sidecar_command(python);
  cmd.args = {"-m", "core.cli", "--db", db_path.string()};
  // The vault root is a global option and so goes before the subcommand. Leaving it out does not
  // change the working folder, which is the vault root in both cases.
  if (vault == VaultRootOption::kPass) {
    cmd.args.push_back("--vault-root");
    cmd.args.push_back(vault_root.string());
  }
  cmd.args.emplace_back(subcommand);
  cmd.args.insert(cmd.args.end(), options.begin(), options.end());
  cmd.working_dir = vault_root;
  // A child that reads standard input without being given a document sees its end at once instead
  // of waiting.
  cmd.stdin_mode = platform::Stdio::kNull;
  return cmd;
}

platform::Command core_cli_command(const state::AppState& state, std::string_view subcommand,
                         const std::vector<std::string>& options, VaultRootOption vault) {
  return core_cli_command(state.python_path, state::get_db_path(state), state.vault_root, subcommand, options, vault);
}

Result<std::string> run_core_cli_output(platform::Command command, const JobTexts& texts, const CoreCliInput& input) {
  platform::RunOptions options;
  if (input.stdin_document) options.stdin_document = dump_compact(*input.stdin_document);
  auto ran = platform::run_steps(std::move(command), options);
  if (!ran) {
    // Without a wait text, starting and collecting are one step for the user.
    const bool waited = ran.error().step == platform::RunStep::kWait && !texts.wait.empty();
    // The templates are chosen at run time, so fmt checks them here and not at compile time: a
    // malformed one throws. The system's text goes in as an argument, so braces in it are
    // harmless.
    return fail(fmt::format(fmt::runtime(waited ? texts.wait : texts.start), ran.error().text));
  }
  if (!ran->status.success()) {
    const std::string err = text::to_valid_utf8(ran->stderr_text);
    if (texts.rule == FailureRule::kChildErrorText) return fail(child_error_text(texts.failure, err));
    // `said` is a view into `err`, which must stay alive until the text is formatted.
    const std::string_view said = text::trim(err);
    return fail(fmt::format(fmt::runtime(texts.failure), said.empty() && texts.name_silent_exit ? silent_exit_reason(ran->status) : std::string(said)));
  }
  return text::to_valid_utf8(ran->stdout_text);
}

std::string parse_failure_text(const JobTexts& texts, std::string_view error, std::string_view output) {
  // A template with one "{}" leaves the output argument unused.
  return fmt::format(fmt::runtime(texts.parse), error, output);
}

Result<Json> run_core_cli_json(platform::Command command, const JobTexts& texts, const CoreCliInput& input) {
  auto out = run_core_cli_output(std::move(command), texts, input);
  if (!out) return std::unexpected(out.error());
  // Just the parser sees the trimmed view; the failure text below gets the output whole.
  auto value = parse_json(text::trim(*out));
  if (!value) return fail(parse_failure_text(texts, value.error().text, *out));
  return value;
}

// The results are views into `text`, so the caller must keep its buffer alive while using them.
std::vector<std::string_view> filter_traceback_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  // A last line without a line feed ends at size(), which moves `pos` to size() + 1 and stops the
  // loop. For "a\nb" the passes start at 0 and 2, and `pos` is then 4, past the size of 3.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text::trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.starts_with("Traceback (most recent call last):") || line.starts_with("File \"")) {
      continue;
    }
    if (line.find_first_not_of(" ^~") == std::string_view::npos) continue;
    kept.push_back(line);
  }
  return kept;
}

std::string silent_exit_reason(const platform::ExitStatus& status) {
  // A child killed from outside (the system, the user, a closed session)
  // leaves no error output: the reason is that it was stopped, never blank.
  if (status.signal != 0) return fmt::format("任务被中断（子进程被信号 {} 终止），未完成", status.signal);
  return fmt::format("子进程未返回错误详情（退出码 {}）", status.code);
}

// The lock check comes first and searches the whole text, so a locked database is recognised
// wherever a traceback mentions it. Otherwise the last kept line wins: a traceback with the source
// line "g()" and the closing line "ValueError: bad" gives "{label}: ValueError: bad".
std::string child_error_text(std::string_view label, std::string_view stderr_text) {
  const std::string_view t = text::trim(stderr_text);
  if (t.empty()) return fmt::format("{}: 子进程未返回错误详情", label);
  // The lowered copy serves the search alone; the user sees the original letter case.
  const std::string low = text::ascii_lower(t);
  if (low.find("database is locked") != std::string::npos || low.find("database table is locked") != std::string::npos) {
    return fmt::format("{}: 案件数据库正忙（后台任务正在写入），请稍候几秒再试", label);
  }
  const auto kept = filter_traceback_lines(t);
  return fmt::format("{}: {}", label, kept.empty() ? t : kept.back());
}

Result<Json> run_deliverable_job(const state::AppState& state, std::string_view subcommand,
                                 const std::vector<std::string>& args, const Json& config, std::string_view label) {
  std::vector<std::string> options = args;
  options.emplace_back("--config-stdin");
  // JobTexts holds views, so `detail` and `parse` are named locals that outlive the run; a
  // temporary in their place would leave the views dangling. The label's braces are doubled
  // because both strings are parsed as templates later.
  const std::string detail = as_template(label) + ": {}";
  const std::string parse = as_template(label) + "（JSON 解析失败）: {}";
  // `start` and `wait` are the same template, so the user reads one wording for either step.
  // `parse` has a single "{}", which leaves the child's output out of the message.
  const JobTexts texts{.start = detail, .failure = detail, .parse = parse, .wait = detail};
  return run_core_cli_json(core_cli_command(state, subcommand, options), texts, {.stdin_document = config});
}

}  // namespace km::sidecar
