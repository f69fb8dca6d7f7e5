// The command line of a `core.cli` job and the run-to-completion frame that
// reads its one JSON answer. Every job of the case-processing tool is built
// here, so the interpreter, the UTF-8 environment, the working folder and the
// order of the global options are set in one place.
//
//   auto cmd = sidecar::core_cli_command(st, "filing-scan-incremental", {"--case-id", id});
//   auto value = sidecar::run_core_cli_json(std::move(cmd), texts);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "util/error.h"
#include "util/json.h"
#include "util/record/args_extra.h"
#include "util/text.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// Whether the job gets "--vault-root" after "--db" (`extract` does not).
enum class VaultRootOption { kPass, kOmit };

// Returns `<python> -m core.cli --db <db> [--vault-root <vault>] <subcommand>
// <options…>` with the working folder the vault root, PYTHONUTF8 and
// PYTHONIOENCODING set and standard input connected to nothing.
platform::Command core_cli_command(const std::filesystem::path& python, const std::filesystem::path& db_path,
                         const std::filesystem::path& vault_root, std::string_view subcommand,
                         const std::vector<std::string>& options, VaultRootOption vault = VaultRootOption::kPass);

// The same over the state's interpreter, database path and vault root.
platform::Command core_cli_command(const state::AppState& state, std::string_view subcommand,
                         const std::vector<std::string>& options, VaultRootOption vault = VaultRootOption::kPass);

// How a non-zero exit is told to the user.
enum class FailureRule {
  kTrimmedStderr,   // `failure` with the trimmed standard error
  kChildErrorText,  // child_error_text with `failure` as its label
};

// The failure texts of a job. Templates hold one "{}", except that `parse`
// may hold a second one, filled with the whole decoded standard output.
struct JobTexts {
  std::string_view start;    // the child could not be started: the system's text
  std::string_view failure;  // an exit other than 0 (a template, or a label; see `rule`)
  std::string_view parse;    // the output is not exactly one JSON value: the parser's text [, the output]
  // Reading or waiting failed after the child started; empty: `start` serves.
  std::string_view wait = {};
  FailureRule rule = FailureRule::kTrimmedStderr;
  // kTrimmedStderr only: a child that wrote no error output is given
  // silent_exit_reason instead of a blank reason.
  bool name_silent_exit = false;
};

// What a job hands the child beyond its command line.
struct CoreCliInput {
  // Written whole to standard input as compact JSON (keys in byte order, no
  // trailing line feed), then closed; a failed write is not reported, the
  // exit decides. None: standard input is connected to nothing.
  std::optional<Json> stdin_document;
};

// Runs the job to completion and returns the one JSON value it printed
// (white space around it allowed; invalid UTF-8 replaced first), or one of
// `texts` filled in.
[[nodiscard]] Result<Json> run_core_cli_json(platform::Command command, const JobTexts& texts, const CoreCliInput& input = {});

// The same, reading the output as the record `R` (read_text: the reader's
// message carries its line and column) instead of a free value.
template <typename R>
[[nodiscard]] Result<R> run_core_cli_record(platform::Command command, const JobTexts& texts, const CoreCliInput& input = {});

// Runs the job to completion and returns its standard output decoded (invalid
// UTF-8 replaced) but untrimmed, or the start, wait or failure text.
[[nodiscard]] Result<std::string> run_core_cli_output(platform::Command command, const JobTexts& texts,
                                                      const CoreCliInput& input = {});

// Returns `texts.parse` filled with the reader's message and the output.
std::string parse_failure_text(const JobTexts& texts, std::string_view error, std::string_view output);

// Returns the reason given for a failed child that wrote no error output:
// "任务被中断（子进程被信号 {n} 终止），未完成" when a signal ended it, else
// "子进程未返回错误详情（退出码 {code}）".
std::string silent_exit_reason(const platform::ExitStatus& status);

// Returns the user text of a child that exited with a non-zero code, from
// its decoded standard error: "{label}: 子进程未返回错误详情" when it is blank,
// the busy-database notice when it mentions a locked database anywhere (any
// letter case), else the label and the last line that carries information
// (a Python traceback's closing exception line), or the whole trimmed text
// when no line does.
std::string child_error_text(std::string_view label, std::string_view stderr_text);

// Returns the trimmed lines of `text` that carry information, in order: not
// blank, not a traceback header or `File "` frame line, not a marker line of
// only blanks, "^" and "~".
std::vector<std::string_view> filter_traceback_lines(std::string_view text);

// Runs a deliverable subcommand: `<subcommand> <args…> --config-stdin` with
// `config` on standard input; every failure is "{label}: {detail}" (the
// system's text, or the trimmed standard error), an output that is not one
// JSON value "{label}（JSON 解析失败）: {e}". Returns the printed value.
[[nodiscard]] Result<Json> run_deliverable_job(const state::AppState& state, std::string_view subcommand,
                                               const std::vector<std::string>& args, const Json& config,
                                               std::string_view label);

template <typename R>
Result<R> run_core_cli_record(platform::Command command, const JobTexts& texts, const CoreCliInput& input) {
  auto out = run_core_cli_output(std::move(command), texts, input);
  if (!out) return std::unexpected(out.error());
  auto record = args::read_text<R>(text::trim(*out));
  if (!record) return fail(parse_failure_text(texts, record.error().text, *out));
  return record;
}

}  // namespace km::sidecar
