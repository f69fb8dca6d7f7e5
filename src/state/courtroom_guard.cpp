// The courtroom environment's rules over its guard, and the restore marker
// that outlives a crash.
#include "state/courtroom_guard.h"

#include <system_error>

#include "util/files.h"
#include "util/text.h"

namespace km::state {

namespace {

// The marker's two contents: the state release would restore.
constexpr std::string_view kMarkerMuted = "muted";
constexpr std::string_view kMarkerUnmuted = "unmuted";
// The marker is a word; anything longer is no marker of ours.
constexpr std::size_t kMarkerMaxBytes = 64;

// Keeps the marker in step with the guard: present exactly while a change
// of ours waits to be put back. Failures are ignored: the marker only helps
// after a crash, and the guard's own release does not depend on it.
void sync_marker(const CourtroomEnvGuard& g) {
  if (!g.restore_marker) return;
  if (g.muted_by_guard) {
    const std::string_view word = g.prev_output_muted.value_or(false) ? kMarkerMuted : kMarkerUnmuted;
    (void)files::write_atomic(*g.restore_marker, std::string(word) + "\n", 0600);
  } else {
    std::error_code ec;
    std::filesystem::remove(*g.restore_marker, ec);
  }
}

bool is_meeting(const std::optional<std::string>& mode) {
  if (!mode) return false;
  return text::ascii_lower(text::trim(*mode)) == "meeting";
}

}  // namespace

CourtroomEnvGuard::~CourtroomEnvGuard() { release_courtroom_env_guard(*this); }

CourtroomWishes courtroom_wishes(bool auto_mute, bool prevent_sleep, const std::optional<std::string>& session_mode) {
  return CourtroomWishes{.mute = auto_mute && !is_meeting(session_mode), .keep_awake = prevent_sleep};
}

CourtroomEnvStatus courtroom_env_status(const CourtroomEnvGuard& g) {
  return CourtroomEnvStatus{.active = g.active,
                            .muted_by_guard = g.muted_by_guard,
                            .current_output_muted = g.current_output_muted,
                            .prev_output_muted = g.prev_output_muted,
                            .sleep_prevented = g.sleep_prevented};
}

void enter_courtroom_env(CourtroomEnvGuard& g, CourtroomWishes wishes) {
  const std::optional<bool> probed = g.controls->query_output_mute();
  if (g.active) {
    if (probed) g.current_output_muted = *probed;
    return;
  }
  // A change made by hand before entering still waits to be put back: the
  // state found before that change is what the lawyer had, so it stays the
  // one restored (taking the probe now would restore our own change).
  if (!g.muted_by_guard) g.prev_output_muted = probed;
  g.current_output_muted = probed.value_or(false);
  if (wishes.mute && probed != true) {
    if (g.controls->set_output_mute(true)) {
      g.muted_by_guard = true;
      g.current_output_muted = true;
    }
  }
  if (wishes.keep_awake) g.sleep_prevented = g.controls->request_keep_awake();
  g.active = true;
  sync_marker(g);
}

void set_courtroom_speaker_muted(CourtroomEnvGuard& g, std::optional<bool> muted) {
  const bool observed = g.controls->query_output_mute().value_or(g.current_output_muted);
  if (!g.prev_output_muted) g.prev_output_muted = observed;
  const bool target = muted.value_or(!observed);
  if (g.controls->set_output_mute(target)) {
    g.muted_by_guard = true;
    g.current_output_muted = target;
  } else {
    g.current_output_muted = observed;
  }
  sync_marker(g);
}

void leave_courtroom_env(CourtroomEnvGuard& g) {
  if (g.sleep_prevented) {
    g.controls->release_keep_awake();
    g.sleep_prevented = false;
  }
  if (g.muted_by_guard) {
    const bool earlier = g.prev_output_muted.value_or(false);
    const bool restored = g.controls->set_output_mute(earlier);
    g.current_output_muted = earlier;
    g.muted_by_guard = false;
    // A restore the sound server refused is tried again at the next start.
    if (restored) sync_marker(g);
  }
  g.prev_output_muted.reset();
  g.active = false;
}

void release_courtroom_env_guard(CourtroomEnvGuard& g) {
  if (!g.active && !g.muted_by_guard && !g.sleep_prevented) return;
  leave_courtroom_env(g);
}

std::filesystem::path courtroom_restore_marker_path(const std::filesystem::path& vault_root) {
  return vault_root / "out" / "vault" / ".courtroom_mute_restore";
}

bool install_courtroom_controls(CourtroomEnvGuard& g, std::shared_ptr<platform::CourtroomControls> controls,
                                std::filesystem::path marker) {
  if (!controls) controls = platform::make_inert_courtroom_controls();
  bool restored = false;
  auto word = files::read_regular_file(marker, kMarkerMaxBytes);
  if (word) {
    const bool mute = text::trim(*word) == kMarkerMuted;
    if (controls->set_output_mute(mute)) {
      std::error_code ec;
      std::filesystem::remove(marker, ec);
      restored = true;
    }
  }
  g.controls = std::move(controls);
  g.restore_marker = std::move(marker);
  return restored;
}

}  // namespace km::state
