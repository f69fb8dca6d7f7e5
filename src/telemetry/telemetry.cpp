// The spool writer, the event gate and the crash event. One process-wide
// lock orders every access to the spool file.
#include "telemetry/telemetry.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "telemetry/redaction.h"
#include "telemetry/spool_file.h"
#include "util/files.h"
#include "util/record/args.h"
#include "util/text.h"

// The spool line's field table: all 15 keys in field order.
template <>
struct km::args::RecordTraits<km::telemetry::TelemetryEvent> {
  static const RecordSpec<km::telemetry::TelemetryEvent>& spec() {
    using R = km::telemetry::TelemetryEvent;
    static const RecordSpec<R> s("TelemetryEvent", {
        field("severity", &R::severity),
        field("category", &R::category),
        field("event_name", &R::event_name),
        field("error_code", &R::error_code),
        field("compute_mode", &R::compute_mode),
        field("provider", &R::provider),
        field("model", &R::model),
        field("file_ext", &R::file_ext),
        field("page_count", &R::page_count),
        field("duration_ms", &R::duration_ms),
        field("input_tokens", &R::input_tokens),
        field("output_tokens", &R::output_tokens),
        field("message", &R::message),
        field("detail_json", &R::detail_json),
        field("client_ts", &R::client_ts),
    });
    return s;
  }
};

namespace km::telemetry {

namespace fs = std::filesystem;

namespace {

// Longest wait of the crash recorder for a spool held by another thread.
constexpr std::chrono::seconds kCrashLockWait{2};
// Longest extension kept in `file_ext`.
constexpr std::size_t kMaxFileExt = 10;

// Returns the event's spool line, or none when even without its details it
// is longer than a spool line may be (its free texts are kept whole, so such
// an event cannot be stored).
std::optional<std::string> bounded_spool_line(const TelemetryEvent& event) {
  std::string line = telemetry_spool_line(event);
  if (line.size() <= internal::kSpoolMaxLineBytes) return line;
  // The details are the part that may be cut: an event with more detail
  // than a line holds keeps everything else.
  TelemetryEvent without = event;
  without.detail_json = Json::object();
  line = telemetry_spool_line(without);
  if (line.size() <= internal::kSpoolMaxLineBytes) return line;
  return std::nullopt;
}

// The append itself; the caller holds the spool lock.
void append_locked(const fs::path& spool_path, const TelemetryEvent& event) {
  // The per-user folder holds the spool: owner only when made here.
  (void)files::create_private_dirs(spool_path.parent_path());
  const std::optional<std::string> line = bounded_spool_line(event);
  if (!line) return;
  internal::SpoolRead old = internal::read_spool(spool_path);
  // A spool that cannot be read now (held open elsewhere, a pipe or a folder
  // in its place) may be readable later: its events are worth more than
  // this one. Text that is no spool counts as empty.
  if (old.state == internal::SpoolState::unreadable) return;
  std::vector<std::string_view> lines = internal::spool_lines(old.text);
  lines.push_back(*line);
  internal::replace_spool(spool_path, internal::capped_spool_content(lines, kSpoolMaxLines));
}

}  // namespace

// ---------------------------------------------------------------------------
// The event

std::string utc_timestamp_at(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t secs = seconds % 86400;
  // Civil date from a day count, over 400-year eras starting 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secs / 3600, secs % 3600 / 60,
                     secs % 60);
}

std::string telemetry_utc_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_timestamp_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

TelemetryEvent new_telemetry_event(std::string severity, std::string category, std::string event_name,
                                   std::string error_code, std::string message, Json detail_json) {
  TelemetryEvent e;
  e.severity = std::move(severity);
  e.category = std::move(category);
  e.event_name = std::move(event_name);
  e.error_code = std::move(error_code);
  e.message = std::move(message);
  e.detail_json = std::move(detail_json);
  e.client_ts = telemetry_utc_timestamp();
  return e;
}

std::string telemetry_spool_line(const TelemetryEvent& e) { return dump_compact(args::write_record(e)); }

std::string normalise_file_ext(std::string_view ext) {
  std::string_view s = text::trim(ext);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  std::string out;
  for (char c : lower_for_match(s)) {
    if (out.size() == kMaxFileExt) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The spool

fs::path telemetry_spool_path(const fs::path& home_dir) { return home_dir / kSpoolFileName; }

void serialize_telemetry_event(const fs::path& spool_path, const TelemetryEvent& event) {
  try {
    internal::SpoolLock lock;
    append_locked(spool_path, event);
  } catch (...) {
    // Telemetry never stops its caller.
  }
}

void record_telemetry_event(const fs::path& home_dir, bool telemetry_enabled,
                            const std::optional<std::string>& security_level, TelemetryEvent event) {
  if (!telemetry_enabled) return;
  if (security_level) {
    const std::string level = lower_for_match(text::trim(*security_level));
    if (level == kLevelLocalOnly || level == kLevelOnPremise) return;
  }
  try {
    event.message = redact_telemetry_text(event.message, kMessageLimit);
    event.detail_json = redact_telemetry_json(event.detail_json);
    if (event.client_ts.empty()) event.client_ts = telemetry_utc_timestamp();
    event.file_ext = normalise_file_ext(event.file_ext);
  } catch (...) {
    return;
  }
  serialize_telemetry_event(telemetry_spool_path(home_dir), event);
}

// ---------------------------------------------------------------------------
// Crashes

std::optional<std::string> current_thread_name() {
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::nullopt;
  // A thread that was never named carries the program's name.
  std::string own(name);
  std::string comm;
  if (auto read = files::read_all("/proc/self/comm")) comm = text::trim_copy(*read);
  if (own.empty() || own == comm) return std::nullopt;
  return own;
}

TelemetryEvent crash_event(const PanicInfo& info) {
  const std::string payload = info.payload ? *info.payload : "unknown panic payload";
  const std::string location = info.location ? fmt::format("{}:{}:{}", info.location->file, info.location->line,
                                                           info.location->column)
                                             : "unknown";
  Json details = Json::object();
  details["location"] = redact_telemetry_text(location, kLocationLimit);
  details["thread"] = info.thread_name.value_or("unnamed");
  TelemetryEvent e = new_telemetry_event(kCrashSeverity, kCrashCategory, kCrashEventName, kCrashErrorCode,
                                         fmt::format("{} panic at {}: {}", kCrashPrefix, location, payload),
                                         std::move(details));
  e.message = redact_telemetry_text(e.message, kMessageLimit);
  return e;
}

void report_panic_to_telemetry(const fs::path& home_dir, const PanicInfo& info) {
  try {
    // A crash inside the spool writer itself must not wait for its own lock.
    if (internal::spool_lock_held_here()) return;
    const TelemetryEvent event = crash_event(info);
    internal::SpoolLock lock(kCrashLockWait);
    if (!lock.held()) return;
    append_locked(telemetry_spool_path(home_dir), event);
  } catch (...) {
  }
}

}  // namespace km::telemetry
