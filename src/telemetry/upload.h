// The upload of the spool to the maker's service: batches of at most 25
// lines sent through the account's service client, removed from the spool
// once accepted, one upload at a time per uploader. Telemetry never stops
// its caller: nothing here throws, waits for another upload or reports.
//
//   auto uploader = telemetry::make_account_uploader(platform::auth_home_dir(), state->credentials);
//   telemetry::install_telemetry_uploader(uploader);
//   telemetry::spawn_telemetry_flush(settings.telemetry_enabled, settings.cn_compliance_lock);
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/service_client.h"
#include "platform/credential_store.h"
#include "util/json.h"

namespace km::telemetry {

// The service path of a batch, after the gateway's base URL.
inline constexpr const char* kTelemetryBatchPath = "/v1/telemetry/batch";
// Most spool lines one request carries; a larger spool drains in turns.
inline constexpr std::size_t kTelemetryBatchSize = 25;

// Returns the request body: app_version, device_fingerprint_hash, events,
// os_platform and os_version, keys in byte order.
Json telemetry_batch(const std::string& device_fingerprint_hash, std::vector<Json> events);

// Starts `work` on a new detached thread; false when none could be started.
using ThreadStarter = std::function<bool(std::function<void()> work)>;
// Returns the starter over std::thread (a refused start is false, not thrown).
ThreadStarter detached_thread_starter();

struct UploadConfig {
  // The per-user folder whose spool is uploaded.
  std::filesystem::path home_dir;
  // The gateway, access token and device hash, given the compliance lock
  // as `force_mainland` (account::Account::service_request_context). May
  // block while the gateway is probed; never called under the spool lock.
  std::function<account::ServiceRequestContext(bool force_mainland)> request_context;
  // The client's proxies and certificate authorities (tests give theirs).
  account::ServiceNetwork network;
  // A batch request gives up after these.
  account::ServiceTimeouts timeouts{.connect = std::chrono::seconds(5), .total = std::chrono::seconds(8)};
  // Empty: detached_thread_starter().
  ThreadStarter start_thread;
};

// One spool's uploads. An upload asked for while one runs is not started
// beside it: the running one goes round once more when it is done, so a
// storm of requests costs at most one thread and one request at a time.
class TelemetryUploader : public std::enable_shared_from_this<TelemetryUploader> {
 public:
  static std::shared_ptr<TelemetryUploader> create(UploadConfig config);

  // Uploads one batch on the calling thread (requests that came in
  // meanwhile go on as with spawn), or, while an upload runs elsewhere,
  // leaves it to that one and returns at once. Nothing at all when
  // telemetry is off.
  void flush(bool telemetry_enabled, bool cn_compliance_lock);

  // As flush, on a detached thread; returns at once. A thread that cannot
  // be started skips this upload (the start-up thread tries again later).
  void spawn(bool telemetry_enabled, bool cn_compliance_lock);

  // Returns whether an upload is under way (tests wait for the end of one).
  bool busy() const { return running_.load(); }

  const UploadConfig& config() const { return config_; }

 private:
  explicit TelemetryUploader(UploadConfig config);
  // Runs batches while requests keep coming; the caller has claimed `running_`.
  void drain();
  // One batch; catches everything.
  void upload_batch(bool cn_compliance_lock);

  UploadConfig config_;
  account::ServiceClient client_;
  std::atomic<bool> running_{false};
  std::atomic<bool> again_{false};
  std::atomic<bool> cn_lock_{false};
};

// Returns the program's uploader: the spool of `folder`, the gateway and
// token of an account over that folder and the application's one
// credential store.
std::shared_ptr<TelemetryUploader> make_account_uploader(std::filesystem::path folder,
                                                         std::shared_ptr<platform::CredentialStore> credentials);

// Makes `uploader` the one the process's flush_telemetry_spool and
// spawn_telemetry_flush (telemetry.h) use; null: none (they do nothing).
void install_telemetry_uploader(std::shared_ptr<TelemetryUploader> uploader);
// Returns the installed uploader, or null.
std::shared_ptr<TelemetryUploader> installed_telemetry_uploader();

}  // namespace km::telemetry
