// The system capture (PortAudio over ALSA) for real: a test HOME whose
// ~/.asoundrc gives ALSA a default device whose capture side plays a raw
// 16 kHz mono file, so known samples come through PortAudio, our callback
// state and its resampler into 100 ms blocks. PortAudio reads the ALSA setup
// once per process, so the capture runs in a child of this test binary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "court_audio/live_frames.h"
#include "court_audio/mic_capture.h"
#include "platform/audio_input.h"
#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

using namespace km;
namespace fs = std::filesystem;

constexpr const char* kChildVar = "KM_FILE_FED_CAPTURE_CHILD";
// The file holds this value at every sample (S16: 8192 / 32768).
constexpr float kLevel = 0.25f;

// The child's part: capture 5 blocks from the default device and check them.
int capture_in_child() {
  auto audio = platform::system_audio_input();
  auto device = audio->default_input_device();
  if (!device) return 10;
  auto config = audio->default_input_config(*device);
  if (!config) return 11;
  auto [tx, rx] = court_audio::WorkerQueue::make(court_audio::kWorkerQueueCapacity);
  court_audio::MicThreadArgs args;
  args.audio = audio;
  args.device = *device;
  args.config = *config;
  args.paused = std::make_shared<std::atomic<bool>>(false);
  args.worker = std::move(tx);
  std::promise<void> stop;
  args.stop = stop.get_future();
  auto ready = args.ready.get_future();
  std::thread mic([a = std::move(args)]() mutable { court_audio::court_mic_thread(std::move(a)); });
  auto started = ready.get();
  int rc = started ? 0 : 12;
  int good = 0;
  for (int i = 0; rc == 0 && i < 5; ++i) {
    auto msg = rx.receive();
    if (!msg || msg->samples.size() != court_audio::kAudioFrameSamples) {
      rc = 13;
      break;
    }
    // The device's first block may begin before the file's samples arrive;
    // count blocks that hold the file's level in their middle.
    if (std::fabs(msg->samples[800] - kLevel) < 0.01f) ++good;
  }
  stop.set_value();
  mic.join();
  if (rc == 0 && good < 3) rc = 14;
  return rc;
}

TEST(SystemCapture, AFileFedAlsaDeviceComesThroughTheCapturePath) {
  if (std::getenv(kChildVar)) {
    const int rc = capture_in_child();
    EXPECT_EQ(rc, 0);
    std::_Exit(rc);
  }
  test::TempDir dir;
  const fs::path raw = dir.path() / "mic.raw";
  std::string samples;
  for (int i = 0; i < 16000 * 4; ++i) samples += std::string("\x00\x20", 2);  // 8192 little-endian
  test::write_file(raw, samples);
  test::write_file(dir.path() / ".asoundrc",
                   "pcm.!default { type asym capture.pcm \"filemic\" playback.pcm \"nullpcm\" }\n"
                   "pcm.nullpcm { type null }\n"
                   "pcm.rawfile { type file slave.pcm \"nullpcm\" file \"/dev/null\" infile \"" + raw.string() +
                       "\" format \"raw\" }\n"
                   "pcm.filemic { type plug slave { pcm \"rawfile\" format S16_LE rate 16000 channels 1 } }\n");
  platform::Command cmd;
  cmd.program = fs::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=SystemCapture.AFileFedAlsaDeviceComesThroughTheCapturePath"};
  cmd.set_env("HOME", dir.path().string());
  cmd.set_env(kChildVar, "1");
  auto out = platform::run(cmd, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->status.code, 0) << out->stdout_text.substr(0, 4000);
}

}  // namespace
