// The telemetry neighbour: the spool's gate and append, and the upload
// request, forwarded to the telemetry module and its uploader.
#include "lib/telemetry/telemetry_spool.h"

#include "telemetry/telemetry.h"

namespace km::lib {

namespace {

// Adapts the router's telemetry interface to the telemetry module, adding the folder and uploader
// that callers do not pass. The command handler records an event first and then asks for a flush,
// handing over the current settings each time, so no setting is cached here.
class SpoolTelemetry final : public TelemetryService {
 public:
  SpoolTelemetry(std::filesystem::path home_dir, std::shared_ptr<telemetry::TelemetryUploader> uploader)
      : home_dir_(std::move(home_dir)), uploader_(std::move(uploader)) {}
  void record_telemetry_event(bool telemetry_enabled, const std::optional<std::string>& security_level,
                              TelemetryEvent event) override {
    telemetry::record_telemetry_event(home_dir_, telemetry_enabled, security_level, std::move(event));
  }
  void spawn_telemetry_flush(bool telemetry_enabled, bool cn_compliance_lock) override {
    // A null uploader is a valid configuration: the request then goes to the module's own function
    // with the same two flags.
    if (uploader_) {
      uploader_->spawn(telemetry_enabled, cn_compliance_lock);
    } else {
      telemetry::spawn_telemetry_flush(telemetry_enabled, cn_compliance_lock);
    }
  }

 private:
  std::filesystem::path home_dir_;
  // Shared ownership keeps the uploader alive for as long as this neighbour exists.
  std::shared_ptr<telemetry::TelemetryUploader> uploader_;
};

}  // namespace

std::shared_ptr<TelemetryService> make_spool_telemetry(std::filesystem::path home_dir,
                                                       std::shared_ptr<telemetry::TelemetryUploader> uploader) {
  return std::make_shared<SpoolTelemetry>(std::move(home_dir), std::move(uploader));
}

}  // namespace km::lib
