// The batch, the single-flight upload loop and the process's uploader slot.
#include "telemetry/upload.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "km_version.h"
#include "telemetry/spool_file.h"
#include "telemetry/telemetry.h"
#include "util/platform_texts.h"

namespace km::telemetry {

namespace fs = std::filesystem;

namespace {

// Deepest nesting of a spool line that is still sent; a deeper one is
// skipped like any line that does not parse.
constexpr std::size_t kBatchLineDepth = 128;

bool accepted(std::uint16_t status) { return status >= 200 && status <= 299; }

// Removes from the spool every line equal to one of `taken`, read again
// under the lock, so lines appended since the batch was taken stay. A spool
// that cannot be read again is left as it is.
void remove_taken_lines(const fs::path& spool_path, const std::vector<std::string>& taken) {
  internal::SpoolLock lock;
  const internal::SpoolRead read = internal::read_spool(spool_path);
  if (read.state != internal::SpoolState::text) return;
  const std::unordered_set<std::string_view> sent(taken.begin(), taken.end());
  std::vector<std::string_view> rest;
  for (std::string_view line : internal::spool_lines(read.text)) {
    if (!sent.contains(line)) rest.push_back(line);
  }
  internal::replace_spool(spool_path, internal::capped_spool_content(rest, kSpoolMaxLines));
}

struct UploaderSlot {
  std::mutex mu;
  std::shared_ptr<TelemetryUploader> uploader;
};

UploaderSlot& uploader_slot() {
  static UploaderSlot slot;
  return slot;
}

}  // namespace

Json telemetry_batch(const std::string& device_fingerprint_hash, std::vector<Json> events) {
  Json batch = Json::object();
  batch["app_version"] = kVersion;
  batch["device_fingerprint_hash"] = device_fingerprint_hash;
  batch["events"] = Json::array();
  for (Json& e : events) batch["events"].push_back(std::move(e));
  batch["os_platform"] = std::string(kPlatformTarget);
  batch["os_version"] = std::string(kPlatformName);
  return batch;
}

ThreadStarter detached_thread_starter() {
  return [](std::function<void()> work) {
    try {
      std::thread(std::move(work)).detach();
      return true;
    } catch (...) {
      return false;
    }
  };
}

std::shared_ptr<TelemetryUploader> TelemetryUploader::create(UploadConfig config) {
  return std::shared_ptr<TelemetryUploader>(new TelemetryUploader(std::move(config)));
}

TelemetryUploader::TelemetryUploader(UploadConfig config)
    : config_(std::move(config)), client_(config_.network, std::chrono::milliseconds(0), config_.timeouts) {
  if (!config_.start_thread) config_.start_thread = detached_thread_starter();
}

void TelemetryUploader::flush(bool telemetry_enabled, bool cn_compliance_lock) {
  if (!telemetry_enabled) {
    // Switched off: an upload asked for earlier and not yet sent is withdrawn.
    again_.store(false);
    return;
  }
  // Asked for before the claim: an upload that is finishing sees it.
  cn_lock_.store(cn_compliance_lock);
  again_.store(true);
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return;
  // One batch here, so the caller (the start-up thread) is held for one
  // request at most; what was asked for meanwhile goes on in the background.
  if (again_.exchange(false)) upload_batch(cn_lock_.load());
  running_.store(false);
  if (again_.load()) spawn(true, cn_lock_.load());
}

void TelemetryUploader::spawn(bool telemetry_enabled, bool cn_compliance_lock) {
  if (!telemetry_enabled) {
    // Switched off: an upload asked for earlier and not yet sent is withdrawn.
    again_.store(false);
    return;
  }
  cn_lock_.store(cn_compliance_lock);
  again_.store(true);
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return;
  bool started = false;
  try {
    started = config_.start_thread([self = shared_from_this()] {
      try {
        self->drain();
      } catch (...) {
        self->running_.store(false);
      }
    });
  } catch (...) {
    started = false;
  }
  // The request stays asked for; the next flush takes it.
  if (!started) running_.store(false);
}

void TelemetryUploader::drain() {
  for (;;) {
    while (again_.exchange(false)) upload_batch(cn_lock_.load());
    running_.store(false);
    // A request made after the last look, while `running_` was still set,
    // was left to this loop: take it unless another upload already has.
    if (!again_.load()) return;
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true)) return;
  }
}

void TelemetryUploader::upload_batch(bool cn_compliance_lock) {
  try {
    const fs::path spool_path = telemetry_spool_path(config_.home_dir);
    std::vector<std::string> taken;
    {
      internal::SpoolLock lock;
      const internal::SpoolRead read = internal::read_spool(spool_path);
      if (read.state != internal::SpoolState::text) return;
      for (std::string_view line : internal::spool_lines(read.text)) {
        if (taken.size() == kTelemetryBatchSize) break;
        taken.emplace_back(line);
      }
    }
    if (taken.empty()) return;

    std::vector<Json> events;
    for (const std::string& line : taken) {
      if (auto value = parse_json(line, kBatchLineDepth)) events.push_back(std::move(*value));
    }
    // Lines no service could read go, but only those: the spool may hold
    // good events after them, and new ones may have come in meanwhile.
    if (events.empty()) {
      remove_taken_lines(spool_path, taken);
      return;
    }

    if (!config_.request_context) return;
    const account::ServiceRequestContext context = config_.request_context(cn_compliance_lock);
    std::optional<std::string_view> token;
    if (context.access_token) token = *context.access_token;
    auto reply = client_.post_once(context.base_url, kTelemetryBatchPath, token,
                                   telemetry_batch(context.device_fingerprint_hash, std::move(events)));
    if (!reply || !accepted(reply->status)) return;
    remove_taken_lines(spool_path, taken);
  } catch (...) {
    // Telemetry never stops its caller; the spool keeps what was not accepted.
  }
}

std::shared_ptr<TelemetryUploader> make_account_uploader(fs::path folder,
                                                         std::shared_ptr<platform::CredentialStore> credentials) {
  auto account = std::make_shared<const account::Account>(
      account::AccountConfig{.folder = folder, .credentials = std::move(credentials)});
  UploadConfig config;
  config.home_dir = std::move(folder);
  config.request_context = [account](bool force_mainland) { return account->service_request_context(force_mainland); };
  return TelemetryUploader::create(std::move(config));
}

void install_telemetry_uploader(std::shared_ptr<TelemetryUploader> uploader) {
  std::lock_guard lock(uploader_slot().mu);
  uploader_slot().uploader = std::move(uploader);
}

std::shared_ptr<TelemetryUploader> installed_telemetry_uploader() {
  std::lock_guard lock(uploader_slot().mu);
  return uploader_slot().uploader;
}

void flush_telemetry_spool(bool telemetry_enabled, bool cn_compliance_lock) {
  if (!telemetry_enabled) return;
  if (auto uploader = installed_telemetry_uploader()) uploader->flush(true, cn_compliance_lock);
}

void spawn_telemetry_flush(bool telemetry_enabled, bool cn_compliance_lock) {
  if (!telemetry_enabled) return;
  if (auto uploader = installed_telemetry_uploader()) uploader->spawn(true, cn_compliance_lock);
}

}  // namespace km::telemetry
