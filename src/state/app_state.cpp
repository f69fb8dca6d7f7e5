// Building AppState and its accessors.
#include "state/app_state.h"

#include <thread>

#include <unistd.h>

#include "state/runtime_files.h"
#include "util/text.h"

// Builds the shared state from an environment record and gives the rest of the program locked ways
// in and out of it. build_app_state settles the locations and folders first, because the settings
// file is found under the vault root. Later reads copy a value out under its part's lock. A
// settings change is made on a copy, committed with a new revision and then saved from a snapshot
// after the lock is released. Event delivery and the wait for a busy case also run with no lock
// held.
extern char** environ;

namespace km::state {

namespace fs = std::filesystem;

namespace internal {
// The source tree's scripts folder compiled in (build_runtime_root.cpp).
std::optional<fs::path> build_runtime_root();
}  // namespace internal

std::optional<std::string> AppEnvironment::var(std::string_view name) const {
  auto it = variables.find(name);
  if (it == variables.end() || !text::is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

AppEnvironment process_environment() {
  AppEnvironment env = process_environment_without_credentials();
  env.credentials = platform::default_credential_store();
  return env;
}

AppEnvironment process_environment_without_credentials() {
  AppEnvironment env;
  // environ can itself be null, for instance after clearenv, so the pointer is tested as well as
  // the null entry that ends the array.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first "=", so "A=b=c" gives the name "A" and the value "b=c". emplace
    // keeps the first entry when a name occurs twice.
    env.variables.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) env.program_path = exe;
  env.source_root = internal::build_runtime_root();
  // The call clears ec when it succeeds, so an earlier failure to read the program link does not
  // lose the working folder.
  fs::path cwd = fs::current_path(ec);
  if (!ec) env.current_dir = cwd;
  return env;
}

// ---------------------------------------------------------------------------

AppState::AppState() : sink_(std::shared_ptr<EventSink>(std::make_shared<NullEventSink>())) {}

AppState::~AppState() {
  // Each part under its own lock, one at a time: the live session first (its
  // worker may use the model server), then the model server, then the
  // courtroom environment it ran in, then the MCP service.
  court_live.with([](CourtLiveSession& s) { (void)stop_live_worker(s); });
  local_llm_process.with([](LocalLlmProcessSlot& s) { stop_local_llm_process(s); });
  courtroom_guard.with([](CourtroomEnvGuard& g) { release_courtroom_env_guard(g); });
  mcp_http.with([](McpHttpServerSlot& s) { s.stop(); });
}

std::shared_ptr<EventSink> AppState::event_sink() const { return sink_.copy(); }

// Storing a null sink object in place of a null pointer lets emit call the sink without a check.
// An emit that has already taken its copy still delivers to the old sink, which that copy keeps
// alive.
void AppState::set_event_sink(std::shared_ptr<EventSink> sink) {
  if (!sink) sink = std::make_shared<NullEventSink>();
  sink_.with([&](std::shared_ptr<EventSink>& s) { s = std::move(sink); });
}

void AppState::emit(std::string_view name, const OrderedJson& payload) const {
  // Taken out of the lock first: a slow sink never blocks a replacement.
  std::shared_ptr<EventSink> sink = event_sink();
  // A report that cannot be delivered is dropped: it must never end the job,
  // the command or the thread that sent it.
  try {
    sink->emit(name, payload);
  } catch (...) {
  }
}

std::shared_ptr<AppState> build_app_state(const AppEnvironment& env) {
  // Anything changed before this instant is no write of this process.
  const auto started = fs::file_time_type::clock::now();
  Locations loc = resolve_locations(env);
  prepare_folders(loc, started);
  auto state = std::make_shared<AppState>();
  state->vault_root = loc.vault_root;
  state->python_path = loc.python_path;
  state->runtime_root = loc.runtime_root;
  // Must be set before load_settings, which dereferences the store. With the memory store, keys
  // last no longer than the process.
  state->credentials = env.credentials ? env.credentials : platform::make_memory_credential_store();
  state->db_path.with([&](fs::path& p) { p = loc.db_path; });
  UnreadKeyAccounts unread;
  auto loaded = load_settings(loc.vault_root / kSettingsFileName, *state->credentials, &unread);
  // Handed over before the state is shared, so even the first save has the list that load_settings
  // filled.
  state->settings_saver.set_unread_accounts(std::move(unread));
  state->settings.with([&](VersionedSettings& s) { s.value = loaded ? std::move(*loaded) : default_settings(); });
  if (env.events) state->set_event_sink(env.events);
  return state;
}

// ---------------------------------------------------------------------------

fs::path get_db_path(const AppState& state) { return state.db_path.copy(); }

void set_db_path(AppState& state, fs::path path) {
  state.db_path.with([&](fs::path& p) { p = std::move(path); });
}

// The lambda returns by value, so the copy is complete before the lock is released.
AppSettings get_settings_snapshot(const AppState& state) {
  return state.settings.with([](const VersionedSettings& s) { return s.value; });
}

// Value and revision are copied under one hold. Two separate reads could pair old settings with a
// newer revision, and the ordering of saves relies on that pair matching.
SettingsSnapshot get_versioned_settings(const AppState& state) {
  return state.settings.with(
      [](const VersionedSettings& s) { return SettingsSnapshot{s.value, s.revision}; });
}

// `change` runs with the settings lock held, so keep it short and free of calls that take the same
// lock, such as get_settings_snapshot; other readers wait until it returns.
Result<SettingsSnapshot> change_settings(AppState& state,
                                         const std::function<Result<void>(AppSettings&)>& change) {
  auto locked = state.settings.lock();
  // The change works on a copy, so a failing change leaves nothing half-done.
  AppSettings next = locked->value;
  if (auto ok = change(next); !ok) return fail(ok.error().text);
  locked->value = std::move(next);
  // Counts successful changes, even one that leaves the values equal: from revision 4 a success
  // gives 5, while a failure returned earlier and left it at 4.
  locked->revision += 1;
  return SettingsSnapshot{locked->value, locked->revision};
}

Result<void> save_settings_snapshot(AppState& state, const SettingsSnapshot& snapshot) {
  return state.settings_saver.save(state.vault_root, snapshot.settings, snapshot.revision,
                                   *state.credentials);
}

// The lock is free between the change and the save, so two callers can overlap: one makes revision
// 5, the other makes 6 and saves first. The save of 5 must then not replace 6, which is why each
// caller passes its own numbered snapshot.
Result<SettingsSnapshot> change_and_save_settings(
    AppState& state, const std::function<Result<void>(AppSettings&)>& change) {
  auto snapshot = change_settings(state, change);
  if (!snapshot) return snapshot;
  if (auto saved = save_settings_snapshot(state, *snapshot); !saved) return fail(saved.error().text);
  return snapshot;
}

// An empty result is ambiguous: the profile may be unknown or may have an empty key.
std::string profile_api_key(const AppState& state, std::string_view profile_id) {
  return state.settings.with([&](const VersionedSettings& s) {
    for (const auto& p : s.value.profiles) {
      if (p.id == profile_id) return p.api_key;
    }
    // Spelled as std::string because both returns of the lambda must deduce the same type; a bare
    // "" would not compile.
    return std::string();
  });
}

// Key and address come from the same hold, so a change made in between cannot pair a key with an
// address it was not stored for.
StoredProfileKey profile_stored_key(const AppState& state, std::string_view profile_id) {
  return state.settings.with([&](const VersionedSettings& s) {
    for (const auto& p : s.value.profiles) {
      if (p.id == profile_id) return StoredProfileKey{p.api_key, p.base_url};
    }
    return StoredProfileKey{};
  });
}

std::shared_ptr<JobHandle> register_job(AppState& state, std::string id) {
  return state.jobs.register_job(std::move(id));
}

bool cancel_job(AppState& state, std::string_view id) { return state.jobs.cancel_job(id); }

std::optional<BusyCaseGuard> acquire_busy_case(AppState& state, std::string_view case_id, BusyCaseWait wait) {
  const bool claimed = state.busy_cases.with([&](std::set<std::string, std::less<>>& set) {
    // The insertion is both the test and the claim, so of two callers arriving together exactly
    // one gets true. A separate lookup before it would let both through.
    return set.emplace(case_id).second;
  });
  if (claimed) return std::optional<BusyCaseGuard>(std::in_place, state, std::string(case_id));
  // With the defaults this is 300 steps of 50 ms, so about 15 seconds at most. With zero steps the
  // caller gets none at once.
  for (int i = 0; i < wait.steps; ++i) {
    std::this_thread::sleep_for(wait.step);
    // The lock is taken afresh for each look, which leaves the holder's destructor room to erase
    // the mark between looks.
    const bool still_busy =
        state.busy_cases.with([&](std::set<std::string, std::less<>>& set) { return set.contains(case_id); });
    if (!still_busy) break;
  }
  return std::nullopt;
}

BusyCaseGuard::~BusyCaseGuard() {
  // A moved-from guard has a null state, so only the guard that now owns the mark removes it. The
  // pointer does not keep the state alive, so the AppState must outlive its guards.
  if (state_ == nullptr) return;
  state_->busy_cases.with([&](std::set<std::string, std::less<>>& set) {
    if (auto it = set.find(case_id_); it != set.end()) set.erase(it);
  });
}

}  // namespace km::state
