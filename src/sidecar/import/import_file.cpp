// The import of one file: run folder, engine run, classification of its end,
// ingest and extract.
#include "sidecar/import/import_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "db/core/file_digest.h"
#include "native_doc/workbook.h"
#include "sidecar/core_cli.h"
#include "sidecar/import/engine_events.h"
#include "sidecar/import/file_checks.h"
#include "state/app_state.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace km::sidecar {

namespace fs = std::filesystem;

namespace {

// A report larger than this is not one an engine wrote.
constexpr std::size_t kMaxReportBytes = 16 * 1024 * 1024;

// The source SHA-256 the report in `folder` records, if any.
std::optional<std::string> report_digest(const fs::path& folder) {
  auto text = files::read_regular_file(folder / kQaReportFileName, kMaxReportBytes);
  if (!text) return std::nullopt;
  auto report = parse_json(*text);
  if (!report || !report->is_object()) return std::nullopt;
  auto digest = report->find("source_sha256");
  if (digest == report->end() || !digest->is_string()) return std::nullopt;
  return text::ascii_lower(digest->get<std::string>());
}

// Whether a run of the content with `digest` may write into `folder`: it
// holds no run yet, or a run of the same content (whose page images the new
// run writes again as they were).
bool may_run_in(const fs::path& folder, const std::optional<std::string>& digest) {
  if (!has_entry(folder / kQaReportFileName)) return !has_entry(folder / kBlocksFileName);
  if (!digest) return false;
  const auto recorded = report_digest(folder);
  return recorded && *recorded == *digest;
}

// The run folders the items of this process hold.
struct ClaimedFolders {
  std::mutex mu;
  std::set<std::string> held;
};

ClaimedFolders& claimed_folders() {
  static ClaimedFolders folders;
  return folders;
}

std::string claim_key(const fs::path& folder) { return folder.lexically_normal().string(); }

std::optional<std::string> trimmed_option(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t = text::trim_copy(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string trimmed_output(const std::string& bytes) { return text::trim_copy(text::to_valid_utf8(bytes)); }

std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// A core.cli step of the item (ingest, extract) started ahead of its turn,
// with its own command line: it loads its modules while the step before runs
// (a child's start costs more than a one-page file's whole work), then waits
// for kCliGoLine on its standard input before it touches anything. Released,
// it runs to completion as platform::run would run it; destroyed unreleased,
// its input ends without the line and it exits with nothing done. A child
// that could not be started ahead is started when released.
class HeldCliStep {
 public:
  explicit HeldCliStep(platform::Command command) : command_(std::move(command)) {
    platform::Command held = command_;
    held.set_env(kCliHoldVar, "1");
    held.stdin_mode = platform::Stdio::kPipe;
    held.stdout_mode = platform::Stdio::kPipe;
    held.stderr_mode = platform::Stdio::kPipe;
    if (auto started = platform::spawn(held)) child_ = std::move(*started);
  }
  HeldCliStep(const HeldCliStep&) = delete;
  HeldCliStep& operator=(const HeldCliStep&) = delete;
  // The child reaps itself in the background (platform::Child).
  ~HeldCliStep() { child_.reset(); }

  // Runs the step now; fails with the system's text when it cannot be
  // started or its end cannot be learnt, like platform::run.
  Result<platform::RunOutput> run() {
    if (!child_) return platform::run(command_);
    std::unique_ptr<platform::Child> child = std::move(child_);
    {
      platform::StdinPipe in = child->take_stdin();
      // A child that already ended (a broken module) shows in its status.
      (void)in.write_all(kCliGoLine);
    }
    platform::RunOutput out;
    try {
      platform::OutputCollector errors(child->take_stderr());
      platform::OutputCollector output(child->take_stdout());
      out.stdout_text = output.finish();
      out.stderr_text = errors.finish();
    } catch (const std::system_error& e) {
      child->kill();
      (void)child->wait();
      return fail(platform::stream_thread_failure_text(e.what()));
    }
    auto status = child->wait();
    if (!status) return fail(std::move(status.error().text));
    out.status = *status;
    return out;
  }

 private:
  platform::Command command_;
  std::unique_ptr<platform::Child> child_;
};

// The texts of the three categories that come with advice. An item failing
// with one of them pauses the batch (quota, key or model) or raises an alert
// (network); the front end shows the advice as it is.
struct CategoryTexts {
  std::string_view category;
  std::string_view progress;
  std::string_view detail;
};

constexpr CategoryTexts kAdvisedCategories[] = {
    {kQuotaExhausted, "算力额度已耗尽（已完成页已保留断点缓存，未转本地 OCR；充值或换 Key 后可一键续传）",
     "算力额度已耗尽（或 API 账户余额不足），已暂停转录并保留已完成页进度，未降级使用本地 OCR。"
     "请前往「账号中心」兑换点数或更换 API Key 后点击「仅重试失败项」继续。"},
    {kNetworkError, "网络连接中断或超时（已完成页已保留断点缓存，未转本地 OCR；恢复网络后可一键续传）",
     "网络连接中断或云端服务响应超时，已暂停并保留已完成页断点缓存，未降级使用本地 OCR。"
     "请恢复网络后点击「仅重试失败项」继续转录。"},
    {kAuthOrModelError, "API Key 无效或所选模型不支持视觉输入（未转本地 OCR；请在设置检查模型/Key）",
     "当前 API Key 无效，或所选模型不支持图像视觉解析（例如误选了纯文本模型），未降级使用本地 OCR。"
     "请在「设置 → 算力与本地库」检查 Key 或切换为视觉模型（如 qwen3-vl-plus / 官方内置算力）。"},
};

// The category of an engine that ended without usable output: its exit code
// for the three known codes, else what its events last reported, else the
// signed exit code.
std::string classify_engine_end(const platform::ExitStatus& status, const EngineEventTally& tally) {
  if (status.signal == 0) {
    if (status.code == 4) return std::string(kQuotaExhausted);
    if (status.code == 5) return std::string(kNetworkError);
    if (status.code == 6) return std::string(kAuthOrModelError);
  }
  if (tally.last_error_category) return *tally.last_error_category;
  return fmt::format("RUNNER_EXIT_{}", status.signed_code());
}

// Emits the item's events with its fixed identity and the tally's numbers.
class ItemReporter {
 public:
  ItemReporter(const state::AppState& state, const state::ImportProgressContext& context)
      : state_(state), context_(context) {}

  // No numbers at all ("starting", "spawn_error").
  void bare(std::string_view stage, std::string_view event, std::string_view message) const {
    state::emit_import_progress(state_, context_, {.stage = stage, .event = event, .message = message});
  }
  // The tally's total and tokens; the page only when `with_page`.
  void counted(std::string_view stage, std::string_view event, std::string_view message, const EngineEventTally& tally,
               bool with_page) const {
    state::emit_import_progress(state_, context_,
                                {.stage = stage,
                                 .event = event,
                                 .page = with_page ? tally.last_total : std::nullopt,
                                 .total = tally.last_total,
                                 .total_tokens = tally.total_tokens,
                                 .message = message});
  }

 private:
  const state::AppState& state_;
  const state::ImportProgressContext& context_;
};

ImportItemOutcome cancelled(const ItemReporter& report, const EngineEventTally& tally, std::string message) {
  report.counted("cancelled", "item_cancelled", message, tally, false);
  return ImportCancelled{};
}

ImportItemOutcome failed(const ItemReporter& report, const EngineEventTally& tally, std::string_view event,
                         std::string category, std::string message, std::string_view shown,
                         std::optional<std::string> detail = std::nullopt) {
  report.counted("failed", event, shown, tally, false);
  return ImportFailed{std::move(category), std::move(message), std::move(detail)};
}

std::vector<std::string> ingest_options(const ImportFileInput& in, const fs::path& run_folder) {
  std::vector<std::string> opts = {"--case-id", in.case_id, "--output-dir", run_folder.string(), "--source-file",
                                   in.source_path.string()};
  if (in.replace) opts.emplace_back("--replace");
  const std::pair<const char*, const std::optional<std::string>*> optional_texts[] = {
      {"--submitting-party", &in.submitting_party},
      {"--party-reason", &in.party_reason},
      {"--material-role", &in.material_role},
      {"--pinned-folder-key", &in.pinned_folder_key},
  };
  for (const auto& [flag, value] : optional_texts) {
    if (auto t = trimmed_option(*value)) {
      opts.emplace_back(flag);
      opts.push_back(std::move(*t));
    }
  }
  return opts;
}

}  // namespace

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                                std::string_view::npos;
}

std::string run_folder_stem(std::string stem) {
  if (!is_plain_component(stem) || !text::is_valid_utf8(stem)) return "evidence";
  return stem;
}

std::optional<RunFolderClaim> RunFolderClaim::try_take(const fs::path& folder) {
  auto& folders = claimed_folders();
  std::lock_guard lock(folders.mu);
  if (!folders.held.insert(claim_key(folder)).second) return std::nullopt;
  return RunFolderClaim(folder);
}

RunFolderClaim::RunFolderClaim(RunFolderClaim&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

RunFolderClaim::~RunFolderClaim() {
  if (!held_) return;
  auto& folders = claimed_folders();
  std::lock_guard lock(folders.mu);
  folders.held.erase(claim_key(path_));
}

fs::path runs_root(const fs::path& db_path, const fs::path& vault_root) {
  if (db_path.empty() || db_path == db_path.root_path()) return vault_root / "runs";
  // Absolute, because the engines run in the vault and must see the same folder.
  std::error_code ec;
  const fs::path absolute = fs::absolute(db_path, ec);
  return (ec ? db_path : absolute).parent_path() / "runs";
}

RunFolderClaim choose_run_folder(const fs::path& runs, const std::string& case_id, const std::string& file_stem,
                                 const fs::path& source) {
  const fs::path case_runs = runs / case_id;
  const std::string stem = run_folder_stem(file_stem);
  const auto digest = db::file_sha256_hex(source);
  // The folder of this name, then (another file of the same stem, a run of
  // other content, a busy folder) one of its own, the same one whenever this
  // content comes back.
  std::vector<fs::path> candidates = {case_runs / stem};
  if (digest) candidates.push_back(case_runs / (stem + "_" + digest->substr(0, 8)));
  for (const auto& candidate : candidates) {
    // Taken first, so no other item can start a run in it while it is judged.
    if (auto claim = RunFolderClaim::try_take(candidate)) {
      if (may_run_in(candidate, digest)) return std::move(*claim);
    }
  }
  // Random digits: a folder nobody has used, the first free one.
  while (true) {
    const fs::path fresh = case_runs / (stem + "_" + crypto::random_uuid_hex().substr(0, 8));
    if (auto claim = RunFolderClaim::try_take(fresh)) {
      if (!has_entry(fresh)) return std::move(*claim);
    }
  }
}

std::optional<fs::path> write_xls_sheets_file(const fs::path& source, const fs::path& run_folder) {
  if (text::ascii_lower(source.extension().string()) != ".xls") return std::nullopt;
  auto sheets = native_doc::read_native_spreadsheet(source);
  if (!sheets) return std::nullopt;
  std::error_code ec;
  fs::create_directories(run_folder, ec);  // a failure shows in the write below
  OrderedJson all = OrderedJson::array();
  for (auto& sheet : *sheets) all.push_back(native_doc::write_native_sheet(std::move(sheet)));
  const fs::path out = run_folder / "_xls_sheets.json";
  if (!files::write_atomic(out, dump_compact(all))) return std::nullopt;
  return out;
}

platform::Command engine_command(const ImportFileInput& in, const fs::path& run_folder) {
  platform::Command cmd = platform::build_sidecar_command(in.python_path);
  cmd.args = {in.engine_script.string(), "--input", in.source_path.string(), "--output", run_folder.string(),
              "--config-stdin", "--event-stream"};
  if (auto sheets = write_xls_sheets_file(in.source_path, run_folder)) {
    cmd.args.emplace_back("--sheets-json");
    cmd.args.push_back(sheets->string());
  }
  if (in.resume) cmd.args.emplace_back("--resume");
  if (auto pages = trimmed_option(in.pages)) {
    cmd.args.emplace_back("--pages");
    cmd.args.push_back(std::move(*pages));
  }
  cmd.working_dir = in.vault_root;
  return cmd;
}

ImportItemOutcome import_one_file(const state::AppState& state, state::JobHandle& job, const ImportFileInput& in,
                                  const state::ImportProgressContext& context) {
  const ItemReporter report(state, context);
  if (!is_plain_component(in.case_id)) {
    const std::string message = fmt::format("案件编号不能用作运行目录名，已跳过《{}》: {}", in.file_name, in.case_id);
    report.bare("failed", "run_folder_invalid", message);
    return ImportFailed{std::string(kRunFolderInvalid), message, std::nullopt};
  }
  // Held until the item ends: the ingest reads the folder too.
  const RunFolderClaim claim =
      choose_run_folder(runs_root(in.db_path, in.vault_root), in.case_id, in.file_stem, in.source_path);
  const fs::path& run_folder = claim.path();
  report.bare("starting", "init", fmt::format("准备解析《{}》…", in.file_name));

  // Both later steps load while the engine runs; only a finished engine
  // releases the ingest, and only a finished ingest the extract.
  HeldCliStep ingest_step(
      core_cli_command(in.python_path, in.db_path, in.vault_root, "ingest", ingest_options(in, run_folder)));
  HeldCliStep extract_step(core_cli_command(in.python_path, in.db_path, in.vault_root, "extract",
                                            {"--case-id", in.case_id, "--mode", "rules"}, VaultRootOption::kOmit));

  EngineEventTally tally;
  auto ran = state::run_job_child(job, engine_command(in, run_folder), in.config_json,
                                  [&](std::string_view line) { handle_engine_event(state, line, tally, context); });
  if (!ran && ran.error().step == platform::RunStep::kStart) {
    const std::string message = fmt::format("无法启动 Python 边车: {}", ran.error().text);
    report.bare("failed", "spawn_error", message);
    return ImportFailed{std::string(kSpawnError), message, std::nullopt};
  }
  if (ran && ran->child_lost) return cancelled(report, tally, fmt::format("《{}》已取消解析", in.file_name));
  // A cancelled job reports cancelled, even when its end could not be learnt.
  if (job.cancelled()) {
    return cancelled(report, tally, fmt::format("《{}》解析已中止（已完成页已保留断点缓存）", in.file_name));
  }
  if (!ran) {
    const std::string message = fmt::format("等待解析进程失败: {}", ran.error().text);
    return failed(report, tally, "wait_error", std::string(kWaitError), message, message);
  }

  const platform::ExitStatus& status = ran->status;
  const bool produced = metadata_reads(run_folder / kBlocksFileName);
  // Exit 1 with output still counts: the engine finished its file.
  const bool engine_ok = produced && status.signal == 0 && (status.code == 0 || status.code == 1);
  if (!engine_ok) {
    const std::string category = classify_engine_end(status, tally);
    const std::string errors = trimmed_output(ran->stderr_text);
    for (const auto& advised : kAdvisedCategories) {
      if (category == advised.category) {
        return failed(report, tally, category, category, errors, advised.progress, std::string(advised.detail));
      }
    }
    return failed(report, tally, category, category, errors, fmt::format("解析失败 ({}): {}", category, errors));
  }

  report.counted("ingesting", "ingest_start", "正在写入本地 SQLite 与 FTS5 索引…", tally, true);
  auto ingest = ingest_step.run();
  if (!ingest) {
    const std::string message = fmt::format("启动入库脚本失败: {}", ingest.error().text);
    return failed(report, tally, "ingest_spawn_failed", std::string(kIngestSpawnError), message, message);
  }
  if (!ingest->status.success()) {
    const std::string errors = trimmed_output(ingest->stderr_text);
    return failed(report, tally, "ingest_failed", std::string(kIngestFailed), errors,
                  fmt::format("入库失败: {}", errors));
  }

  report.counted("extracting", "extract_start", "正在更新涉案主体与事实时间线…", tally, true);
  // The document is in the case already: a failed extract does not fail the
  // item, but neither is it told as done. The document carries no marker, so
  // the next import, folder scan or opening of the case reads it.
  auto extract = extract_step.run();
  const bool extracted = extract && extract->status.success();

  std::string done =
      tally.moderation_ocr_pages == 0
          ? fmt::format("《{}》已完成解析、入库与时间线抽取！", in.file_name)
          : fmt::format("《{}》已完成入库（其中 {} 页因触发云端内容风控，已自动使用 300 DPI 页面截图本机离线 OCR "
                        "识别并加入待核清单）",
                        in.file_name, tally.moderation_ocr_pages);
  if (!extracted) {
    done = fmt::format("《{}》已完成解析与入库，但事实时间线抽取未完成（打开案件或增量扫描时将自动补抽）",
                       in.file_name);
    if (tally.moderation_ocr_pages != 0) {
      done += fmt::format("；其中 {} 页已使用本机离线 OCR 识别并加入待核清单", tally.moderation_ocr_pages);
    }
  }
  report.counted("completed", "item_completed", done, tally, true);
  return ImportImported{clamp_u32(tally.last_total.value_or(1)), tally.total_tokens, tally.moderation_ocr_pages,
                        extracted ? 0U : 1U};
}

}  // namespace km::sidecar
