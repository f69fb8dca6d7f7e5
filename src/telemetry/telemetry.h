// The telemetry spool: the event record, its JSON line, the gated and masked
// append into `telemetry_spool.jsonl` under one process-wide lock, the crash
// event, and the door to the upload. The per-user folder is a parameter, so
// tests use their own.
//
//   auto e = km::telemetry::new_telemetry_event("error", "frontend", "ui_uncaught_error", "UI_ERROR", msg, {});
//   km::telemetry::record_telemetry_event(km::platform::auth_home_dir(), enabled, level, std::move(e));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace km::telemetry {

// ---------------------------------------------------------------------------
// Names that must match other readers

// The spool file in that folder; the upload reads it line by line.
inline constexpr const char* kSpoolFileName = "telemetry_spool.jsonl";
// The spool never holds more lines than this; the oldest go first.
inline constexpr std::size_t kSpoolMaxLines = 200;
// Security levels whose cases never reach telemetry.
inline constexpr std::string_view kLevelLocalOnly = "local_only";
inline constexpr std::string_view kLevelOnPremise = "on_premise";
// The crash event's fixed texts; the service groups crashes by them.
inline constexpr const char* kCrashSeverity = "fatal";
inline constexpr const char* kCrashCategory = "crash";
inline constexpr const char* kCrashEventName = "backend_panic";
inline constexpr const char* kCrashErrorCode = "BACKEND_PANIC";
inline constexpr const char* kCrashPrefix = "native";

// ---------------------------------------------------------------------------
// The event

// One line of the spool; written in this field order.
struct TelemetryEvent {
  std::string severity;
  std::string category;
  std::string event_name;
  std::string error_code;
  std::string compute_mode;
  std::string provider;
  std::string model;
  std::string file_ext;
  std::optional<std::uint32_t> page_count;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::string message;
  Json detail_json;
  std::string client_ts;  // UTC, "2025-03-07T09:05:01Z"
};

// Returns the current UTC time in the form of `client_ts`.
std::string telemetry_utc_timestamp();
// Returns `seconds` since 1970 in the form of `client_ts`; before 1970 counts as 0.
std::string utc_timestamp_at(std::int64_t seconds);

// Returns an event with the six given fields, the other texts empty, no
// numbers, and `client_ts` now. Never fails.
TelemetryEvent new_telemetry_event(std::string severity, std::string category, std::string event_name,
                                   std::string error_code, std::string message, Json detail_json);

// Returns the event as its spool line: one compact JSON object of all 15
// keys in field order, absent numbers as null.
std::string telemetry_spool_line(const TelemetryEvent& event);

// Returns `ext` trimmed, without leading dots, lower-cased, reduced to ASCII
// letters and digits and cut to 10 of them.
std::string normalise_file_ext(std::string_view ext);

// ---------------------------------------------------------------------------
// The spool

// Returns `home_dir` / "telemetry_spool.jsonl".
std::filesystem::path telemetry_spool_path(const std::filesystem::path& home_dir);

// Appends the event's line to the spool at `spool_path` under the spool
// lock, keeping the newest 200 non-blank trimmed lines within the spool's
// byte caps; no gate, no masking. An event whose line is too long loses its
// details, or is dropped when still too long. Failures are swallowed (a
// spool that cannot be read, or is no regular file, is left as it is and
// the event is lost; text that is no spool is replaced).
void serialize_telemetry_event(const std::filesystem::path& spool_path, const TelemetryEvent& event);

// Records the event in the spool of `home_dir` unless telemetry is off or
// the level (trimmed, lower-cased) is "local_only" or "on_premise": masks and
// cuts the message, masks the details, stamps an empty `client_ts`,
// normalises `file_ext`. Reports nothing.
void record_telemetry_event(const std::filesystem::path& home_dir, bool telemetry_enabled,
                            const std::optional<std::string>& security_level, TelemetryEvent event);

// ---------------------------------------------------------------------------
// Crashes

// Where a crash was raised, when known.
struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// What is known of a crash: its text (none: not a text), its place and the
// name of the thread it happened on (none: unnamed).
struct PanicInfo {
  std::optional<std::string> payload;
  std::optional<PanicLocation> location;
  std::optional<std::string> thread_name;
};

// Returns the name of the calling thread: "main" on the process's first
// thread, its own name when it was given one, else none.
std::optional<std::string> current_thread_name();

// Returns the crash event for `info` (message masked and cut, details
// {location, thread}), stamped now.
TelemetryEvent crash_event(const PanicInfo& info);

// Appends the crash event to the spool of `home_dir`, whatever the telemetry
// setting. Never waits for a lock its own thread holds, and at most 2 s for
// another thread's. Reports nothing.
void report_panic_to_telemetry(const std::filesystem::path& home_dir, const PanicInfo& info);

// ---------------------------------------------------------------------------
// Upload

// Uploads a batch of the spool through the process's uploader
// (telemetry/upload.h: install_telemetry_uploader), on the calling thread or,
// for spawn, on a detached one; nothing while telemetry is off or no
// uploader is installed. Never fail, never throw.
void flush_telemetry_spool(bool telemetry_enabled, bool cn_compliance_lock);
void spawn_telemetry_flush(bool telemetry_enabled, bool cn_compliance_lock);

}  // namespace km::telemetry
