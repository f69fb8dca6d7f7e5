// The redaction jobs and their result records.
#include "sidecar/redaction_jobs.h"

#include <fmt/format.h>

#include <algorithm>

#include "sidecar/core_cli.h"
#include "state/app_state.h"

namespace km::sidecar {

namespace {

// Runs the redaction scan, the export, the map backup and the two restores as core.cli children
// and turns what each prints into a typed record. Each public function only builds a command line;
// run_record then refuses arguments holding a NUL and hands the rest to run_core_cli_record with
// that job's texts. The specs at the end pair the field names of each result with the members that
// hold them. No state is kept between calls apart from those specs, built once each.
constexpr JobTexts kScanTexts{.start = "启动敏感词扫描失败: {}",
                              .failure = "敏感词扫描失败",
                              .parse = "解析扫描结果失败: {}",
                              .rule = FailureRule::kChildErrorText};
constexpr JobTexts kExportTexts{.start = "启动脱敏导出失败: {}",
                                .failure = "脱敏导出失败",
                                .parse = "解析脱敏导出结果失败: {} ({})",
                                .rule = FailureRule::kChildErrorText};
// Here and in the two restore texts, failure holds a {} and no rule is named; the scan and export
// texts instead pair a plain sentence with kChildErrorText.
constexpr JobTexts kBackupTexts{
    .start = "备份对照表失败: {}", .failure = "备份对照表失败: {}", .parse = "解析备份结果失败: {} ({})"};
constexpr JobTexts kRestoreTextTexts{.start = "启动文本还原失败: {}",
                                     .failure = "文本还原失败: {}",
                                     .parse = "解析还原结果失败: {} ({})",
                                     .wait = "等待文本还原失败: {}"};
constexpr JobTexts kRestoreFileTexts{
    .start = "启动文件还原失败: {}", .failure = "文件还原失败: {}", .parse = "解析文件还原结果失败: {} ({})"};

// The process module hands each argument over as a C string, so one holding
// U+0000 would reach the child cut short (another case, another file).
bool holds_nul(const platform::Command& cmd) {
  // Looks over the finished argument list, so whatever core_cli_command put there is checked along
  // with the ids and paths passed in. Values set with set_env, such as PYTHONPATH, are not looked
  // at.
  return std::any_of(cmd.args.begin(), cmd.args.end(),
                     [](const std::string& a) { return a.find('\0') != std::string::npos; });
}

// The one way the jobs below start a child, so the NUL check holds for all five. R picks the
// record the output is read into and must be named by the caller, since no parameter carries it.
template <typename R>
Result<R> run_record(platform::Command cmd, const JobTexts& texts, const CoreCliInput& input = {}) {
  // The text is known only at run time, hence fmt::runtime, and the compiler cannot check its
  // placeholders: start must hold no more than one {}, or fmt throws. For a scan the message is
  // "启动敏感词扫描失败: " followed by kNulArgumentText.
  if (holds_nul(cmd)) return fail(fmt::format(fmt::runtime(texts.start), kNulArgumentText));
  return run_core_cli_record<R>(std::move(cmd), texts, input);
}

}  // namespace

Result<RedactionScanResult> scan_case_redaction(const state::AppState& state, const std::string& case_id) {
  platform::Command cmd = core_cli_command(state, "redact-scan", {"--case-id", case_id});
  // Set on this command alone; the other jobs here run with the environment core_cli_command gives
  // them.
  cmd.set_env("PYTHONPATH", state.vault_root.string());
  return run_record<RedactionScanResult>(std::move(cmd), kScanTexts);
}

Result<RedactExportResult> export_redacted_bundle(const state::AppState& state, const RedactExportRun& run) {
  std::vector<std::string> options{"--case-id", run.case_id, "--mode", run.mode, "--output", run.output_path};
  // The flag is a negative one: include_summary true adds nothing, false appends --no-summary. It
  // takes no value, so it can follow the option pairs without shifting them.
  if (!run.include_summary) options.emplace_back("--no-summary");
  return run_record<RedactExportResult>(core_cli_command(state, "redact-export", options), kExportTexts);
}

Result<RedactBackupResult> export_redaction_map_backup(const state::AppState& state, const std::string& case_id,
                                                       const std::string& output_path) {
  return run_record<RedactBackupResult>(
      core_cli_command(state, "redact-backup", {"--case-id", case_id, "--output", output_path}), kBackupTexts);
}

// The text travels in a JSON document on standard input and only the case id is an argument. Its
// length is therefore not bound by the system's limit on arguments, and a NUL inside the text does
// not trip the check in run_record.
Result<RestoreTextResult> restore_redacted_text(const state::AppState& state, const std::string& case_id,
                                                const std::string& text) {
  Json document = Json::object();
  document["text"] = text;
  return run_record<RestoreTextResult>(core_cli_command(state, "redact-restore-text", {"--case-id", case_id}),
                                       kRestoreTextTexts, {.stdin_document = std::move(document)});
}

// Unlike the text restore, this passes only paths: the child reads and writes the files, and the
// record brings back counts and paths, not the content.
Result<RestoreFileResult> restore_redacted_file(const state::AppState& state, const std::string& case_id,
                                                const std::string& input_path, const std::string& output_path) {
  return run_record<RestoreFileResult>(
      core_cli_command(state, "redact-restore-file",
                       {"--case-id", case_id, "--input", input_path, "--output", output_path}),
      kRestoreFileTexts);
}

}  // namespace km::sidecar

namespace km::args {

using namespace km::sidecar;

// The static is built on the first call, safely even when threads race for it, and later calls
// return the same object. The quoted names are separate from the C++ members, so renaming a member
// leaves the name looked for unchanged. scanned_blocks alone is given a third argument; the braces
// make that zero a std::uint64_t, where a plain 0 would be an int.
const RecordSpec<RedactionScanResult>& RecordTraits<RedactionScanResult>::spec() {
  static const RecordSpec<RedactionScanResult> s("RedactionScanResult", {
      field("case_id", &RedactionScanResult::case_id),
      field("added", &RedactionScanResult::added),
      field("updated", &RedactionScanResult::updated),
      field("total_entries", &RedactionScanResult::total_entries),
      field("enabled_entries", &RedactionScanResult::enabled_entries),
      field("scanned_blocks", &RedactionScanResult::scanned_blocks, std::uint64_t{0}),
  });
  return s;
}

// A field added to RedactExportResult is not picked up by itself: it needs a line here too, under
// the name the child prints.
const RecordSpec<RedactExportResult>& RecordTraits<RedactExportResult>::spec() {
  static const RecordSpec<RedactExportResult> s("RedactExportResult", {
      field("case_id", &RedactExportResult::case_id),
      field("export_mode", &RedactExportResult::export_mode),
      field("output_path", &RedactExportResult::output_path),
      field("size_bytes", &RedactExportResult::size_bytes),
      field("docs_exported", &RedactExportResult::docs_exported),
      field("pages_exported", &RedactExportResult::pages_exported),
      field("total_replacements", &RedactExportResult::total_replacements),
      field("unique_tokens_used", &RedactExportResult::unique_tokens_used),
      field("enabled_rules", &RedactExportResult::enabled_rules),
      field("residual_warnings", &RedactExportResult::residual_warnings),
  });
  return s;
}

const RecordSpec<RedactBackupResult>& RecordTraits<RedactBackupResult>::spec() {
  static const RecordSpec<RedactBackupResult> s("RedactBackupResult", {
      field("case_id", &RedactBackupResult::case_id),
      field("output_path", &RedactBackupResult::output_path),
      field("entry_count", &RedactBackupResult::entry_count),
      field("size_bytes", &RedactBackupResult::size_bytes),
  });
  return s;
}

// Exact and fuzzy replacements are kept as separate fields, so a caller wanting the total has to
// add them. This record names no case, unlike the file restore's.
const RecordSpec<RestoreTextResult>& RecordTraits<RestoreTextResult>::spec() {
  static const RecordSpec<RestoreTextResult> s("RestoreTextResult", {
      field("restored_text", &RestoreTextResult::restored_text),
      field("exact_replacements", &RestoreTextResult::exact_replacements),
      field("fuzzy_replacements", &RestoreTextResult::fuzzy_replacements),
      field("unique_tokens_restored", &RestoreTextResult::unique_tokens_restored),
      field("unresolved_tokens", &RestoreTextResult::unresolved_tokens),
  });
  return s;
}

// Differs from the text restore's record: it has paths, format and size in place of the restored
// text, and no unique_tokens_restored, so the two cannot share one spec.
const RecordSpec<RestoreFileResult>& RecordTraits<RestoreFileResult>::spec() {
  static const RecordSpec<RestoreFileResult> s("RestoreFileResult", {
      field("case_id", &RestoreFileResult::case_id),
      field("input_path", &RestoreFileResult::input_path),
      field("output_path", &RestoreFileResult::output_path),
      field("format", &RestoreFileResult::format),
      field("exact_replacements", &RestoreFileResult::exact_replacements),
      field("fuzzy_replacements", &RestoreFileResult::fuzzy_replacements),
      field("unresolved_tokens", &RestoreFileResult::unresolved_tokens),
      field("size_bytes", &RestoreFileResult::size_bytes),
  });
  return s;
}

}  // namespace km::args
