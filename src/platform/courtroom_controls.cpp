// The courtroom controls on Linux: pactl for the output mute, one held
// systemd-inhibit child for keep-awake, both through the process module.
#include "platform/courtroom_controls.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "platform/process.h"
#include "util/text.h"

namespace km::platform {

namespace {

class InertControls final : public CourtroomControls {
 public:
  std::optional<bool> query_output_mute() override { return std::nullopt; }
  bool set_output_mute(bool) override { return false; }
  bool request_keep_awake() override { return false; }
  void release_keep_awake() override {}
};

namespace fs = std::filesystem;

// The programs' names on PATH.
constexpr const char* kPactlName = "pactl";
constexpr const char* kInhibitName = "systemd-inhibit";
// The sink pactl changes: whatever the sound server plays to by default.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";
// Shown by logind to the user (`systemd-inhibit --list`).
constexpr const char* kInhibitWho = "--who=Kestrelmound";
constexpr const char* kInhibitWhy = "--why=庭审进行中";
// How long a released inhibitor may take to end before it is killed.
constexpr std::chrono::milliseconds kReleaseWait{2000};

// Waits at most `timeout` for one byte on `fd`; returns whether it came.
bool read_one_byte(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

class LinuxControls final : public CourtroomControls {
 public:
  explicit LinuxControls(LinuxCourtroomPrograms programs) : p_(std::move(programs)) {}
  ~LinuxControls() override { release_keep_awake(); }

  std::optional<bool> query_output_mute() override {
    if (p_.pactl.empty()) return std::nullopt;
    auto out = run(pactl({"get-sink-mute", kDefaultSink}), {.timeout = p_.timeout});
    if (!out || out->timed_out || !out->status.success()) return std::nullopt;
    return parse_pactl_mute(out->stdout_text);
  }

  bool set_output_mute(bool muted) override {
    if (p_.pactl.empty()) return false;
    auto out = run(pactl({"set-sink-mute", kDefaultSink, muted ? "1" : "0"}), {.timeout = p_.timeout});
    return out && !out->timed_out && out->status.success();
  }

  std::optional<std::string> default_output_name() override {
    if (p_.pactl.empty()) return std::nullopt;
    auto out = run(pactl({"get-default-sink"}), {.timeout = p_.timeout});
    if (!out || out->timed_out || !out->status.success()) return std::nullopt;
    const std::string_view name = text::trim(out->stdout_text);
    // One word on one line; anything else is no sink name we could pass back.
    if (name.empty() || name.find_first_of(" \t\r\n") != std::string_view::npos || name.front() == '-') {
      return std::nullopt;
    }
    return std::string(name);
  }

  bool set_named_output_mute(const std::string& name, bool muted) override {
    if (p_.pactl.empty() || name.empty() || name.front() == '-') return false;
    auto out = run(pactl({"set-sink-mute", name, muted ? "1" : "0"}), {.timeout = p_.timeout});
    return out && !out->timed_out && out->status.success();
  }

  bool request_keep_awake() override {
    std::lock_guard lock(mu_);
    if (holder_) {
      // Still holding? A holder that ended (logind went away) is replaced.
      auto ended = holder_->try_wait();
      if (ended && !ended->has_value()) return true;
      drop_holder_locked();
    }
    if (p_.systemd_inhibit.empty()) return false;
    Command cmd;
    cmd.program = p_.systemd_inhibit;
    cmd.args = {"--what=idle:sleep", kInhibitWho, kInhibitWhy, "--mode=block", p_.holder.string()};
    cmd.set_env("LC_ALL", "C");
    cmd.stdin_mode = Stdio::kPipe;
    cmd.stdout_mode = Stdio::kPipe;
    cmd.stderr_mode = Stdio::kNull;
    auto child = spawn(cmd);
    if (!child) return false;
    StdinPipe input = (*child)->take_stdin();
    OutputPipe echo = (*child)->take_stdout();
    // The holder runs only once logind granted the lock; its echo of our
    // line is the proof. No echo in time (no bus, refused): no request.
    if (!input.write_all("\n") || !read_one_byte(echo.fd(), p_.timeout)) {
      input.close();
      (*child)->kill();
      (void)(*child)->wait();
      return false;
    }
    holder_ = std::move(*child);
    holder_input_ = std::move(input);
    return true;
  }

  void release_keep_awake() override {
    std::lock_guard lock(mu_);
    drop_holder_locked();
  }

 private:
  Command pactl(std::vector<std::string> args) const {
    Command cmd;
    cmd.program = p_.pactl;
    cmd.args = std::move(args);
    // pactl prints its answer through gettext: only the C locale reads "Mute: yes".
    cmd.set_env("LC_ALL", "C");
    return cmd;
  }

  void drop_holder_locked() {
    if (!holder_) return;
    // Closing its input ends the holder, and with it the inhibitor's lock.
    holder_input_.close();
    auto ended = holder_->wait_for(kReleaseWait);
    if (!ended || !ended->has_value()) {
      holder_->kill();
      (void)holder_->wait();
    }
    holder_.reset();
  }

  LinuxCourtroomPrograms p_;
  std::mutex mu_;
  std::unique_ptr<Child> holder_;
  StdinPipe holder_input_;
};

}  // namespace

std::shared_ptr<CourtroomControls> make_inert_courtroom_controls() { return std::make_shared<InertControls>(); }

std::shared_ptr<CourtroomControls> make_linux_courtroom_controls(LinuxCourtroomPrograms programs) {
  // A tool not on PATH keeps an empty path: spawning it fails, which every
  // control already answers as unknown or refused.
  if (programs.pactl.empty()) programs.pactl = find_on_path(kPactlName).value_or(fs::path());
  if (programs.systemd_inhibit.empty()) {
    programs.systemd_inhibit = find_on_path(kInhibitName).value_or(fs::path());
  }
  return std::make_shared<LinuxControls>(std::move(programs));
}

std::optional<bool> parse_pactl_mute(std::string_view output) {
  const std::string_view t = text::trim(output);
  if (t == "Mute: yes") return true;
  if (t == "Mute: no") return false;
  return std::nullopt;
}

}  // namespace km::platform
