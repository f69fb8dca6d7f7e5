// The two changes the courtroom environment makes to the machine: the mute of
// the default audio output and a keep-awake request. One interface, so the
// guard's rules run against fakes in tests and against the desktop here.
//
//   auto controls = km::platform::make_linux_courtroom_controls();
//   std::optional<bool> muted = controls->query_output_mute();  // none: unknown
//   if (controls->request_keep_awake()) { ... controls->release_keep_awake(); }
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace km::platform {

class CourtroomControls {
 public:
  virtual ~CourtroomControls() = default;
  // Returns the default output's mute state; none when it cannot be read
  // (no sound server, no tool, an answer that is not a state).
  [[nodiscard]] virtual std::optional<bool> query_output_mute() = 0;
  // Mutes (true) or unmutes the default output; returns whether the sound
  // server took the change. Never retried.
  [[nodiscard]] virtual bool set_output_mute(bool muted) = 0;
  // Returns the name of the output playing by default now; none when it
  // cannot be read. A mute made through the name stays on that output even
  // when the default changes afterwards.
  [[nodiscard]] virtual std::optional<std::string> default_output_name() { return std::nullopt; }
  // Mutes or unmutes the output named `name` (from default_output_name);
  // returns whether the sound server took the change. Controls without
  // names change the default output.
  [[nodiscard]] virtual bool set_named_output_mute(const std::string& name, bool muted) {
    (void)name;
    return set_output_mute(muted);
  }
  // Asks the system not to sleep, idle or blank the screen until released;
  // returns whether the request is in force. A second request while one is
  // in force keeps the first and answers true.
  [[nodiscard]] virtual bool request_keep_awake() = 0;
  // Ends the request; harmless when none is in force.
  virtual void release_keep_awake() = 0;
};

// Returns controls that change nothing: the state is unknown and every
// change fails (the default until start-up installs the desktop's).
std::shared_ptr<CourtroomControls> make_inert_courtroom_controls();

// The programs the Linux controls run; tests name stand-ins. An empty path
// is looked up on $PATH when the controls are made (find_on_path), so a
// distribution that keeps them elsewhere works; one not found leaves that
// control unknown.
struct LinuxCourtroomPrograms {
  // PulseAudio's client, also served by PipeWire (package pulseaudio-utils).
  std::filesystem::path pactl;
  // Takes one logind inhibitor lock for as long as its command runs.
  std::filesystem::path systemd_inhibit;
  // The command the inhibitor runs: it echoes its input and ends when its
  // input closes, so the lock lasts exactly as long as our pipe to it.
  std::filesystem::path holder = "/bin/cat";
  // How long one pactl run, or the inhibitor's answer, may take.
  std::chrono::milliseconds timeout{5000};
};

// Returns the Linux controls. Mute: `pactl get-sink-mute` / `set-sink-mute`
// on @DEFAULT_SINK@ with LC_ALL=C (pactl translates "Mute: yes"), the
// default's name from `pactl get-default-sink`, a named sink's mute through
// `set-sink-mute <name>`. Keep-awake:
// `systemd-inhibit --what=idle:sleep … <holder>` with its input piped from
// us; the request counts once the holder echoed a line back (the lock is
// taken before the holder starts). The lock ends with the pipe: on release,
// and also when the program dies, however it dies.
std::shared_ptr<CourtroomControls> make_linux_courtroom_controls(LinuxCourtroomPrograms programs = {});

// Returns the state in pactl's answer: "Mute: yes" true, "Mute: no" false
// (surrounding white space ignored); anything else none.
std::optional<bool> parse_pactl_mute(std::string_view output);

}  // namespace km::platform
