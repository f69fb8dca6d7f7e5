// The system's capture on a machine without a microphone (these machines
// have none): no default device, a list without inputs, and a start that
// answers the no-microphone text instead of failing any other way.
#include <gtest/gtest.h>

#include "court_audio/live_worker.h"
#include "platform/audio_input.h"
#include "state/court_live_session.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

using namespace km;

TEST(SystemCapture, NoMicrophoneIsAnsweredCleanly) {
  auto audio = platform::system_audio_input();
  if (audio->default_input_device()) GTEST_SKIP() << "this machine has a microphone";
  // Listing works (or is empty) and never throws; every listed device is an input.
  auto devices = audio->input_devices();
  if (devices) {
    for (const auto& d : *devices) EXPECT_GE(d.index, 0);
  }
  (void)court_audio::list_court_input_devices_impl(*audio);

  test::TempDir dir;
  test::write_file(dir.path() / "core" / "court_live_worker.py", "import sys\nsys.stdin.read()\n");
  state::CourtLiveSession session;
  session.audio = audio;
  court_audio::LiveStartRequest req;
  req.python_path = "/usr/bin/python3";
  req.vault_root = dir.path();
  req.session_mode = "court";
  req.mic_choice = "default";
  auto r = court_audio::start_live_worker(session, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未检测到可用麦克风输入设备，请检查系统声音输入设置或麦克风权限。");
  EXPECT_FALSE(session.running);
}

}  // namespace
