// Installing a release: the one update thread of the process downloads the
// signed archive from the manifest's mirrors (domestic ones first where they
// are preferred), hashes it while it streams, checks it again and unpacks it
// beside the program folder, hands over to the installer script and asks the
// shell to exit. Every step is an "ota-progress" event; a failed run ends in
// exactly one "failed" event and leaves the update flag clear.
//
//   updates::OtaEnvironment env = ...;  // folders, events, the exit door
//   auto started = updates::spawn_update_task(env, cn_lock, manifest);
//   if (!started) return km::fail(started.error().text);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/gateway.h"
#include "updates/release_manifest.h"
#include "util/error.h"
#include "util/json.h"
#include "util/record/args.h"

namespace km::updates {

// The payload of every "ota-progress" event, written in this order.
struct OtaProgress {
  std::string stage;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0;  // clamped to [0, 100] before it is sent
  std::string message;
  std::optional<std::string> error;  // only in "failed"
};

// The event name the front end listens to.
inline constexpr const char* kOtaProgressEvent = "ota-progress";
// The text of a second start while a run goes on.
inline constexpr const char* kUpdateRunningText = "更新任务正在进行中，请稍候…";

// The build's ordered markers of a domestic (mainland China) mirror, ".cn/"
// last.
[[nodiscard]] const std::vector<std::string>& built_in_mirror_markers();

// Whether `url`, lower-cased in ASCII, holds any of `markers` anywhere.
[[nodiscard]] bool classify_mirror_host(std::string_view url, const std::vector<std::string>& markers);

// The mirrors to try, in order: the https entries of `urls` (trimmed) whose
// domestic verdict equals `prefer_domestic`, then the others, each in
// manifest order; with `cn_lock` only the domestic ones, failing with
// "已开启中国境内合规锁，但本次更新尚未配置境内下载镜像" when none is left.
[[nodiscard]] Result<std::vector<std::string>> order_mirrors(const std::vector<std::string>& urls,
                                                             bool prefer_domestic, bool cn_lock,
                                                             const std::vector<std::string>& markers);

// "Kestrelmound_{version}_linux-x86_64.tar.gz", the version keeping only
// ASCII letters, digits, "-", "." and "_".
[[nodiscard]] std::string installer_file_name(std::string_view version);

// Everything a run touches outside itself; the program's values come from
// lib/updates/update_service.h, tests give folders and fakes of their own.
struct OtaEnvironment {
  // <per-user folder>/updates: the archive, its ".part" and the script.
  std::filesystem::path updates_dir;
  // The program to start after the swap; its folder is the one replaced.
  std::filesystem::path program_exe;
  // The user's folders the swap must never take with it (see
  // check_program_folder in updates/hand_over.h).
  std::vector<std::filesystem::path> kept_folders;
  // The most a download may bring when neither the answer nor the manifest
  // gives its size.
  std::uint64_t download_ceiling = std::uint64_t{4} << 30;
  // Receives each event (already clamped).
  std::function<void(const OtaProgress&)> emit;
  // Asks the shell to exit with the status; false when nothing could take
  // the request (the run then ends the process itself).
  std::function<bool(int)> request_exit;
  // The gateway verdict; only its prefer_mainland is read.
  std::function<account::GatewayCandidates(bool force_mainland)> candidates;
  // The key the manifest must be signed with; none: the build's.
  std::optional<std::string> public_key;
  // Domestic mirror markers; empty: the build's.
  std::vector<std::string> mirror_markers;
  // The download client's trust and routes (tests).
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::map<std::string, std::string>> proxy_environment;
  std::vector<std::string> resolve;
  // The progress throttle and its clock (tests drive a clock of their own).
  std::chrono::milliseconds progress_interval{120};
  std::function<std::chrono::steady_clock::time_point()> clock;
  // How long "restarting" is shown before the exit request.
  std::chrono::milliseconds exit_delay{400};
  // How long the script lets the new program live before it keeps it.
  int settle_seconds = 5;
  // The process the script waits for; none: this one.
  std::optional<int> old_pid;
  // The program that swaps the folders atomically (updates/hand_over.h,
  // kSwapToolOption): the program itself; empty: two renames.
  std::filesystem::path swap_tool;
  // The flag that allows one run at a time; null: the process's one flag.
  std::atomic<bool>* running = nullptr;
  // Starts the update thread; empty: a detached std::thread. May throw.
  std::function<void(std::function<void()>)> start_thread;
};

// The process's one update flag.
[[nodiscard]] std::atomic<bool>& process_update_flag();

// Writes the progress as its JSON object.
[[nodiscard]] OrderedJson serialize_ota_progress(const OtaProgress& progress);

// The whole run on the calling thread, for a verified payload: mirrors,
// download, verification, unpack, hand-over, exit request. Fails with the
// run's text (the caller emits "failed").
[[nodiscard]] Result<void> download_and_install_update(const OtaEnvironment& env, bool cn_lock,
                                                       const ReleaseManifestPayload& payload);

// The update thread's body: the run, one "failed" event for its failure or
// anything it threw, and the flag cleared in every case (before "failed",
// so a retry sent from that event is taken).
void run_update_thread(const OtaEnvironment& env, bool cn_lock, const ReleaseManifestPayload& payload);

// Verifies `manifest`, takes the flag (kUpdateRunningText when it is taken)
// and starts the update thread; a thread that cannot start clears the flag
// and fails with "启动更新线程失败: {}".
[[nodiscard]] Result<void> spawn_update_task(const OtaEnvironment& env, bool cn_lock,
                                             const SignedReleaseManifest& manifest);

}  // namespace km::updates

template <>
struct km::args::RecordTraits<km::updates::OtaProgress> {
  static const RecordSpec<km::updates::OtaProgress>& spec();
};
