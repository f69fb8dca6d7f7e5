// The courtroom environment: what entering the court or meeting view changed
// on the machine (the output mute, keep-awake) and the rules that change and
// restore it. The rules are plain functions over the guard, which AppState
// keeps behind its own lock; the machine is reached only through
// `platform::CourtroomControls`, so the rules are the same against fakes.
//
//   auto guard = state.courtroom_guard.lock();
//   state::enter_courtroom_env(*guard, {.mute = true, .keep_awake = true});
//   auto status = state::courtroom_env_status(*guard);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/courtroom_controls.h"
#include "util/record/args.h"

namespace km::state {

// The guard's fields as every courtroom command answers them.
struct CourtroomEnvStatus {
  bool active = false;
  bool muted_by_guard = false;
  bool current_output_muted = false;
  std::optional<bool> prev_output_muted;  // none: unknown (null)
  bool sleep_prevented = false;
  bool operator==(const CourtroomEnvStatus&) const = default;
};

// Returns this process's identity as "<pid> <start time>" (the start time
// from /proc tells a reused pid apart); the pid alone when unreadable.
std::string courtroom_process_identity();

// Returns whether the process `identity` names is still running.
bool courtroom_process_alive(std::string_view identity);

struct CourtroomEnvGuard {
  // The environment was entered and not left.
  bool active = false;
  // The output mute was changed by us and must be put back on release.
  bool muted_by_guard = false;
  // The last known mute state of the default output.
  bool current_output_muted = false;
  // Our keep-awake request is in force.
  bool sleep_prevented = false;
  // The mute state found before the first change; what release restores.
  std::optional<bool> prev_output_muted;
  // The output our first change went to, by name: release puts back that
  // output even when the default changed meanwhile. None: the default.
  std::optional<std::string> changed_output;
  std::shared_ptr<platform::CourtroomControls> controls = platform::make_inert_courtroom_controls();
  // While `muted_by_guard` is set this file holds the state to restore, so
  // that a start after a crash puts the output back; none: not kept.
  std::optional<std::filesystem::path> restore_marker;
  // Who the marker names as its owner ("<pid> <start time>"): a later start
  // restores only when that process is gone, never under a running one.
  std::string marker_owner = courtroom_process_identity();

  CourtroomEnvGuard() = default;
  CourtroomEnvGuard(CourtroomEnvGuard&&) = default;
  CourtroomEnvGuard& operator=(CourtroomEnvGuard&&) = default;
  // Releases (see release_courtroom_env_guard).
  ~CourtroomEnvGuard();
};

// What entering asks for, from the settings and the session mode.
struct CourtroomWishes {
  bool mute = false;        // court_auto_mute, and not a meeting
  bool keep_awake = false;  // court_prevent_sleep
};

// Returns the wishes: a meeting (mode trimmed, "meeting" in any ASCII case)
// never mutes; none or any other mode is a court session.
CourtroomWishes courtroom_wishes(bool auto_mute, bool prevent_sleep, const std::optional<std::string>& session_mode);

// Returns the guard's status record.
CourtroomEnvStatus courtroom_env_status(const CourtroomEnvGuard& guard);

// Enters: probes the output once. Already active: only a known probe result
// refreshes `current_output_muted`. Otherwise the probe (unknown included)
// becomes `prev_output_muted`, the output is muted when wished and not known
// to be muted (a failed mute changes nothing), keep-awake is requested when
// wished, and the guard is active. The caller holds the guard's lock.
void enter_courtroom_env(CourtroomEnvGuard& guard, CourtroomWishes wishes);

// Sets the mute by hand, active or not: `muted`, or the opposite of the
// observed state (the probe, else the stored one). The first change records
// the observed state as what release restores; a successful change arms the
// restore, also an unmute.
void set_courtroom_speaker_muted(CourtroomEnvGuard& guard, std::optional<bool> muted);

// Leaves: ends keep-awake when in force, puts back a mute we changed
// (unknown restores unmuted; the recorded state follows whatever the call
// answered), then forgets the earlier state and is inactive. Always runs.
void leave_courtroom_env(CourtroomEnvGuard& guard);

// The same as leaving, but nothing at all when the guard is inactive and
// changed nothing (the release at exit and when the state goes).
void release_courtroom_env_guard(CourtroomEnvGuard& guard);

// The restore marker of a vault: <vault>/out/vault/.courtroom_mute_restore.
std::filesystem::path courtroom_restore_marker_path(const std::filesystem::path& vault_root);

// Gives the guard its controls and marker, after putting back the output a
// crashed run left changed: a marker whose owner is gone is restored through
// `controls` (on the output it names) and removed (kept when the change
// failed, for the next start). A marker of a running owner (another window
// on the same vault in session) is left alone.
// Returns whether a restore ran. The caller holds the guard's lock.
bool install_courtroom_controls(CourtroomEnvGuard& guard, std::shared_ptr<platform::CourtroomControls> controls,
                                std::filesystem::path marker);

}  // namespace km::state

template <>
struct km::args::RecordTraits<km::state::CourtroomEnvStatus> {
  static const RecordSpec<km::state::CourtroomEnvStatus>& spec() {
    using R = km::state::CourtroomEnvStatus;
    static const RecordSpec<R> s("CourtroomEnvStatus", {
        field("active", &R::active),
        field("muted_by_guard", &R::muted_by_guard),
        field("current_output_muted", &R::current_output_muted),
        field("prev_output_muted", &R::prev_output_muted),
        field("sleep_prevented", &R::sleep_prevented),
    });
    return s;
  }
};
