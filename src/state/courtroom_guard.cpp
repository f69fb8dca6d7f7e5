// The courtroom environment's rules over its guard, and the restore marker
// that outlives a crash.
#include "state/courtroom_guard.h"

#include <sstream>
#include <system_error>

#include <unistd.h>

#include "util/files.h"
#include "util/text.h"

namespace km::state {

namespace {

// The marker's two contents: the state release would restore.
constexpr std::string_view kMarkerMuted = "muted";
constexpr std::string_view kMarkerUnmuted = "unmuted";
// The marker is a few short lines; anything longer is no marker of ours.
constexpr std::size_t kMarkerMaxBytes = 4096;

// The marker's lines: the state word, then "sink <name>" and "owner <id>".
struct Marker {
  bool muted = false;
  std::optional<std::string> sink;
  std::optional<std::string> owner;
};

Marker parse_marker(std::string_view text) {
  Marker m;
  bool first = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (first) {
      m.muted = text::trim(line) == kMarkerMuted;
      first = false;
    } else if (line.starts_with("sink ") && line.size() > 5) {
      m.sink = std::string(line.substr(5));
    } else if (line.starts_with("owner ") && line.size() > 6) {
      m.owner = std::string(line.substr(6));
    }
  }
  return m;
}

// Returns the start time /proc gives the process (`pid` or "self"): the
// 22nd field of its stat line, the 20th after the command's parenthesis;
// empty when unreadable.
std::string start_time_of(const std::string& pid) {
  auto stat = files::read_regular_file("/proc/" + pid + "/stat", 4096);
  if (!stat) return "";
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat->substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && rest >> field; ++i) {
  }
  return rest ? field : "";
}

// Whether the marker at `path` belongs to someone else still running.
bool held_by_another(const std::filesystem::path& path, const std::string& self) {
  auto content = files::read_regular_file(path, kMarkerMaxBytes);
  if (!content) return false;
  const Marker m = parse_marker(*content);
  return m.owner && *m.owner != self && courtroom_process_alive(*m.owner);
}

// Keeps the marker in step with the guard: present exactly while a change
// of ours waits to be put back. Failures are ignored: the marker only helps
// after a crash, and the guard's own release does not depend on it.
void sync_marker(const CourtroomEnvGuard& g) {
  if (!g.restore_marker) return;
  if (g.muted_by_guard) {
    std::string content(g.prev_output_muted.value_or(false) ? kMarkerMuted : kMarkerUnmuted);
    content += "\n";
    if (g.changed_output) content += "sink " + *g.changed_output + "\n";
    content += "owner " + g.marker_owner + "\n";
    (void)files::write_atomic(*g.restore_marker, content, 0600);
  } else if (!held_by_another(*g.restore_marker, g.marker_owner)) {
    std::error_code ec;
    std::filesystem::remove(*g.restore_marker, ec);
  }
}

// Changes the output our first change went to: by name when known.
bool set_changed_output(CourtroomEnvGuard& g, bool muted) {
  if (g.changed_output) return g.controls->set_named_output_mute(*g.changed_output, muted);
  return g.controls->set_output_mute(muted);
}

// Before a first change: notes which output it goes to.
void note_changed_output(CourtroomEnvGuard& g) {
  if (!g.muted_by_guard) g.changed_output = g.controls->default_output_name();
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
    note_changed_output(g);
    if (set_changed_output(g, true)) {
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
  note_changed_output(g);
  if (set_changed_output(g, target)) {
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
    const bool restored = set_changed_output(g, earlier);
    g.current_output_muted = earlier;
    g.muted_by_guard = false;
    // A restore the sound server refused is tried again at the next start.
    if (restored) sync_marker(g);
  }
  g.prev_output_muted.reset();
  g.changed_output.reset();
  g.active = false;
}

void release_courtroom_env_guard(CourtroomEnvGuard& g) {
  if (!g.active && !g.muted_by_guard && !g.sleep_prevented) return;
  leave_courtroom_env(g);
}

std::string courtroom_process_identity() {
  const std::string pid = std::to_string(::getpid());
  const std::string start = start_time_of("self");
  return start.empty() ? pid : pid + " " + start;
}

bool courtroom_process_alive(std::string_view identity) {
  const std::string id(text::trim(identity));
  const auto space = id.find(' ');
  const std::string pid = id.substr(0, space);
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  std::error_code ec;
  if (!std::filesystem::exists("/proc/" + pid, ec)) return false;
  // No start time recorded: the pid is all we know.
  if (space == std::string::npos) return true;
  return start_time_of(pid) == id.substr(space + 1);
}

std::filesystem::path courtroom_restore_marker_path(const std::filesystem::path& vault_root) {
  return vault_root / "out" / "vault" / ".courtroom_mute_restore";
}

bool install_courtroom_controls(CourtroomEnvGuard& g, std::shared_ptr<platform::CourtroomControls> controls,
                                std::filesystem::path marker) {
  if (!controls) controls = platform::make_inert_courtroom_controls();
  bool restored = false;
  auto content = files::read_regular_file(marker, kMarkerMaxBytes);
  // The owner still runs (a second window on this vault): its session goes
  // on muted, and its own release puts the output back.
  const Marker m = content ? parse_marker(*content) : Marker{};
  if (content && !(m.owner && courtroom_process_alive(*m.owner))) {
    const bool done = m.sink ? controls->set_named_output_mute(*m.sink, m.muted) : controls->set_output_mute(m.muted);
    if (done) {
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
