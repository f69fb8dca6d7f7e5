// Downloading the court engines: each file from an ordered list of sources
// into a `.part` file that survives cancels, failures and restarts, resumed
// with a Range request, checked against the build's SHA-256 and only then
// moved into place; the packs are then unpacked. Progress goes out as
// "court-model-download-progress". Also the two jobs around it that share
// the running flag: the download command's job and the engines' removal.
//
//   auto status = km::court_models::start_court_models_download(config, vault, request, *flags, sink);
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "court_models/engine_config.h"
#include "court_models/engine_status.h"
#include "util/error.h"
#include "util/events.h"
#include "util/record/args.h"

namespace km::state {
class AppState;
struct CourtDownloadFlags;
}  // namespace km::state

namespace km::court_models {

// The event the front end's download panel listens to.
inline constexpr std::string_view kCourtDownloadEvent = "court-model-download-progress";
// The failure text that means the cancel flag was seen (not an error).
inline constexpr std::string_view kCancelledText = "CANCELLED";

// The payload of "court-model-download-progress".
struct CourtModelDownloadProgress {
  // An item id while it transfers, else "verifying", "extracting", "done",
  // "error" or "cancelled".
  std::string stage;
  std::string label;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0;  // written as null when not finite
  std::uint64_t speed_bps = 0;
  std::optional<std::string> error;
};

// --- Digests -----------------------------------------------------------------

// Returns the file's SHA-256 as 64 lower-case hex digits, read in blocks of
// 256 KiB. Fails with "无法打开下载文件校验: {e}" or "读取文件校验失败: {e}".
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// Returns whether two digests of 64 characters are equal, ASCII case ignored.
bool digest_hex_eq(std::string_view a, std::string_view b);
// Returns whether `s` is 64 hexadecimal digits.
bool is_sha256_hex(std::string_view s);

// --- One file ----------------------------------------------------------------

struct FileDownload {
  std::vector<std::string> sources;  // tried in order
  std::filesystem::path destination;
  CourtModelItem item;
  std::uint64_t done_before = 0;  // bytes of the job's finished items
  std::uint64_t job_total = 0;    // bytes of every item of the job
};

// Fetches one file, or finds it in place already verified (no request, no
// event). Before anything is touched, an item whose digest is not 64 hex
// digits fails "未配置下载校验值（SHA-256）: {label}". A source that fails
// (connection, status, a short or broken body, a digest mismatch, which also
// deletes the `.part`) gives way to the next; the last one's text is the
// answer ("未配置可用下载源" with no source). "CANCELLED" when `cancel` was
// seen: the `.part` stays for the next start.
[[nodiscard]] Result<void> download_model_file(const FileDownload& file, const std::atomic<bool>& cancel,
                                               EventSink& events);

// --- The whole download ------------------------------------------------------

// Plans and fetches what is missing (the acoustic pack; the runtime pack and
// the weights unless Ollama lists the model), unpacks the packs and sends
// the "done" event (also when nothing was needed). Returns the status built
// afterwards, the first failure, or "CANCELLED". Without `confirmed`:
// "请先手动确认开启开庭模式本地模型后再执行拉取。".
[[nodiscard]] Result<CourtModelsStatus> download_court_models(const CourtEngineConfig& config,
                                                              const std::filesystem::path& vault_root, bool confirmed,
                                                              std::string_view local_model_id, bool prefer_mirror,
                                                              const std::atomic<bool>& cancel, EventSink& events);

// Returns whether the weights' mirror comes first: under the compliance lock;
// else when the account's gateway address names the maker's service (its
// domain or its server's address); else when the interface language is
// exactly "zh". `account_gateway` may be empty (no account): no marker.
bool decide_prefer_mirror(bool cn_compliance_lock, std::string_view ui_lang,
                          const std::function<std::string()>& account_gateway);

// What the download command takes from the settings and the account.
struct DownloadRequest {
  bool confirmed = false;
  std::string local_model_id;
  bool cn_compliance_lock = false;
  std::string ui_lang;
  std::function<std::string()> account_gateway;
};

// The download command's job: refuses without the confirmation
// ("请先手动确认开启开庭模式本地模型"); claims the running flag (already
// claimed: the status with `downloading` true, nothing else); clears the
// cancel flag; downloads; releases the flag on every way out, a throw
// included. Every end but success sends exactly one final event: "cancelled"
// (then the status, no error) or "error" (then the failure text).
[[nodiscard]] Result<CourtModelsStatus> start_court_models_download(const CourtEngineConfig& config,
                                                                    const std::filesystem::path& vault_root,
                                                                    const DownloadRequest& request,
                                                                    state::CourtDownloadFlags& flags,
                                                                    EventSink& events);

// The removal command's job: claims the same running flag for its whole run
// (a download starting or running: "请先停止正在进行的下载任务后再清理本地模型",
// nothing touched), stops the live session, then (after releasing that lock)
// the local model server, deletes the engines folder and answers a fresh
// status with `downloading` false.
[[nodiscard]] Result<CourtModelsStatus> remove_court_local_models(const CourtEngineConfig& config,
                                                                  state::AppState& state);

}  // namespace km::court_models

template <>
struct km::args::RecordTraits<km::court_models::CourtModelDownloadProgress> {
  static const RecordSpec<km::court_models::CourtModelDownloadProgress>& spec() {
    using R = km::court_models::CourtModelDownloadProgress;
    static const RecordSpec<R> s("CourtModelDownloadProgress", {
                                                                   field("stage", &R::stage),
                                                                   field("label", &R::label),
                                                                   field("downloaded_bytes", &R::downloaded_bytes),
                                                                   field("total_bytes", &R::total_bytes),
                                                                   field("percent", &R::percent),
                                                                   field("speed_bps", &R::speed_bps),
                                                                   field("error", &R::error),
                                                               });
    return s;
  }
};
