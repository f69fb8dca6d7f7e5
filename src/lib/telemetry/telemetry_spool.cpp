// The telemetry neighbour: the spool's gate and append, and the upload
// request, forwarded to the telemetry module.
#include "lib/telemetry/telemetry_spool.h"

#include "telemetry/telemetry.h"

namespace km::lib {

namespace {

class SpoolTelemetry final : public TelemetryService {
 public:
  explicit SpoolTelemetry(std::filesystem::path home_dir) : home_dir_(std::move(home_dir)) {}
  void record_telemetry_event(bool telemetry_enabled, const std::optional<std::string>& security_level,
                              TelemetryEvent event) override {
    telemetry::record_telemetry_event(home_dir_, telemetry_enabled, security_level, std::move(event));
  }
  void spawn_telemetry_flush(bool telemetry_enabled, bool cn_compliance_lock) override {
    telemetry::spawn_telemetry_flush(telemetry_enabled, cn_compliance_lock);
  }

 private:
  std::filesystem::path home_dir_;
};

}  // namespace

std::shared_ptr<TelemetryService> make_spool_telemetry(std::filesystem::path home_dir) {
  return std::make_shared<SpoolTelemetry>(std::move(home_dir));
}

}  // namespace km::lib
