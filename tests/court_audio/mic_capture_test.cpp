// The microphone side without a device: downmix, resampler, level meter and
// the cutting into 100 ms blocks, driven with generated samples and a clock
// the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "court_audio/live_frames.h"
#include "court_audio/mic_capture.h"
#include "util/events.h"

namespace {

using namespace km;
using namespace km::court_audio;
using platform::AudioBuffer;
using platform::SampleFormat;
using Clock = std::chrono::steady_clock;

TEST(MicCapture, DownmixConvertsAndAverages) {
  struct Case {
    const char* what;
    SampleFormat format;
    std::vector<std::int16_t> i16;
    std::vector<std::uint16_t> u16;
    std::vector<float> f32;
    int channels;
    std::vector<float> want;
  } cases[] = {
      {"I16 −32768 is −1", SampleFormat::kI16, {-32768, 16384}, {}, {}, 1, {-1.0f, 0.5f}},
      {"U16 32768 is 0", SampleFormat::kU16, {}, {32768, 0}, {}, 1, {0.0f, -1.0f}},
      {"stereo mean", SampleFormat::kF32, {}, {}, {0.5f, -0.25f, 1.0f, 1.0f}, 2, {0.125f, 1.0f}},
      {"short last frame", SampleFormat::kF32, {}, {}, {0.2f, 0.4f, 0.6f}, 2, {0.3f, 0.6f}},
      {"three channels", SampleFormat::kI16, {16384, -16384, 8192, 8192, 8192, 8192, -8192}, {}, {}, 3,
       {0.5f / 6.0f, 0.25f, -0.25f}},
      {"clamped", SampleFormat::kF32, {}, {}, {3.0f, -7.0f}, 1, {1.0f, -1.0f}},
      {"unsupported gives nothing", SampleFormat::kI32, {1, 2}, {}, {}, 1, {}},
  };
  for (const auto& c : cases) {
    AudioBuffer b{c.format, nullptr, 0};
    if (!c.i16.empty()) b = {c.format, c.i16.data(), c.i16.size()};
    if (!c.u16.empty()) b = {c.format, c.u16.data(), c.u16.size()};
    if (!c.f32.empty()) b = {c.format, c.f32.data(), c.f32.size()};
    std::vector<float> mono{9.0f};
    downmix_input_block(b, c.channels, mono);
    ASSERT_EQ(mono.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], c.want[i]) << c.what;
  }
}

TEST(MicCapture, ResamplerRates) {
  // 16 kHz passes unchanged and leaves the state alone.
  Resampler16k same(16000);
  std::vector<float> out;
  resample_to_16k(same, std::vector<float>{0.1f, 0.2f, 0.3f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_FALSE(same.started);

  // 6000 Hz counts as 8000 Hz: step 0.5, two outputs per input, linear.
  Resampler16k low(6000);
  EXPECT_DOUBLE_EQ(low.source_rate, 8000);
  EXPECT_DOUBLE_EQ(low.step, 0.5);
  out.clear();
  resample_to_16k(low, std::vector<float>{0.0f, 1.0f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f, 1.0f}));
  out.clear();
  resample_to_16k(low, std::vector<float>{0.0f, 0.0f}, out);  // continues from the previous sample
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f}));

  // 48 kHz: step 3, every third sample over blocks of any size. Position 0
  // is the sample before the first, which starts as the first sample itself.
  Resampler16k high(48000);
  out.clear();
  std::size_t fed = 0;
  for (std::size_t block : {7u, 480u, 1u, 1000u, 512u}) {
    std::vector<float> v(block);
    for (std::size_t i = 0; i < block; ++i) v[i] = static_cast<float>(fed + i);
    resample_to_16k(high, v, out);
    fed += block;
  }
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 0.0f);
  for (std::size_t k = 1; k < out.size(); ++k) EXPECT_FLOAT_EQ(out[k], static_cast<float>(3 * k - 1)) << k;
  EXPECT_EQ(out.size(), fed / 3 + 1);
}

TEST(MicCapture, RmsOfSilenceAndFullScale) {
  EXPECT_EQ(block_rms(std::vector<float>(480, 0.0f)), 0.0f);
  EXPECT_EQ(block_rms(std::vector<float>(480, 1.0f)), 1.0f);
  EXPECT_EQ(block_rms(std::vector<float>(480, -1.0f)), 1.0f);
  EXPECT_NEAR(block_rms(std::vector<float>{0.5f, -0.5f}), 0.5f, 1e-7);
  EXPECT_EQ(block_rms({}), 0.0f);
}

// A callback state over real queues, a recording sink and a clock the test moves.
struct Harness {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  RecordingEventSink events;
  WorkerQueue::Receiver worker_rx;
  BlockQueue::Receiver block_rx;
  std::unique_ptr<MicCallbackState> state;

  explicit Harness(double rate, int channels, bool with_blocks) {
    auto [wtx, wrx] = WorkerQueue::make(kWorkerQueueCapacity);
    worker_rx = std::move(wrx);
    std::optional<BlockQueue::Sender> btx;
    if (with_blocks) {
      auto [b, r] = BlockQueue::make(kBlockQueueCapacity);
      btx = std::move(b);
      block_rx = std::move(r);
    }
    state = std::make_unique<MicCallbackState>(
        rate, channels, paused, std::move(wtx), std::move(btx),
        [this](std::string_view n, const OrderedJson& p) { events.emit(n, p); }, [this] { return now; });
  }
  void feed_i16(const std::vector<std::int16_t>& samples) {
    state->on_buffer(AudioBuffer{SampleFormat::kI16, samples.data(), samples.size()});
  }
  // Closes the inputs and returns everything queued.
  std::vector<LiveWorkerMessage> drain_worker() {
    state.reset();
    std::vector<LiveWorkerMessage> out;
    while (auto m = worker_rx.receive()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<OrderedJson> levels() {
    std::vector<OrderedJson> out;
    for (const auto& e : events.events()) {
      EXPECT_EQ(e.name, "court-mic-level");
      out.push_back(e.payload);
    }
    return out;
  }
};

TEST(MicCapture, FortyEightKilohertzStereoMakesOneBlockPer4800Frames) {
  Harness h(48000, 2, true);
  // 4800 stereo frames in 10 callbacks of 480: left 0.5, right −0.25.
  std::vector<std::int16_t> buf;
  for (int i = 0; i < 480; ++i) buf.insert(buf.end(), {16384, -8192});
  for (int k = 0; k < 10; ++k) h.feed_i16(buf);
  auto blocks = h.block_rx.receive();
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->size(), kAudioFrameSamples);
  auto msgs = h.drain_worker();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].kind, LiveWorkerMessage::Kind::kAudio);
  ASSERT_EQ(msgs[0].samples.size(), kAudioFrameSamples);
  for (float s : msgs[0].samples) EXPECT_FLOAT_EQ(s, 0.125f);
}

TEST(MicCapture, LevelEventsAreThrottledAndPausingDropsAudio) {
  Harness h(16000, 1, true);
  const std::vector<std::int16_t> loud(160, -32768);  // 10 ms at full scale
  // The first block reports at once; the next ones only after 110 ms.
  h.feed_i16(loud);
  h.now += std::chrono::milliseconds(100);
  h.feed_i16(loud);
  h.now += std::chrono::milliseconds(10);
  h.feed_i16(loud);
  // Paused: silence reported at most every 250 ms, no audio anywhere.
  h.paused->store(true);
  for (int i = 0; i < 30; ++i) {
    h.now += std::chrono::milliseconds(10);
    h.feed_i16(loud);
  }
  h.paused->store(false);
  h.now += std::chrono::milliseconds(110);
  h.feed_i16(std::vector<std::int16_t>(160, 0));
  auto levels = h.levels();
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(dump_compact(levels[0]), R"({"rms":1.0,"paused":false})");
  EXPECT_EQ(dump_compact(levels[1]), R"({"rms":1.0,"paused":false})");
  EXPECT_EQ(dump_compact(levels[2]), R"({"rms":0.0,"paused":true})");  // 250 ms after the second
  EXPECT_EQ(dump_compact(levels[3]), R"({"rms":0.0,"paused":false})");
  // 4 unpaused callbacks of 160 samples: no whole 1600-sample block yet; the
  // 30 paused ones added nothing.
  auto msgs = h.drain_worker();
  EXPECT_TRUE(msgs.empty());
  h.block_rx.close();
}

TEST(MicCapture, ResumingContinuesTheSameStream) {
  Harness h(16000, 1, false);
  std::vector<std::int16_t> ramp(1000);
  for (int i = 0; i < 1000; ++i) ramp[i] = static_cast<std::int16_t>(i);
  h.feed_i16(ramp);
  h.paused->store(true);
  h.feed_i16(std::vector<std::int16_t>(5000, 7));
  h.paused->store(false);
  std::vector<std::int16_t> rest(600);
  for (int i = 0; i < 600; ++i) rest[i] = static_cast<std::int16_t>(1000 + i);
  h.feed_i16(rest);
  auto msgs = h.drain_worker();
  ASSERT_EQ(msgs.size(), 1u);
  for (int i = 0; i < 1600; ++i) EXPECT_FLOAT_EQ(msgs[0].samples[i], static_cast<float>(i) / 32768.0f) << i;
}

TEST(MicCapture, FullQueueDropsInsteadOfWaitingForever) {
  auto [tx, rx] = WorkerQueue::make(1);
  auto paused = std::make_shared<std::atomic<bool>>(false);
  MicCallbackState state(16000, 1, paused, tx, std::nullopt, {});
  tx.reset();
  const std::vector<std::int16_t> block(1600, 100);
  for (int i = 0; i < 3; ++i) state.on_buffer(AudioBuffer{SampleFormat::kI16, block.data(), block.size()});
  EXPECT_EQ(state.dropped_blocks(), 2u);
  // A closed queue is ignored: capture goes on without counting drops.
  rx.close();
  state.on_buffer(AudioBuffer{SampleFormat::kI16, block.data(), block.size()});
  EXPECT_EQ(state.dropped_blocks(), 2u);
}

}  // namespace
