// Captured audio must never reach the allocator still readable: this binary
// replaces the global allocation functions so a test can look at every block
// its own thread frees while a capture callback runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "court_audio/live_frames.h"
#include "court_audio/mic_capture.h"

namespace {

// A sample value no silence or rounding produces by chance.
constexpr float kMarker = 0.125f;
thread_local bool t_armed = false;
thread_local int t_dirty = 0;

void inspect(void* p, std::size_t n) {
  if (!t_armed || p == nullptr) return;
  for (std::size_t i = 0; i + sizeof(float) <= n; i += sizeof(float)) {
    if (std::memcmp(static_cast<char*>(p) + i, &kMarker, sizeof(float)) == 0) {
      ++t_dirty;
      return;
    }
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
  inspect(p, n);
  std::free(p);
}

namespace {

using namespace km::court_audio;
using km::platform::AudioBuffer;
using km::platform::SampleFormat;

TEST(FreedAudio, LargeCallbackBuffersLeaveNoAudioInFreedMemory) {
  struct Case {
    const char* what;
    double rate;
    int channels;
    SampleFormat format;
    std::size_t samples;
  } cases[] = {
      {"16 kHz mono, one large buffer", 16000, 1, SampleFormat::kF32, 8192},
      {"48 kHz mono, resampled", 48000, 1, SampleFormat::kF32, 16384},
      {"44.1 kHz stereo 16-bit", 44100, 2, SampleFormat::kI16, 20000},
      {"8 kHz mono, upsampled", 8000, 1, SampleFormat::kF32, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = WorkerQueue::make(96);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    std::vector<float> f32(c.format == SampleFormat::kF32 ? c.samples : 0, kMarker);
    std::vector<std::int16_t> i16(c.format == SampleFormat::kI16 ? c.samples : 0, std::int16_t{4096});  // 0.125
    const void* data = c.format == SampleFormat::kF32 ? static_cast<const void*>(f32.data()) : i16.data();
    t_dirty = 0;
    {
      MicCallbackState st(c.rate, c.channels, paused, tx, std::nullopt, {});
      t_armed = true;
      st.on_buffer(AudioBuffer{c.format, data, c.samples});
      st.on_buffer(AudioBuffer{c.format, data, c.samples});
      t_armed = false;
    }
    EXPECT_EQ(t_dirty, 0);
    // The audio did go through: it was cut into blocks for the worker.
    auto msg = rx.receive();
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->samples.size(), kAudioFrameSamples);
  }
}

}  // namespace
