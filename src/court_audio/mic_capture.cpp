// Downmix, level meter, resampler and the capture thread.
#include "court_audio/mic_capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "court_audio/live_frames.h"

namespace km::court_audio {

namespace {

constexpr std::size_t kMonoCapacity = 2048;
constexpr std::size_t kAccumulatorCapacity = 3200;

// Makes room for `extra` more samples. A plain vector growth would free the
// old storage with the audio still in it, so the new storage is allocated
// here, the samples copied, and the old storage wiped before it is freed.
[[gnu::noinline]] void reserve_wiped(std::vector<float>& v, std::size_t extra) {
  const std::size_t need = v.size() + extra;
  if (need <= v.capacity()) return;
  std::vector<float> grown;
  grown.reserve(std::max(need, v.capacity() * 2));
  grown.assign(v.begin(), v.end());
  wipe(v);
  v.swap(grown);
}

// Called once per sample: the common case stays inline.
[[gnu::always_inline]] inline void push_wiped(std::vector<float>& v, float sample) {
  if (v.size() == v.capacity()) [[unlikely]] reserve_wiped(v, 1);
  v.push_back(sample);
}

// The mean of `n` converted samples, clamped.
template <class S, class Conv>
float frame_mean(const S* frame, std::size_t n, Conv conv) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < n; ++k) sum += conv(frame[k]);
  return std::clamp(sum / static_cast<float>(n), -1.0f, 1.0f);
}

template <class S, class Conv>
void downmix_typed(const S* data, std::size_t samples, int channels, Conv conv, std::vector<float>& mono) {
  const std::size_t ch = static_cast<std::size_t>(std::max(1, channels));
  const std::size_t frames = (samples + ch - 1) / ch;
  const std::size_t base = mono.size();
  reserve_wiped(mono, frames);
  mono.resize(base + frames);  // within the capacity just made: no reallocation
  float* out = mono.data() + base;
  const std::size_t full = samples / ch;
  // Mono and stereo, nearly every microphone, with the channel count known
  // to the compiler; the same sums and division as the general loop.
  if (ch == 1) {
    for (std::size_t i = 0; i < full; ++i) out[i] = frame_mean(data + i, 1, conv);
  } else if (ch == 2) {
    for (std::size_t i = 0; i < full; ++i) out[i] = frame_mean(data + 2 * i, 2, conv);
  } else {
    for (std::size_t i = 0; i < full; ++i) out[i] = frame_mean(data + ch * i, ch, conv);
  }
  if (full < frames) out[full] = frame_mean(data + ch * full, samples - ch * full, conv);
}

}  // namespace

Resampler16k::Resampler16k(double rate) {
  source_rate = rate < 8001 ? 8000 : rate;
  step = source_rate / 16000.0;
}

void resample_to_16k(Resampler16k& r, std::span<const float> v, std::vector<float>& out) {
  const std::size_t n = v.size();
  if (n == 0) return;
  if (std::fabs(r.source_rate - 16000.0) < 0.5) {
    reserve_wiped(out, n);
    out.insert(out.end(), v.begin(), v.end());
    return;
  }
  const double nd = static_cast<double>(n);
  if (r.started && r.position > nd) {
    r.position -= nd;
    r.previous = v[n - 1];
    return;
  }
  if (!r.started) {
    r.previous = v[0];
    r.position = 0;
    r.started = true;
  }
  // Position 0 is the previous block's last sample, position k is v[k−1].
  auto at = [&](std::size_t i) { return i == 0 ? r.previous : v[i - 1]; };
  double p = r.position;
  reserve_wiped(out, static_cast<std::size_t>((nd - p) / r.step) + 2);
  do {
    const auto i = static_cast<std::size_t>(std::floor(p));
    const float a = at(i);
    const float b = i == n ? a : at(i + 1);
    const float frac = static_cast<float>(p - static_cast<double>(i));
    push_wiped(out, a + (b - a) * frac);
    p += r.step;
  } while (p <= nd);
  r.position = p - nd;
  r.previous = v[n - 1];
}

void downmix_input_block(const platform::AudioBuffer& buffer, int channels, std::vector<float>& mono) {
  mono.clear();
  using platform::SampleFormat;
  switch (buffer.format) {
    case SampleFormat::kF32:
      downmix_typed(static_cast<const float*>(buffer.data), buffer.samples, channels, [](float s) { return s; }, mono);
      break;
    case SampleFormat::kI16:
      downmix_typed(static_cast<const std::int16_t*>(buffer.data), buffer.samples, channels,
                    [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; }, mono);
      break;
    case SampleFormat::kU16:
      downmix_typed(static_cast<const std::uint16_t*>(buffer.data), buffer.samples, channels,
                    [](std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; }, mono);
      break;
    default:
      break;
  }
}

float block_rms(std::span<const float> block) {
  if (block.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : block) sum += s * s;
  return std::min(1.0f, std::sqrt(sum / static_cast<float>(block.size())));
}

MicCallbackState::MicCallbackState(double sample_rate, int channels, std::shared_ptr<std::atomic<bool>> paused,
                                   WorkerQueue::Sender worker, std::optional<BlockQueue::Sender> blocks, EmitFn emit,
                                   ClockFn clock, std::shared_ptr<std::atomic<bool>> ended)
    : paused_(std::move(paused)),
      ended_(std::move(ended)),
      worker_(std::move(worker)),
      blocks_(std::move(blocks)),
      emit_(std::move(emit)),
      clock_(clock ? std::move(clock) : ClockFn([] { return std::chrono::steady_clock::now(); })),
      channels_(std::max(1, channels)),
      resampler_(sample_rate) {
  mono_.reserve(kMonoCapacity);
  accumulator_.reserve(kAccumulatorCapacity);
  // One second back, so the first block reports its level at once.
  last_level_ = clock_() - std::chrono::seconds(1);
}

MicCallbackState::~MicCallbackState() {
  wipe(mono_);
  wipe(accumulator_);
}

void MicCallbackState::on_buffer(const platform::AudioBuffer& buffer) {
  downmix_input_block(buffer, channels_, mono_);
  process_mic_block();
}

void MicCallbackState::emit_level(float rms, bool paused) {
  if (!emit_) return;
  try {
    OrderedJson level = OrderedJson::object();
    level["rms"] = static_cast<double>(rms);
    level["paused"] = paused;
    emit_("court-mic-level", level);
  } catch (...) {
    // A sink that fails loses one level reading, nothing more.
  }
}

void MicCallbackState::process_mic_block() {
  if (ended_ && ended_->load()) {
    wipe(mono_);
    mono_.clear();
    return;
  }
  const auto now = clock_();
  if (paused_ && paused_->load()) {
    wipe(mono_);
    mono_.clear();
    if (now - last_level_ < kPausedLevelInterval) return;
    last_level_ = now;
    emit_level(0.0f, true);
    return;
  }
  if (mono_.empty()) return;
  if (now - last_level_ >= kLevelInterval) {
    last_level_ = now;
    emit_level(block_rms(mono_), false);
  }
  resample_to_16k(resampler_, mono_, accumulator_);
  wipe(mono_);
  mono_.clear();
  while (accumulator_.size() >= kAudioFrameSamples) {
    std::vector<float> block(accumulator_.begin(), accumulator_.begin() + kAudioFrameSamples);
    accumulator_.erase(accumulator_.begin(), accumulator_.begin() + kAudioFrameSamples);
    // The samples moved down; the vacated tail still holds old audio.
    wipe_bytes(accumulator_.data() + accumulator_.size(), kAudioFrameSamples * sizeof(float));
    if (blocks_ && *blocks_) {
      std::vector<float> copy = block;
      if (blocks_->send(copy, kAudioSendWait) == SendResult::kFull) ++dropped_;
      wipe(copy);
    }
    LiveWorkerMessage msg{LiveWorkerMessage::Kind::kAudio, std::move(block), 0, {}};
    if (worker_.send(msg, kAudioSendWait) == SendResult::kFull) ++dropped_;
    wipe(msg.samples);
  }
}

void log_mic_stream_error(std::string_view error) {
  std::fprintf(stderr, "[court_audio] microphone stream error: %.*s\n", static_cast<int>(error.size()), error.data());
}

void court_mic_thread(MicThreadArgs a) {
  auto report = [&](Result<void> r) {
    try {
      a.ready.set_value(std::move(r));
    } catch (const std::exception&) {
      // Nobody waits any more (the start gave up): nothing to tell.
    }
  };
  using platform::SampleFormat;
  const SampleFormat fmt = a.config.format;
  if (fmt != SampleFormat::kI16 && fmt != SampleFormat::kU16 && fmt != SampleFormat::kF32) {
    report(fail("当前麦克风采样格式暂不支持 (" + std::string(platform::sample_format_name(fmt)) + ")"));
    return;
  }
  const int channels = std::max<int>(1, a.config.channels);
  auto state = std::make_shared<MicCallbackState>(static_cast<double>(a.config.sample_rate), channels, a.paused,
                                                  std::move(a.worker), std::move(a.blocks), a.emit, ClockFn{},
                                                  a.ended);
  platform::AudioStreamCallbacks callbacks;
  callbacks.on_data = [state](const platform::AudioBuffer& b) { state->on_buffer(b); };
  callbacks.on_error = [](std::string_view e) { log_mic_stream_error(e); };
  auto stream = a.audio->build_input_stream(a.device, a.config, std::move(callbacks));
  state.reset();  // the callbacks hold it now; the stream's drop releases it
  if (!stream) {
    report(fail("打开麦克风输入流失败（请检查系统隐私设置中的麦克风权限）: " + stream.error().text));
    return;
  }
  if (auto started = (*stream)->start(); !started) {
    report(fail("启动麦克风实时采音失败: " + started.error().text));
    return;
  }
  report({});
  if (a.stop.valid()) a.stop.wait();
  // Dropping the stream ends the callbacks and releases their queue ends,
  // which lets the writer and the MP3 thread finish.
  stream->reset();
}

}  // namespace km::court_audio
