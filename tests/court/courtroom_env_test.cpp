// The courtroom environment's rules against fake controls: entering (court,
// meeting, twice, with the output muted, unknown or refusing), the mute by
// hand before and during a session, leaving, the release at exit, and the
// marker that puts the output back after a crash. Also pactl's answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/courtroom_controls.h"
#include "platform/process.h"
#include "state/courtroom_guard.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using namespace km;
using state::CourtroomEnvGuard;

// A marker owner no process can be: a pid above the kernel's largest.
const std::string kGoneOwner = "4194305 1";

// The machine as the guard sees it: its output mute (none: unreadable),
// whether changes work, and every call made.
struct FakeControls final : platform::CourtroomControls {
  bool output = false;
  bool readable = true;
  bool mute_works = true;
  bool awake_works = true;
  std::vector<std::string> calls;

  std::optional<bool> query_output_mute() override {
    calls.push_back("query");
    return readable ? std::optional<bool>(output) : std::nullopt;
  }
  bool set_output_mute(bool m) override {
    calls.push_back(m ? "mute" : "unmute");
    if (mute_works) output = m;
    return mute_works;
  }
  bool request_keep_awake() override {
    calls.push_back("awake");
    return awake_works;
  }
  void release_keep_awake() override { calls.push_back("release"); }
};

// "a m c p s": active, muted_by_guard, current_output_muted,
// prev_output_muted ("-" unknown), sleep_prevented.
std::string code(const CourtroomEnvGuard& g) {
  const auto s = state::courtroom_env_status(g);
  std::string out;
  out += s.active ? '1' : '0';
  out += s.muted_by_guard ? '1' : '0';
  out += s.current_output_muted ? '1' : '0';
  out += s.prev_output_muted ? (*s.prev_output_muted ? '1' : '0') : '-';
  out += s.sleep_prevented ? '1' : '0';
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

void apply(CourtroomEnvGuard& g, const std::string& step, bool auto_mute, bool prevent_sleep) {
  if (step == "enter") state::enter_courtroom_env(g, state::courtroom_wishes(auto_mute, prevent_sleep, std::nullopt));
  else if (step == "enter meeting")
    state::enter_courtroom_env(g, state::courtroom_wishes(auto_mute, prevent_sleep, std::string(" Meeting ")));
  else if (step == "toggle") state::set_courtroom_speaker_muted(g, std::nullopt);
  else if (step == "mute") state::set_courtroom_speaker_muted(g, true);
  else if (step == "unmute") state::set_courtroom_speaker_muted(g, false);
  else if (step == "leave") state::leave_courtroom_env(g);
  else if (step == "exit") state::release_courtroom_env_guard(g);
  else FAIL() << "unknown step " << step;
}

struct Step {
  std::string step;
  std::string status;  // code() after it
  std::string calls;   // the controls' calls it made
};

struct Row {
  const char* what;
  bool output, readable, mute_works, awake_works;
  bool auto_mute, prevent_sleep;
  std::vector<Step> steps;
  bool output_after;
};

TEST(CourtroomEnv, GuardRules) {
  const std::vector<Row> rows = {
      {"enter unmuted mutes; leave unmutes", false, true, true, true, true, true,
       {{"enter", "11101", "query mute awake"}, {"leave", "000-0", "release unmute"}}, false},
      {"enter while muted changes nothing; leave leaves it", true, true, true, true, true, true,
       {{"enter", "10111", "query awake"}, {"leave", "001-0", "release"}}, true},
      {"unknown state, mute refused", false, false, false, true, true, true,
       {{"enter", "100-1", "query mute awake"}, {"leave", "000-0", "release"}}, false},
      {"unknown state, mute works; leave unmutes", false, false, true, true, true, true,
       {{"enter", "111-1", "query mute awake"}, {"leave", "000-0", "release unmute"}}, false},
      {"enter twice: no second mute or keep-awake", false, true, true, true, true, true,
       {{"enter", "11101", "query mute awake"}, {"enter", "11101", "query"}}, true},
      {"a meeting never mutes but keeps awake", false, true, true, true, true, true,
       {{"enter meeting", "10001", "query awake"}, {"leave", "000-0", "release"}}, false},
      {"settings off: neither", false, true, true, true, false, false,
       {{"enter", "10000", "query"}, {"leave", "000-0", ""}}, false},
      {"keep-awake refused: not released later", false, true, true, false, true, true,
       {{"enter", "11100", "query mute awake"}, {"leave", "000-0", "unmute"}}, false},
      {"toggle while inactive arms the restore for the exit", false, true, true, true, true, true,
       {{"toggle", "01100", "query mute"}, {"unmute", "01000", "query unmute"}, {"exit", "000-0", "unmute"}}, false},
      {"toggle during a session; leave restores what entering found", false, true, true, true, true, true,
       {{"enter", "11101", "query mute awake"}, {"toggle", "11001", "query unmute"},
        {"leave", "000-0", "release unmute"}}, false},
      {"a change by hand before entering is still restored on leaving", false, true, true, true, true, true,
       {{"mute", "01100", "query mute"}, {"enter", "11101", "query awake"}, {"leave", "000-0", "release unmute"}},
       false},
      {"leave with nothing entered touches nothing", true, true, true, true, true, true,
       {{"leave", "000-0", ""}, {"exit", "000-0", ""}}, true},
      {"exit releases like leave, once", false, true, true, true, true, true,
       {{"enter", "11101", "query mute awake"}, {"exit", "000-0", "release unmute"}, {"exit", "000-0", ""}}, false},
  };
  for (const auto& r : rows) {
    auto fake = std::make_shared<FakeControls>();
    fake->output = r.output;
    fake->readable = r.readable;
    fake->mute_works = r.mute_works;
    fake->awake_works = r.awake_works;
    CourtroomEnvGuard g;
    g.controls = fake;
    for (const auto& s : r.steps) {
      fake->calls.clear();
      apply(g, s.step, r.auto_mute, r.prevent_sleep);
      EXPECT_EQ(code(g), s.status) << r.what << " / " << s.step;
      EXPECT_EQ(join(fake->calls), s.calls) << r.what << " / " << s.step;
    }
    EXPECT_EQ(fake->output, r.output_after) << r.what;
    g.controls = platform::make_inert_courtroom_controls();
  }
}

TEST(CourtroomEnv, AManualChangeThatFailsRecordsTheObservedState) {
  auto fake = std::make_shared<FakeControls>();
  fake->mute_works = false;
  CourtroomEnvGuard g;
  g.controls = fake;
  state::set_courtroom_speaker_muted(g, std::nullopt);
  // Nothing changed, so nothing is restored later; the earlier state is noted.
  EXPECT_EQ(code(g), "00000");
  EXPECT_EQ(join(fake->calls), "query mute");
  fake->calls.clear();
  state::release_courtroom_env_guard(g);
  EXPECT_EQ(join(fake->calls), "");
}

TEST(CourtroomEnv, ACrashedRunsMuteIsPutBackAtTheNextStart) {
  km::test::TempDir dir;
  const fs::path marker = state::courtroom_restore_marker_path(dir.path());
  fs::create_directories(marker.parent_path());
  auto machine = std::make_shared<FakeControls>();
  {
    CourtroomEnvGuard g;
    EXPECT_FALSE(state::install_courtroom_controls(g, machine, marker));
    // The crashed run's process is gone: a pid above any the kernel hands out.
    g.marker_owner = kGoneOwner;
    state::enter_courtroom_env(g, {.mute = true, .keep_awake = true});
    EXPECT_TRUE(machine->output);
    EXPECT_EQ(km::test::read_file(marker), "unmuted\nowner 4194305 1\n");
    // The crash: the guard is never released (its controls forget the machine).
    g.muted_by_guard = false;
    g.active = false;
    g.sleep_prevented = false;
    g.restore_marker.reset();
  }
  ASSERT_TRUE(fs::exists(marker));
  // The next start: the output is unmuted again and the marker goes.
  auto next = std::make_shared<FakeControls>();
  next->output = true;
  CourtroomEnvGuard g;
  EXPECT_TRUE(state::install_courtroom_controls(g, next, marker));
  EXPECT_EQ(join(next->calls), "unmute");
  EXPECT_FALSE(next->output);
  EXPECT_FALSE(fs::exists(marker));
  g.marker_owner = kGoneOwner;

  // No marker while nothing waits to be put back; a refused restore keeps it.
  next->output = true;
  state::enter_courtroom_env(g, {.mute = true, .keep_awake = false});
  EXPECT_FALSE(fs::exists(marker)) << "already muted: nothing of ours to restore";
  state::leave_courtroom_env(g);
  next->output = false;
  state::set_courtroom_speaker_muted(g, true);
  EXPECT_EQ(km::test::read_file(marker), "unmuted\nowner 4194305 1\n");
  next->mute_works = false;
  state::leave_courtroom_env(g);
  EXPECT_TRUE(fs::exists(marker));
  CourtroomEnvGuard later;
  EXPECT_FALSE(state::install_courtroom_controls(later, next, marker));
  EXPECT_TRUE(fs::exists(marker));
  next->mute_works = true;
  EXPECT_TRUE(state::install_courtroom_controls(later, next, marker));
  EXPECT_FALSE(fs::exists(marker));
}

// A second window on the same vault finds the marker of a session still
// running: it must neither unmute that courtroom nor take its marker away.
TEST(CourtroomEnv, ASecondStartLeavesARunningSessionsMarkerAlone) {
  km::test::TempDir dir;
  const fs::path marker = state::courtroom_restore_marker_path(dir.path());
  fs::create_directories(marker.parent_path());
  auto machine = std::make_shared<FakeControls>();
  CourtroomEnvGuard first;
  EXPECT_FALSE(state::install_courtroom_controls(first, machine, marker));
  state::enter_courtroom_env(first, {.mute = true, .keep_awake = false});
  ASSERT_TRUE(machine->output);
  const std::string written = km::test::read_file(marker);
  EXPECT_EQ(written, "unmuted\nowner " + state::courtroom_process_identity() + "\n");

  auto second_machine = std::make_shared<FakeControls>();
  second_machine->output = true;
  CourtroomEnvGuard second;
  second.marker_owner = "another window";
  EXPECT_FALSE(state::install_courtroom_controls(second, second_machine, marker));
  EXPECT_EQ(join(second_machine->calls), "");
  EXPECT_TRUE(second_machine->output);
  // Nothing of the second's to restore: its refused change keeps the marker too.
  second_machine->mute_works = false;
  state::set_courtroom_speaker_muted(second, false);
  state::leave_courtroom_env(second);
  EXPECT_EQ(km::test::read_file(marker), written);

  // The owner's own leave restores and removes it.
  state::leave_courtroom_env(first);
  EXPECT_FALSE(machine->output);
  EXPECT_FALSE(fs::exists(marker));

  const std::pair<std::string, bool> owners[] = {
      {state::courtroom_process_identity(), true}, {kGoneOwner, false}, {"1 not-a-time", false}, {"x", false}, {"", false}};
  for (const auto& [id, alive] : owners) EXPECT_EQ(state::courtroom_process_alive(id), alive) << id;
}

// The output muted is remembered by name: a default switched during the
// session (headphones plugged in) leaves the speakers muted by us unmuted.
TEST(CourtroomEnv, TheMutedOutputIsRestoredByNameAfterTheDefaultChanged) {
  km::test::TempDir dir;
  const fs::path log = dir.path() / "mute.log";
  const fs::path default_sink = dir.path() / "default";
  const fs::path pactl = dir.path() / "pactl";
  km::test::write_file(default_sink, "speakers.analog\n");
  km::test::write_file(pactl, "#!/bin/sh\ncase \"$1\" in\n"
                              "get-default-sink) cat '" + default_sink.string() + "' ;;\n"
                              "get-sink-mute) echo 'Mute: no' ;;\n"
                              "set-sink-mute) echo \"$2 $3\" >> '" + log.string() + "' ;;\n"
                              "esac\n");
  fs::permissions(pactl, fs::perms::owner_all);
  const fs::path marker = state::courtroom_restore_marker_path(dir.path());
  fs::create_directories(marker.parent_path());
  auto controls = [&] {
    return platform::make_linux_courtroom_controls({.pactl = pactl, .systemd_inhibit = dir.path() / "none"});
  };
  {
    CourtroomEnvGuard g;
    (void)state::install_courtroom_controls(g, controls(), marker);
    state::enter_courtroom_env(g, {.mute = true, .keep_awake = false});
    EXPECT_EQ(km::test::read_file(marker), "unmuted\nsink speakers.analog\nowner " +
                                               state::courtroom_process_identity() + "\n");
    km::test::write_file(default_sink, "headphones.usb\n");
    state::leave_courtroom_env(g);
  }
  EXPECT_EQ(km::test::read_file(log), "speakers.analog 1\nspeakers.analog 0\n");

  // The same after a crash: the next start restores the named output.
  fs::remove(log);
  {
    CourtroomEnvGuard g;
    (void)state::install_courtroom_controls(g, controls(), marker);
    g.marker_owner = kGoneOwner;
    state::enter_courtroom_env(g, {.mute = true, .keep_awake = false});
    g.muted_by_guard = false;
    g.active = false;
    g.restore_marker.reset();
  }
  km::test::write_file(default_sink, "speakers.analog\n");
  CourtroomEnvGuard next;
  EXPECT_TRUE(state::install_courtroom_controls(next, controls(), marker));
  EXPECT_EQ(km::test::read_file(log), "headphones.usb 1\nheadphones.usb 0\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(CourtroomEnv, WishesFromSettingsAndMode) {
  struct Case {
    bool auto_mute, prevent_sleep;
    std::optional<std::string> mode;
    bool mute, awake;
  };
  const Case cases[] = {
      {true, true, std::nullopt, true, true},   {true, true, std::string("court"), true, true},
      {true, true, std::string("MEETING"), false, true}, {true, false, std::string(" meeting\t"), false, false},
      {false, true, std::nullopt, false, true}, {true, true, std::string("meetings"), true, true},
  };
  for (const auto& c : cases) {
    const auto w = state::courtroom_wishes(c.auto_mute, c.prevent_sleep, c.mode);
    EXPECT_EQ(w.mute, c.mute) << c.mode.value_or("<none>");
    EXPECT_EQ(w.keep_awake, c.awake) << c.mode.value_or("<none>");
  }
}

TEST(CourtroomEnv, PactlAnswers) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"Mute: yes\n", true}, {"  Mute: no  ", false}, {"Stumm: ja\n", std::nullopt},
      {"", std::nullopt},    {"Mute: maybe", std::nullopt},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(platform::parse_pactl_mute(out), want) << out;
}

// The Linux controls against stand-in programs: the mute through pactl's
// command line in the C locale, keep-awake held by a child until released.
TEST(CourtroomEnv, LinuxControlsWithStandInPrograms) {
  km::test::TempDir dir;
  const fs::path log = dir.path() / "calls.log";
  const fs::path pactl = dir.path() / "pactl";
  km::test::write_file(pactl, "#!/bin/sh\necho \"$LC_ALL $*\" >> '" + log.string() +
                                  "'\n[ \"$1\" = get-sink-mute ] && echo 'Mute: yes'\nexit 0\n");
  fs::permissions(pactl, fs::perms::owner_all);
  // An inhibitor that grants at once: it runs its command line as given.
  const fs::path inhibit = dir.path() / "inhibit";
  km::test::write_file(inhibit, "#!/bin/sh\necho \"inhibit $*\" >> '" + log.string() +
                                    "'\nfor last; do :; done\nexec \"$last\"\n");
  fs::permissions(inhibit, fs::perms::owner_all);
  auto controls = platform::make_linux_courtroom_controls(
      {.pactl = pactl, .systemd_inhibit = inhibit, .holder = "/bin/cat"});
  EXPECT_EQ(controls->query_output_mute(), std::optional<bool>(true));
  EXPECT_TRUE(controls->set_output_mute(false));
  EXPECT_TRUE(controls->request_keep_awake());
  EXPECT_TRUE(controls->request_keep_awake()) << "the held request is kept";
  controls->release_keep_awake();
  controls->release_keep_awake();
  EXPECT_EQ(km::test::read_file(log),
            "C get-sink-mute @DEFAULT_SINK@\n"
            "C set-sink-mute @DEFAULT_SINK@ 0\n"
            "inhibit --what=idle:sleep --who=Kestrelmound --why=庭审进行中 --mode=block /bin/cat\n");

  // No bus (the inhibitor fails at once), no pactl: unknown and refused.
  const fs::path refusing = dir.path() / "refusing";
  km::test::write_file(refusing, "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  fs::permissions(refusing, fs::perms::owner_all);
  auto absent = platform::make_linux_courtroom_controls(
      {.pactl = dir.path() / "none", .systemd_inhibit = refusing, .holder = "/bin/cat"});
  EXPECT_EQ(absent->query_output_mute(), std::nullopt);
  EXPECT_FALSE(absent->set_output_mute(true));
  EXPECT_FALSE(absent->request_keep_awake());
}

// The controls start-up makes find pactl and systemd-inhibit on PATH: a
// session mutes the default output, holds sleep off and puts both back on
// leaving. With neither on PATH the output is unknown and nothing is held.
TEST(CourtroomEnv, TheDesktopToolsAreFoundOnPath) {
  km::test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path log = dir.path() / "calls.log";
  const fs::path muted = dir.path() / "muted";
  // A sound server of one sink whose mute lives in a file.
  km::test::write_file(bin / "pactl", "#!/bin/sh\necho \"pactl $*\" >> '" + log.string() + "'\n"
                                      "case \"$1\" in\n"
                                      "get-default-sink) echo speakers ;;\n"
                                      "get-sink-mute) if [ -e '" + muted.string() + "' ]; then echo 'Mute: yes'; "
                                      "else echo 'Mute: no'; fi ;;\n"
                                      "set-sink-mute) if [ \"$3\" = 1 ]; then : > '" + muted.string() + "'; "
                                      "else /bin/rm -f '" + muted.string() + "'; fi ;;\n"
                                      "esac\n");
  km::test::write_file(bin / "systemd-inhibit", "#!/bin/sh\necho \"inhibit $*\" >> '" + log.string() +
                                                "'\nfor last; do :; done\nexec \"$last\"\n");
  fs::permissions(bin / "pactl", fs::perms::owner_all);
  fs::permissions(bin / "systemd-inhibit", fs::perms::owner_all);
  const fs::path marker = state::courtroom_restore_marker_path(dir.path());
  fs::create_directories(marker.parent_path());
  {
    km::test::ScopedEnv path("PATH", "/nowhere:" + bin.string());
    CourtroomEnvGuard g;
    (void)state::install_courtroom_controls(g, platform::make_linux_courtroom_controls(), marker);
    state::enter_courtroom_env(g, {.mute = true, .keep_awake = true});
    EXPECT_EQ(code(g), "11101");
    EXPECT_TRUE(fs::exists(muted));
    state::leave_courtroom_env(g);
    EXPECT_EQ(code(g), "000-0");
    EXPECT_FALSE(fs::exists(muted)) << "the output is unmuted again";
    EXPECT_FALSE(fs::exists(marker));
  }
  const std::string calls = km::test::read_file(log);
  EXPECT_NE(calls.find("pactl set-sink-mute speakers 1\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("pactl set-sink-mute speakers 0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("inhibit --what=idle:sleep --who=Kestrelmound --why=庭审进行中 --mode=block /bin/cat\n"),
            std::string::npos)
      << calls;

  km::test::ScopedEnv empty("PATH", (dir.path() / "empty").string());
  CourtroomEnvGuard g;
  (void)state::install_courtroom_controls(g, platform::make_linux_courtroom_controls(), marker);
  state::enter_courtroom_env(g, {.mute = true, .keep_awake = true});
  const auto status = state::courtroom_env_status(g);
  EXPECT_FALSE(status.prev_output_muted.has_value());
  EXPECT_FALSE(status.sleep_prevented);
  state::leave_courtroom_env(g);
}

// The real pactl against a null sink of the machine's sound server, where
// one runs: a named mute is taken and read back. The default sink and the
// user's outputs are left alone.
TEST(CourtroomEnv, RealPactlMutesANullSink) {
  const auto pactl = platform::find_on_path("pactl");
  if (!pactl) GTEST_SKIP() << "pactl is not installed";
  const auto run = [&](std::vector<std::string> args) {
    platform::Command c;
    c.program = *pactl;
    c.args = std::move(args);
    c.set_env("LC_ALL", "C");
    return platform::run(c, {.timeout = std::chrono::seconds(5)});
  };
  auto info = run({"info"});
  if (!info || info->timed_out || !info->status.success()) GTEST_SKIP() << "no sound server answers pactl";
  auto module = run({"load-module", "module-null-sink", "sink_name=km_courtroom_test"});
  ASSERT_TRUE(module && module->status.success());
  const std::string id(text::trim(module->stdout_text));
  auto controls = platform::make_linux_courtroom_controls();
  EXPECT_TRUE(controls->set_named_output_mute("km_courtroom_test", true));
  auto read = run({"get-sink-mute", "km_courtroom_test"});
  EXPECT_TRUE(read && platform::parse_pactl_mute(read->stdout_text) == std::optional<bool>(true));
  EXPECT_TRUE(controls->set_named_output_mute("km_courtroom_test", false));
  read = run({"get-sink-mute", "km_courtroom_test"});
  EXPECT_TRUE(read && platform::parse_pactl_mute(read->stdout_text) == std::optional<bool>(false));
  (void)run({"unload-module", id});
}

}  // namespace

namespace {

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool process_ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// The keep-awake lock lives exactly as long as the program: a program that
// ends without releasing it (a crash) takes its holder down with it.
TEST(CourtroomEnvDeathTest, TheKeepAwakeHolderEndsWithTheProgram) {
  // The child runs only the statement, so it writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  km::test::TempDir dir;
  const fs::path pid_file = dir.path() / "holder.pid";
  const fs::path inhibit = dir.path() / "inhibit";
  // Grants at once, notes the holder's process id, then becomes the holder.
  km::test::write_file(inhibit, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nfor last; do :; done\nexec \"$last\"\n");
  fs::permissions(inhibit, fs::perms::owner_all);
  EXPECT_EXIT(
      {
        auto controls = platform::make_linux_courtroom_controls(
            {.pactl = dir.path() / "none", .systemd_inhibit = inhibit, .holder = "/bin/cat"});
        if (!controls->request_keep_awake()) std::_Exit(2);
        std::_Exit(0);  // no release, no destructors: as a crash ends it
      },
      ::testing::ExitedWithCode(0), "");
  const std::string pid = km::test::read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(km::test::wait_until([&] { return process_ended(pid.substr(0, pid.size() - 1)); }))
      << "the holder outlived the program";
}

}  // namespace
