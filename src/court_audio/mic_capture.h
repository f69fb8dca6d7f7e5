// The microphone side of a live session: each captured buffer is mixed to
// mono, measured for the level meter, resampled to 16 kHz and cut into
// 100 ms blocks for the live worker and, in a recorded meeting, for the MP3
// thread. The thread "km-court-mic" opens and starts the stream and waits to
// be stopped; the callbacks do the rest on the capture library's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "court_audio/bounded_queue.h"
#include "platform/audio_input.h"
#include "util/error.h"
#include "util/json.h"

namespace km::court_audio {

// One element of the worker queue (capacity kWorkerQueueCapacity).
struct LiveWorkerMessage {
  enum class Kind { kAudio, kFrame, kStop };
  Kind kind = Kind::kStop;
  std::vector<float> samples;  // kAudio
  std::uint8_t type = 0;       // kFrame
  std::string payload;         // kFrame
};

using WorkerQueue = BoundedQueue<LiveWorkerMessage>;
using BlockQueue = BoundedQueue<std::vector<float>>;

inline constexpr std::size_t kWorkerQueueCapacity = 96;
inline constexpr std::size_t kBlockQueueCapacity = 128;
// How long a capture callback waits for room before it drops (and wipes) a
// block: stopping the stream waits for a running callback, so this bounds
// the stop too.
inline constexpr std::chrono::milliseconds kAudioSendWait{100};
// Level events: at most one per 110 ms while running, per 250 ms while paused.
inline constexpr std::chrono::milliseconds kLevelInterval{110};
inline constexpr std::chrono::milliseconds kPausedLevelInterval{250};

// The linear resampler to 16 kHz (no filter before decimation).
struct Resampler16k {
  double source_rate = 16000;
  double step = 1;
  double position = 0;
  float previous = 0;
  bool started = false;
  // Rates below 8001 Hz count as 8000.
  explicit Resampler16k(double rate);
};

// Appends the 16 kHz samples of `block` to `out`.
void resample_to_16k(Resampler16k& r, std::span<const float> block, std::vector<float>& out);

// Replaces `mono` with one sample per frame of `buffer` (`channels` samples
// each, the last frame possibly shorter): the mean of its samples as floats
// (I16 / 32768, (U16 − 32768) / 32768), clamped to −1…1. Formats other than
// I16, U16 and F32 give nothing.
void downmix_input_block(const platform::AudioBuffer& buffer, int channels, std::vector<float>& mono);

// Root mean square of `block`, summed in single precision, capped at 1; 0
// for an empty block.
float block_rms(std::span<const float> block);

// Where level events go: ("court-mic-level", {"rms", "paused"}).
using EmitFn = std::function<void(std::string_view, const OrderedJson&)>;
using ClockFn = std::function<std::chrono::steady_clock::time_point()>;

// What the callbacks own: scratch buffers reused for every callback, the
// resampler, the level clock and the two queue ends.
class MicCallbackState {
 public:
  MicCallbackState(double sample_rate, int channels, std::shared_ptr<std::atomic<bool>> paused,
                   WorkerQueue::Sender worker, std::optional<BlockQueue::Sender> blocks, EmitFn emit,
                   ClockFn clock = {}, std::shared_ptr<std::atomic<bool>> ended = {});
  ~MicCallbackState();
  MicCallbackState(const MicCallbackState&) = delete;
  MicCallbackState& operator=(const MicCallbackState&) = delete;

  // One captured buffer: downmix, then process.
  void on_buffer(const platform::AudioBuffer& buffer);
  // The mono block now in the scratch buffer (paused: level only; once the
  // session has ended: nothing, even while the driver still calls back).
  void process_mic_block();
  // The scratch mono block (tests fill it directly).
  std::vector<float>& mono() { return mono_; }
  // Blocks dropped because a queue stayed full.
  std::uint64_t dropped_blocks() const { return dropped_; }

 private:
  void emit_level(float rms, bool paused);

  std::shared_ptr<std::atomic<bool>> paused_;
  std::shared_ptr<std::atomic<bool>> ended_;
  WorkerQueue::Sender worker_;
  std::optional<BlockQueue::Sender> blocks_;
  EmitFn emit_;
  ClockFn clock_;
  int channels_;
  Resampler16k resampler_;
  std::vector<float> mono_;
  std::vector<float> accumulator_;
  std::chrono::steady_clock::time_point last_level_;
  std::uint64_t dropped_ = 0;
};

// What "km-court-mic" is given.
struct MicThreadArgs {
  std::shared_ptr<platform::AudioInput> audio;
  platform::AudioInputDevice device;
  platform::AudioInputConfig config;
  std::shared_ptr<std::atomic<bool>> paused;
  // Set by the stop before anything else: the callbacks send and report
  // nothing from then on.
  std::shared_ptr<std::atomic<bool>> ended;
  WorkerQueue::Sender worker;
  std::optional<BlockQueue::Sender> blocks;
  EmitFn emit;
  // Set (or destroyed) to stop the thread.
  std::future<void> stop;
  // Receives success or the error text once.
  std::promise<Result<void>> ready;
};

// The body of "km-court-mic": builds the stream by sample format (I16, U16
// or F32; others: "当前麦克风采样格式暂不支持 ({name})"), starts it, reports
// success, waits for the stop, then drops the stream and with it the queue
// ends. Failures: "打开麦克风输入流失败（请检查系统隐私设置中的麦克风权限）: {e}",
// "启动麦克风实时采音失败: {e}".
void court_mic_thread(MicThreadArgs args);

// Prints "[court_audio] microphone stream error: {e}" to standard error.
void log_mic_stream_error(std::string_view error);

}  // namespace km::court_audio
