// The import batch: its start (checks, the compute route, the run
// configuration, the job in the registry, the worker thread) and the worker
// that takes the queued files one after another, making cloud placeholders
// local and unpacking archives first, counting, pausing after a quota or
// key/model failure, alerting after a network failure, recording usage and
// closing the batch with exactly one final event.
//
//   auto started = sidecar::start_batch_import(state_ptr, request, {.telemetry_home = home});
//   // → job id and queued items; the rest arrives as "import-progress"
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/import/cloud_hydration.h"
#include "sidecar/import/detached_thread.h"
#include "sidecar/import/engine_config.h"
#include "state/job_registry.h"
#include "util/error.h"
#include "util/record/args.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// ---------------------------------------------------------------------------
// The request and the answer

// One file the front end queued, with its absent flags already defaulted.
struct QueuedFileRequest {
  std::optional<std::string> item_id;  // blank: the batch names it
  std::string pdf_path;                // any importable kind
  std::optional<std::string> pages;
  bool replace = true;
  std::optional<std::string> submitting_party;
  std::optional<std::string> party_reason;
  std::optional<std::string> material_role;
  std::optional<std::string> pinned_folder_key;
};

struct BatchImportRequestInput {
  std::string case_id;
  std::vector<QueuedFileRequest> items;
  bool resume = true;
};

// One queued file as the answer lists it.
struct QueuedImportItem {
  std::string item_id;
  std::string pdf_path;  // as the request gave it
  std::string file_name;
};

// The answer of a started batch.
struct BatchImportStarted {
  std::string job_id;
  std::string case_id;
  std::vector<QueuedImportItem> items;
};

// ---------------------------------------------------------------------------
// The batch record the worker owns

struct BatchImportJobItem {
  std::string item_id;
  std::filesystem::path source_path;  // made absolute at the start
  std::string file_name;
  std::string file_stem;
  std::optional<std::string> pages;
  bool replace = true;
  std::optional<std::string> submitting_party;
  std::optional<std::string> party_reason;
  std::optional<std::string> material_role;
  std::optional<std::string> pinned_folder_key;
};

struct BatchImportJob {
  std::string job_id;
  std::string case_id;
  std::string security_level;
  std::vector<BatchImportJobItem> items;
  std::filesystem::path vault_root;
  std::filesystem::path python_path;
  std::filesystem::path db_path;
  EngineScripts scripts;
  std::string config_json;
  std::string provider;
  std::string model;
  std::string compute_mode;
  std::shared_ptr<state::JobHandle> job;
  bool resume = true;
  bool telemetry_enabled = false;
  bool cn_compliance_lock = false;
  // The per-user folder of the telemetry spool.
  std::filesystem::path telemetry_home;
  // The placeholder wait's pace (45 s without progress in the program).
  HydrationTiming hydration;
};

// ---------------------------------------------------------------------------
// Starting and running a batch

struct BatchStartOptions {
  std::filesystem::path telemetry_home;
  ThreadStarter start_thread = start_detached_thread;
  HydrationTiming hydration;
};

// Checks the request and starts its worker, in this order: items present
// ("导入队列为空，请先选择 PDF 或扫描图像"), the case ("案件不存在: {id}", or the
// listing's text), the compute route (its refusal when the batch needs it),
// the scan runner ("未找到解析引擎脚本: {path}"), each file ("所选文件不存在:
// {pdf_path}" unless it is a cloud placeholder; a path holding NUL always,
// each NUL shown as "\0"). Then it registers the job,
// starts the worker and returns the job id and the queued items. A worker
// that cannot be started unregisters the job again and fails with
// "后台任务执行异常: {e}". No refusal leaves a job, a thread or a file behind.
[[nodiscard]] Result<BatchImportStarted> start_batch_import(const std::shared_ptr<state::AppState>& state,
                                                            const BatchImportRequestInput& request,
                                                            const BatchStartOptions& options);

// The worker's body: imports the items in order and ends with the final
// event, after removing the job from the registry. Never fails.
void run_import_batch(state::AppState& state, BatchImportJob job);

// Returns the display name of a queued path (its final component, else
// "evidence.pdf") and its run name (that name without its last extension;
// "evidence" when there is none or it is no plain component: "..pdf",
// "...", a backslash or NUL).
std::string queued_file_name(const std::string& pdf_path);
std::string queued_file_stem(const std::string& pdf_path);

}  // namespace km::sidecar

template <>
struct km::args::RecordTraits<km::sidecar::QueuedImportItem> {
  static const RecordSpec<km::sidecar::QueuedImportItem>& spec();
};
template <>
struct km::args::RecordTraits<km::sidecar::BatchImportStarted> {
  static const RecordSpec<km::sidecar::BatchImportStarted>& spec();
};
