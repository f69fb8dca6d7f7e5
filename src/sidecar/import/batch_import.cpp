// The batch start and the batch worker.
#include "sidecar/import/batch_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/core/folder_probes.h"
#include "db/folders/offline_mirror.h"
#include "db/import/import_files.h"
#include "sidecar/import/file_checks.h"
#include "sidecar/import/import_file.h"
#include "sidecar/import_jobs.h"
#include "state/app_state.h"
#include "state/job_events.h"
#include "telemetry/telemetry.h"
#include "util/crypto.h"
#include "util/text.h"

namespace km::sidecar {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTelemetryCategory = "transcribe";

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint32_t add_u32(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{a} + b, std::numeric_limits<std::uint32_t>::max()));
}

// The final component of a path text as the user sees it: trailing
// separators and "." components do not count, ".." names nothing.
std::optional<std::string> final_component(std::string path) {
  while (true) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.resize(path.size() - 2);
    } else {
      break;
    }
  }
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The SQLite URI that opens the file at `path` read-write only if it exists
// (a URI names no folders to make and no file to create). An absolute path
// gets an empty authority, so one that starts with "//" names no host.
std::string existing_file_uri(const fs::path& path) {
  std::string uri = path.is_absolute() ? "file://" : "file:";
  for (const unsigned char c : path.string()) {
    constexpr std::string_view kKept = "-._~/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    if (kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri + "?mode=rw";
}

// The batch's counters, owned by the worker alone.
struct BatchCounters {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  std::uint32_t pages = 0;
  std::uint32_t moderation_pages = 0;
  std::uint32_t facts_pending = 0;
  std::uint64_t tokens = 0;
  std::optional<std::string> pause_reason;
};

class BatchWorker {
 public:
  BatchWorker(state::AppState& state, BatchImportJob job)
      : state_(state), job_(std::move(job)), started_(Clock::now()) {
    context_.job_id = job_.job_id;
    context_.case_id = job_.case_id;
    context_.item_total = job_.items.size();
  }

  // Never throws: a failure of the worker itself still takes the job out of
  // the registry and closes the batch with its final event.
  void run() noexcept {
    try {
      // An idle connection held for the batch: the children's are then never
      // the database's last, whose close folds the whole log into the file
      // and waits for the disk four times. Every ingest and extract of a
      // batch of small files paid that at its exit (10-500 ms on a busy
      // disk); the log is folded in as it grows instead. It never creates the
      // database: a batch on a moved or deleted one leaves nothing behind and
      // each child reports the missing database; without it the batch runs.
      const auto held = db::open_db(existing_file_uri(job_.db_path));
      for (const std::size_t i : import_order()) run_item(i);
      finish();
    } catch (const std::exception& e) {
      abandon(e.what());
    } catch (...) {
      abandon("unknown exception");
    }
  }

 private:
  // The items' indexes in the order they are imported: loose files first,
  // in their listed order, then the archives. A member of an archive with
  // the bytes of a loose file of the batch then finds that file's document
  // and is passed over, so the case knows the file by the place the lawyer
  // sees, not by a copy in the archive's staging folder.
  std::vector<std::size_t> import_order() const {
    std::vector<std::size_t> order(job_.items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_partition(order.begin(), order.end(), [&](std::size_t i) {
      return lower_extension(job_.items[i].source_path).value_or("") != "zip";
    });
    return order;
  }

  void emit(std::string_view stage, std::string_view event, std::string_view message,
            std::optional<std::uint64_t> elapsed = std::nullopt) const {
    state::emit_import_progress(state_, context_,
                                {.stage = stage, .event = event, .elapsed_ms = elapsed, .message = message});
  }

  void run_item(std::size_t index) {
    const BatchImportJobItem& item = job_.items[index];
    context_.item_index = index;
    context_.item_id = item.item_id;
    context_.file_name = item.file_name;

    if (job_.job->cancelled()) {
      ++counts_.cancelled;
      emit("cancelled", "item_cancelled", fmt::format("已跳过《{}》（任务已取消）", item.file_name));
      return;
    }
    if (counts_.pause_reason) {
      ++counts_.failed;
      emit("failed", "batch_halted_quota_or_auth", fmt::format("已暂停等待处理（{}）", *counts_.pause_reason));
      return;
    }
    const auto item_start = Clock::now();
    const std::string ext = lower_extension(item.source_path).value_or("");

    const bool from_cloud = db::is_cloud_only_placeholder(item.source_path) || !metadata_reads(item.source_path);
    if (from_cloud) {
      emit("starting", "cloud_hydrating",
           fmt::format("正在请求云盘下载《{}》到本地（可随时中止，45s 无响应自动跳过）…", item.file_name));
      switch (start_cloud_hydration(item.source_path, *job_.job, job_.hydration)) {
        case HydrationOutcome::kCancelled:
          ++counts_.cancelled;
          emit("cancelled", "item_cancelled", fmt::format("已中止云盘下载《{}》", item.file_name));
          return;
        case HydrationOutcome::kNotDownloaded:
          ++counts_.failed;
          emit("failed", "cloud_hydrate_timeout",
               fmt::format("云盘文件《{}》连续 45 秒无下载进展已自动跳过。请先在 iCloud / OneDrive / "
                           "网盘客户端将其下载到本机后再增量扫描。",
                           item.file_name),
               elapsed_ms(item_start));
          return;
        case HydrationOutcome::kReady:
          break;
      }
    }

    if (ext == "zip") {
      import_archive(item, item_start, from_cloud);
      return;
    }
    const auto outcome = import_one_file(state_, *job_.job, file_input(item, item.source_path, item.file_name,
                                                                      item.file_stem),
                                         context_);
    settle(outcome, ext, elapsed_ms(item_start));
  }

  ImportFileInput file_input(const BatchImportJobItem& item, const fs::path& source, const std::string& name,
                             const std::string& stem) const {
    ImportFileInput in;
    in.python_path = job_.python_path;
    in.engine_script = choose_engine_script(job_.scripts, source);
    in.vault_root = job_.vault_root;
    in.db_path = job_.db_path;
    in.case_id = job_.case_id;
    in.source_path = source;
    in.file_name = name;
    in.file_stem = stem;
    in.pages = item.pages;
    in.replace = item.replace;
    in.resume = job_.resume;
    in.submitting_party = item.submitting_party;
    in.party_reason = item.party_reason;
    in.material_role = item.material_role;
    in.pinned_folder_key = item.pinned_folder_key;
    in.config_json = job_.config_json;
    return in;
  }

  void settle(const ImportItemOutcome& outcome, const std::string& ext, std::uint64_t elapsed) {
    if (const auto* ok = std::get_if<ImportImported>(&outcome)) {
      ++counts_.succeeded;
      counts_.pages = add_u32(counts_.pages, ok->pages);
      counts_.moderation_pages = add_u32(counts_.moderation_pages, ok->moderation_ocr_pages);
      counts_.facts_pending = add_u32(counts_.facts_pending, ok->facts_pending);
      counts_.tokens += ok->total_tokens;
      if (ok->moderation_ocr_pages != 0) {
        auto e = telemetry_event("warn", "transcribe_moderation_ocr", "CONTENT_MODERATION",
                                 fmt::format("Content moderation triggered on {}/{} page(s); handled via 300 DPI "
                                             "Screenshot Local OCR",
                                             ok->moderation_ocr_pages, ok->pages),
                                 Json{{"moderation_fallback_pages", ok->moderation_ocr_pages}});
        e.file_ext = ext;
        e.page_count = ok->pages;
        e.duration_ms = elapsed;
        e.input_tokens = ok->total_tokens;
        record(std::move(e));
      }
      return;
    }
    if (const auto* bad = std::get_if<ImportFailed>(&outcome)) {
      ++counts_.failed;
      if (bad->detail) {
        if (bad->error_category == kQuotaExhausted || bad->error_category == kAuthOrModelError) {
          counts_.pause_reason = *bad->detail;
        } else if (bad->error_category == kNetworkError) {
          // The alert names the batch but no item: it is about the connection.
          state::ImportProgressContext alert = context_;
          alert.item_id.clear();
          alert.file_name.clear();
          state::emit_import_progress(state_, alert,
                                      {.stage = "error_alert", .event = bad->error_category, .message = *bad->detail});
        }
      }
      auto e = telemetry_event("error", "transcribe_failed", bad->error_category, bad->message,
                               Json{{"resume_enabled", job_.resume}});
      e.file_ext = ext;
      e.duration_ms = elapsed;
      record(std::move(e));
      return;
    }
    ++counts_.cancelled;
  }

  void import_archive(const BatchImportJobItem& item, Clock::time_point item_start, bool from_cloud) {
    // The event keeps its name for the listeners; the text says where the archive came from.
    emit("starting", "unpacking_cloud_zip",
         from_cloud ? fmt::format("正在解包云盘压缩包《{}》…", item.file_name)
                    : fmt::format("正在解包压缩包《{}》…", item.file_name));
    const fs::path staging = db::zip_staging_dir(job_.vault_root, job_.case_id);
    ZipUnpackReport report;
    const auto entries = unpack_zip_to_staging(item.source_path, staging, job_.python_path, job_.vault_root,
                                               &unpack_budget_, &report);
    for (const auto& left_out : report.skipped) emit_skipped(item, left_out);
    // What the archive's last message names: every member left out, each
    // file the import cannot take among them.
    std::vector<SkippedZipMember> skipped = report.skipped;
    std::vector<std::string> unsupported;
    std::vector<ZipMemberRef> placed;
    std::uint32_t pages = 0;
    std::uint32_t moderation = 0;
    std::uint64_t tokens = 0;
    bool any = false;
    std::uint64_t imported = 0;
    for (std::size_t at = 0; at < entries.size(); ++at) {
      const auto& entry = entries[at];
      if (job_.job->cancelled()) break;
      if (!db::importable_extension(entry.path)) {
        // An inner archive was unpacked by the tool, which names it itself
        // when it could not be; a desktop's litter is no one's evidence.
        if (lower_extension(entry.path).value_or("") != "zip" && !db::desktop_litter(entry.file_name)) {
          skipped.push_back(
              {.member = entry.file_name, .zip_source = entry.zip_source, .reason = std::string(kUnsupportedReason)});
          emit_skipped(item, skipped.back());
          unsupported.push_back(report.members[at].member);
        }
        continue;
      }
      const std::string stem = run_folder_stem(entry.path.stem().string());
      const auto outcome =
          import_one_file(state_, *job_.job, file_input(item, entry.path, entry.file_name, stem), context_);
      if (const auto* ok = std::get_if<ImportImported>(&outcome)) {
        pages = add_u32(pages, ok->pages);
        moderation = add_u32(moderation, ok->moderation_ocr_pages);
        counts_.facts_pending = add_u32(counts_.facts_pending, ok->facts_pending);
        tokens += ok->total_tokens;
        any = true;
        ++imported;
        placed.push_back(report.members[at]);
      }
    }
    // The files it cannot take wait as one item of the archive, not one each.
    if (!unsupported.empty()) report.skipped.push_back(unsupported_members(unsupported));
    keep_skipped_for_review(job_.db_path, job_.case_id, item.file_name, report, placed, !job_.job->cancelled());
    // A cancel while the archive was unpacked or its entries imported: the
    // archive is cancelled, whatever of it is in the case already.
    if (job_.job->cancelled()) {
      ++counts_.cancelled;
      counts_.tokens += tokens;
      emit("cancelled", "item_cancelled",
           fmt::format("压缩包《{}》导入已中止（已入库 {} 份）", item.file_name, imported), elapsed_ms(item_start));
      return;
    }
    if (any) {
      ++counts_.succeeded;
      counts_.pages = add_u32(counts_.pages, pages);
      counts_.moderation_pages = add_u32(counts_.moderation_pages, moderation);
      state::emit_import_progress(
          state_, context_,
          {.stage = "completed",
           .event = "item_completed",
           .page = pages,
           .total = pages,
           .elapsed_ms = elapsed_ms(item_start),
           .total_tokens = tokens,
           .message = fmt::format("压缩包《{}》解包并入库完成（共 {} 页）{}", item.file_name, pages,
                                  skipped_note(skipped))});
      counts_.tokens += tokens;
    } else {
      ++counts_.failed;
      emit("failed", "zip_empty_or_failed",
           fmt::format("压缩包《{}》内未发现可解析证据或解析未完成{}", item.file_name, skipped_note(skipped)),
           elapsed_ms(item_start));
    }
  }

  // One log line for a member the archive's import leaves out, so the lawyer
  // learns of every one, not only of those that were imported.
  void emit_skipped(const BatchImportJobItem& item, const SkippedZipMember& left_out) const {
    emit("starting", "zip_member_skipped", skipped_member_text(item.file_name, left_out));
  }

  // The tail of an archive's last message naming what was left out: the
  // first few members with their reasons, then how many more.
  static std::string skipped_note(const std::vector<SkippedZipMember>& skipped) {
    if (skipped.empty()) return {};
    constexpr std::size_t kNamed = 5;
    std::string note = fmt::format("；未导入 {} 项：", skipped.size());
    for (std::size_t i = 0; i < skipped.size() && i < kNamed; ++i) {
      const auto& s = skipped[i];
      if (i > 0) note += "、";
      note += s.member.empty() ? fmt::format("整个压缩包（{}）", s.reason) : fmt::format("{}（{}）", s.member, s.reason);
    }
    if (skipped.size() > kNamed) note += " 等，详见导入日志";
    return note;
  }

  telemetry::TelemetryEvent telemetry_event(std::string severity, std::string name, std::string code,
                                            std::string message, Json detail) const {
    auto e = telemetry::new_telemetry_event(std::move(severity), kTelemetryCategory, std::move(name),
                                            std::move(code), std::move(message), std::move(detail));
    e.compute_mode = job_.compute_mode;
    e.provider = job_.provider;
    e.model = job_.model;
    return e;
  }

  void record(telemetry::TelemetryEvent e) const {
    telemetry::record_telemetry_event(job_.telemetry_home, job_.telemetry_enabled, job_.security_level,
                                      std::move(e));
  }

  void finish() {
    // First out of the registry: a cancel from now on finds nothing.
    state_.jobs.remove_job(job_.job_id, *job_.job);
    const std::uint64_t total = job_.items.size();
    if (counts_.succeeded + counts_.failed > 0) {
      auto e = telemetry_event(counts_.failed == 0 ? "info" : "warn", "transcribe_batch_summary", "",
                               fmt::format("Batch finished: ok={}/{}, failed={}, pages={}, mod_ocr={}",
                                           counts_.succeeded, total, counts_.failed, counts_.pages,
                                           counts_.moderation_pages),
                               Json{{"total_items", total},
                                    {"succeeded_count", counts_.succeeded},
                                    {"failed_count", counts_.failed},
                                    {"cancelled_count", counts_.cancelled},
                                    {"moderation_fallback_pages", counts_.moderation_pages}});
      e.page_count = counts_.pages;
      e.duration_ms = elapsed_ms(started_);
      e.input_tokens = counts_.tokens;
      record(std::move(e));
      telemetry::spawn_telemetry_flush(job_.telemetry_enabled, job_.cn_compliance_lock);
    }

    std::string message;
    std::string_view stage = "batch_completed";
    if (job_.job->cancelled()) {
      stage = "batch_cancelled";
      message = fmt::format("批量任务已中止：成功 {} 份，失败 {} 份，已取消 {} 份。", counts_.succeeded,
                            counts_.failed, counts_.cancelled);
    } else if (counts_.pause_reason) {
      message = fmt::format("{}（本轮已完成 {}/{} 份）", *counts_.pause_reason, counts_.succeeded, total);
    } else {
      const std::string note =
          counts_.moderation_pages > 0
              ? fmt::format("（其中 {} 页触发云端内容审查，已自动切换 300 DPI 页面截图本机离线 OCR 保底入库并加入待核清单）",
                            counts_.moderation_pages)
              : std::string();
      message = fmt::format("批量任务结束：成功 {} / {} 份，失败 {} 份。{}", counts_.succeeded, total,
                            counts_.failed, note);
      // A file stored but not read for facts is in the case, yet the lawyer
      // must not take the batch for complete.
      if (counts_.facts_pending > 0) {
        message += fmt::format("其中 {} 份的事实时间线抽取未完成（打开案件或增量扫描时将自动补抽）。",
                               counts_.facts_pending);
      }
    }
    state::ImportProgressContext closing = context_;
    closing.item_id.clear();
    closing.file_name.clear();
    closing.item_index = total;
    state::emit_import_progress(state_, closing, {.stage = stage, .event = stage, .message = message});
  }

  // The end of a batch whose worker failed: out of the registry, then the
  // final event with the failure's text.
  void abandon(std::string_view what) noexcept {
    try {
      state_.jobs.remove_job(job_.job_id, *job_.job);
      state::ImportProgressContext closing = context_;
      closing.item_id.clear();
      closing.file_name.clear();
      closing.item_index = job_.items.size();
      const std::string message = fmt::format("后台任务执行异常: {}（本轮已完成 {}/{} 份）", text::to_valid_utf8(what),
                                              counts_.succeeded, job_.items.size());
      state::emit_import_progress(state_, closing,
                                  {.stage = "batch_completed", .event = "batch_completed", .message = message});
    } catch (...) {
      // Nothing is left to tell it to.
    }
  }

  state::AppState& state_;
  BatchImportJob job_;
  Clock::time_point started_;
  state::ImportProgressContext context_;
  BatchCounters counts_;
  // Every archive of this batch unpacks from one allowance.
  UnpackBudget unpack_budget_;
};

}  // namespace

std::string queued_file_name(const std::string& pdf_path) {
  return final_component(pdf_path).value_or("evidence.pdf");
}

std::string queued_file_stem(const std::string& pdf_path) {
  const auto name = final_component(pdf_path);
  if (!name) return "evidence";
  const auto dot = name->rfind('.');
  return run_folder_stem(dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot));
}

void run_import_batch(state::AppState& state, BatchImportJob job) { BatchWorker(state, std::move(job)).run(); }

Result<BatchImportStarted> start_batch_import(const std::shared_ptr<state::AppState>& state_ptr,
                                              const BatchImportRequestInput& request,
                                              const BatchStartOptions& options) {
  if (request.items.empty()) return fail("导入队列为空，请先选择 PDF 或扫描图像");
  state::AppState& st = *state_ptr;
  const fs::path db_path = state::get_db_path(st);
  const fs::path vault_root = st.vault_root;
  const fs::path python_path = st.python_path;
  const state::AppSettings settings = state::get_settings_snapshot(st);

  if (auto init = db::ensure_db_initialized(db_path, vault_root); !init) return std::unexpected(init.error());
  auto cases = db::list_cases(db_path);
  if (!cases) return std::unexpected(cases.error());
  const auto found = std::find_if(cases->begin(), cases->end(),
                                  [&](const db::CaseSummary& c) { return c.id == request.case_id; });
  if (found == cases->end()) return failf("案件不存在: {}", request.case_id);
  const std::string security_level = found->security_level;

  std::vector<fs::path> paths;
  paths.reserve(request.items.size());
  for (const auto& item : request.items) paths.emplace_back(item.pdf_path);
  auto route = route_batch_compute(st, security_level, paths);
  if (!route) return std::unexpected(route.error());

  const EngineScripts scripts = engine_scripts(vault_root);
  if (!has_entry(scripts.vlm_runner)) return failf("未找到解析引擎脚本: {}", scripts.vlm_runner.string());

  BatchImportStarted answer{.job_id = "", .case_id = request.case_id, .items = {}};
  std::vector<BatchImportJobItem> items;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    const QueuedFileRequest& in = request.items[i];
    // The engines and the ingest run in the vault: a relative path would name
    // another file there, so the item carries the one the user meant.
    // A NUL ends the text for the existence check and for the children: they
    // would see another file than the one named.
    if (in.pdf_path.find('\0') != std::string::npos) {
      return failf("所选文件不存在: {}", text::replace_all(in.pdf_path, std::string_view("\0", 1), "\\0"));
    }
    std::error_code ec;
    const fs::path source = in.pdf_path.empty() ? fs::path() : fs::absolute(in.pdf_path, ec);
    if (source.empty() || ec || (!has_entry(source) && !db::is_cloud_only_placeholder(source))) {
      return failf("所选文件不存在: {}", in.pdf_path);
    }
    std::string item_id = in.item_id && !text::trim(*in.item_id).empty()
                              ? *in.item_id
                              : fmt::format("item_{}_{}", i, crypto::random_uuid_hex().substr(0, 6));
    answer.items.push_back({item_id, in.pdf_path, queued_file_name(in.pdf_path)});
    items.push_back({.item_id = std::move(item_id),
                     .source_path = source,
                     .file_name = queued_file_name(in.pdf_path),
                     .file_stem = queued_file_stem(in.pdf_path),
                     .pages = in.pages,
                     .replace = in.replace,
                     .submitting_party = in.submitting_party,
                     .party_reason = in.party_reason,
                     .material_role = in.material_role,
                     .pinned_folder_key = in.pinned_folder_key});
  }

  answer.job_id = "job_" + crypto::random_uuid_hex().substr(0, 10);
  auto handle = state::register_job(st, answer.job_id);

  BatchImportJob job;
  job.job_id = answer.job_id;
  job.case_id = request.case_id;
  job.security_level = security_level;
  job.items = std::move(items);
  job.vault_root = vault_root;
  job.python_path = python_path;
  job.db_path = db_path;
  job.scripts = scripts;
  job.config_json = build_engine_run_config(request.case_id, security_level, *route, settings);
  job.provider = *route ? (*route)->provider : settings.provider;
  job.model = *route ? (*route)->model : settings.model;
  job.compute_mode = compute_mode_for_provider(job.provider);
  job.job = handle;
  job.resume = request.resume;
  job.telemetry_enabled = settings.telemetry_enabled;
  job.cn_compliance_lock = settings.cn_compliance_lock;
  job.telemetry_home = options.telemetry_home;
  job.hydration = options.hydration;

  auto started = options.start_thread([state_ptr, job = std::move(job)]() mutable {
    run_import_batch(*state_ptr, std::move(job));
  });
  if (!started) {
    // Nothing will ever end this job: a cancel must not find it.
    st.jobs.remove_job(answer.job_id, *handle);
    return failf("后台任务执行异常: {}", started.error().text);
  }
  return answer;
}

}  // namespace km::sidecar

namespace km::args {

using namespace km::sidecar;

const RecordSpec<QueuedImportItem>& RecordTraits<QueuedImportItem>::spec() {
  static const RecordSpec<QueuedImportItem> s("QueuedImportItem", {
      field("item_id", &QueuedImportItem::item_id),
      field("pdf_path", &QueuedImportItem::pdf_path),
      field("file_name", &QueuedImportItem::file_name),
  });
  return s;
}

const RecordSpec<BatchImportStarted>& RecordTraits<BatchImportStarted>::spec() {
  static const RecordSpec<BatchImportStarted> s("BatchImportStarted", {
      field("job_id", &BatchImportStarted::job_id),
      field("case_id", &BatchImportStarted::case_id),
      field("items", &BatchImportStarted::items),
  });
  return s;
}

}  // namespace km::args
