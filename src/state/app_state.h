// The one shared state of the back end, built once at start-up and handed to
// every command, the setup hook, the background thread and the exit handler.
// Each part that can change has its own lock; no part is reached except
// through AppState, and readers get copies, never references into a locked part.
//
//   auto state = km::state::build_app_state(km::state::process_environment());
//   auto db = km::state::get_db_path(*state);
//   auto settings = km::state::get_settings_snapshot(*state);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.h"
#include "state/guarded.h"
#include "state/job_registry.h"
#include "state/service_slots.h"
#include "state/settings.h"
#include "state/settings_file.h"
#include "util/error.h"
#include "util/events.h"

namespace km::state {

// ---------------------------------------------------------------------------
// Where the state comes from

// Environment variables the locations depend on; users' launch scripts and
// the tests set them.
inline constexpr const char* kVaultRootVar = "KESTRELMOUND_VAULT_ROOT";
inline constexpr const char* kDbPathVar = "KESTRELMOUND_DB_PATH";

// Everything build_app_state reads from the outside world, so tests control it.
struct AppEnvironment {
  // The process's environment variables (name -> raw bytes of the value).
  std::map<std::string, std::string, std::less<>> variables;
  // The running program file (/proc/self/exe); none when it is unknown.
  std::optional<std::filesystem::path> program_path;
  // The scripts' folder in the source tree the program was built from
  // (<source>/resources/runtime); none when unknown.
  std::optional<std::filesystem::path> source_root;
  // The current working folder; none when it is unknown.
  std::optional<std::filesystem::path> current_dir;
  // Where keys live; a memory store when none is given.
  std::shared_ptr<platform::CredentialStore> credentials;
  // Where events go until the shell installs its own; a null sink when none.
  std::shared_ptr<EventSink> events;

  // Returns the variable's value when it is present and valid UTF-8 (an
  // empty value counts as set), else nullopt.
  std::optional<std::string> var(std::string_view name) const;
};

// Returns the environment of this process: its variables, /proc/self/exe,
// the build's source root, the working folder, the default credential store.
AppEnvironment process_environment();

// The same without the credential store (left empty), for a caller that
// asks the keyring later, on a thread of its own: the store's first answer
// is a round trip to the keyring daemon.
AppEnvironment process_environment_without_credentials();

// ---------------------------------------------------------------------------
// The state

// The settings with the revision they were last changed at; saves carry the
// revision so that an older snapshot never overwrites a newer file.
struct VersionedSettings {
  AppSettings value;
  std::uint64_t revision = 0;
};

// A copy of the settings and the revision it was taken at.
struct SettingsSnapshot {
  AppSettings settings;
  std::uint64_t revision = 0;
};

class AppState {
 public:
  // Fixed for the life of the process; read without a lock.
  std::filesystem::path vault_root;
  std::filesystem::path python_path;
  // The runtime root found beside the program; none in a development run.
  std::optional<std::filesystem::path> runtime_root;
  std::shared_ptr<platform::CredentialStore> credentials;

  // The parts that change, each behind its own lock, in release order.
  Guarded<std::filesystem::path> db_path;
  Guarded<VersionedSettings> settings;
  JobRegistry jobs;
  Guarded<McpHttpServerSlot> mcp_http;
  // Cases whose party refresh runs.
  Guarded<std::set<std::string, std::less<>>> busy_cases;
  Guarded<CourtroomEnvGuard> courtroom_guard;
  std::shared_ptr<CourtDownloadFlags> court_download_flags = std::make_shared<CourtDownloadFlags>();
  Guarded<LocalLlmProcessSlot> local_llm_process;
  Guarded<CourtLiveSession> court_live;

  // Orders the saves of settings snapshots.
  SettingsSaver settings_saver;

  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Releases the parts: the live session stopped, the local model server
  // stopped, the courtroom environment restored, the MCP service process
  // killed and reaped.
  ~AppState();

  // Returns the sink events go to now; never null.
  std::shared_ptr<EventSink> event_sink() const;
  // Replaces the sink (the shell installs its broadcaster); null means none.
  void set_event_sink(std::shared_ptr<EventSink> sink);
  // Sends one event to the current sink; a sink that fails is ignored.
  void emit(std::string_view name, const OrderedJson& payload) const;

 private:
  Guarded<std::shared_ptr<EventSink>> sink_;
};

// Returns the new state: locations as settled by the environment, the runtime
// scripts copied into the vault when the installed ones changed, settings
// loaded from the vault (defaults when the file is missing or unusable).
// Never fails: every step that fails falls back, and nothing is reported.
std::shared_ptr<AppState> build_app_state(const AppEnvironment& env);

// ---------------------------------------------------------------------------
// Reading and changing the state

// Returns a copy of the case database path, taken under its lock.
std::filesystem::path get_db_path(const AppState& state);
// Replaces the case database path for the rest of the run.
void set_db_path(AppState& state, std::filesystem::path path);

// Returns a copy of the settings, taken under the settings lock.
AppSettings get_settings_snapshot(const AppState& state);
// Returns a copy of the settings with their revision.
SettingsSnapshot get_versioned_settings(const AppState& state);

// Applies `change` to the settings under the settings lock and bumps the
// revision. When `change` fails nothing is changed and its error is returned.
// Returns the snapshot taken right after the change (under the same hold).
[[nodiscard]] Result<SettingsSnapshot> change_settings(
    AppState& state, const std::function<Result<void>(AppSettings&)>& change);

// Writes `snapshot` to the settings file and its keys to the credential
// store, unless a newer revision was written already. Fails with
// "保存配置失败: {e}"; the settings in memory stay as they are.
[[nodiscard]] Result<void> save_settings_snapshot(AppState& state, const SettingsSnapshot& snapshot);

// change_settings followed by save_settings_snapshot: returns the saved
// snapshot, the change's error, or the save's error (the change then stays
// in memory and the next successful save writes it).
[[nodiscard]] Result<SettingsSnapshot> change_and_save_settings(
    AppState& state, const std::function<Result<void>(AppSettings&)>& change);

// Returns a copy of the key of the first profile whose id is `profile_id`
// (untrimmed, as stored), or "" when no profile has that id.
std::string profile_api_key(const AppState& state, std::string_view profile_id);

// A profile's stored key and the address it was stored for.
struct StoredProfileKey {
  std::string api_key;
  std::string base_url;
};

// Returns copies of the key and the base URL of the first profile whose id is
// `profile_id`, taken under one hold of the settings lock; both "" when no
// profile has that id.
StoredProfileKey profile_stored_key(const AppState& state, std::string_view profile_id);

// Job registry shortcuts on the state's registry.
std::shared_ptr<JobHandle> register_job(AppState& state, std::string id);
bool cancel_job(AppState& state, std::string_view id);

// The mark of a case whose party extraction runs; releasing (destroying) it
// frees the case. At most one extraction per case runs at a time.
class BusyCaseGuard {
 public:
  BusyCaseGuard(AppState& state, std::string case_id) : state_(&state), case_id_(std::move(case_id)) {}
  BusyCaseGuard(BusyCaseGuard&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), case_id_(std::move(other.case_id_)) {}
  BusyCaseGuard& operator=(BusyCaseGuard&&) = delete;
  BusyCaseGuard(const BusyCaseGuard&) = delete;
  BusyCaseGuard& operator=(const BusyCaseGuard&) = delete;
  ~BusyCaseGuard();

 private:
  AppState* state_;
  std::string case_id_;
};

// How long acquire_busy_case waits for another extraction of the case.
struct BusyCaseWait {
  std::chrono::milliseconds step{50};
  int steps = 300;
};

// Marks `case_id` busy and returns its guard when no extraction of it runs.
// Otherwise waits (in steps, never holding the lock) until the mark is gone
// or the steps are used up, and returns none either way: the caller skips
// its run, as the other one has just done (or is doing) the same work.
std::optional<BusyCaseGuard> acquire_busy_case(AppState& state, std::string_view case_id, BusyCaseWait wait = {});

}  // namespace km::state
