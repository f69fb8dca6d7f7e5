// The system's capture through PortAudio. The library is started once for
// the process and never terminated (streams of a session may still be
// closing while another part lists devices); every library call is made under
// one lock, since PortAudio's device calls are not thread-safe.
#include <portaudio.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/audio_input.h"

namespace km::platform {

// Lists the input devices, picks a sample format for one of them, and opens a stream that hands
// captured samples to the caller's callbacks. A device from input_devices or default_input_device
// goes to default_input_config, then both go to build_input_stream, and start on the returned
// stream sets the capture running. The methods that query or open a device take the lock and make
// sure the library has started first, while PaStream::open relies on its caller for both. Samples
// arrive through a static callback that takes no lock.
std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI8: return "I8";
    case SampleFormat::kI16: return "I16";
    case SampleFormat::kI32: return "I32";
    case SampleFormat::kI64: return "I64";
    case SampleFormat::kU8: return "U8";
    case SampleFormat::kU16: return "U16";
    case SampleFormat::kU32: return "U32";
    case SampleFormat::kU64: return "U64";
    case SampleFormat::kF32: return "F32";
    case SampleFormat::kF64: return "F64";
  }
  // Reached only by a value that matches no enumerator. Leaving out a default case lets the
  // compiler warn when a new format is not handled above.
  return "?";
}

namespace {

std::mutex& pa_mutex() {
  static std::mutex mu;
  return mu;
}

// Starts the library once; returns its error, if any, at every call.
PaError pa_started_locked() {
  // The initializer runs once, so a failed start is remembered too: it is not retried, and later
  // calls return the same error.
  static const PaError started = Pa_Initialize();
  return started;
}

std::string pa_text(PaError err) { return Pa_GetErrorText(err); }

// Captures at most two channels: the live session mixes them to mono anyway,
// and ALSA's "default" offers dozens.
constexpr int kMaxCaptureChannels = 2;

class PaStream final : public AudioInputStream {
 public:
  PaStream(AudioStreamCallbacks callbacks, SampleFormat format, int channels)
      : callbacks_(std::move(callbacks)), format_(format), channels_(channels) {}
  ~PaStream() override {
    std::lock_guard lock(pa_mutex());
    if (stream_) {
      // Stopping waits for a running callback, so none runs after this.
      (void)Pa_StopStream(stream_);
      (void)Pa_CloseStream(stream_);
    }
  }
  // The caller must hold pa_mutex and have started the library. This leaves the stream open but
  // idle until start is called.
  Result<void> open(int device, double rate) {
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = channels_;
    // Anything but kI16 is opened as float, which is right only because build_input_stream lets no
    // format through except kF32 and kI16.
    in.sampleFormat = format_ == SampleFormat::kI16 ? paInt16 : paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    // Latency is in seconds, so the fallback asks for 50 ms.
    in.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
    // With the buffer size unspecified, the frame count may differ from one callback to the next.
    // The callback gets this object's address, so the object must stay in place while the stream
    // is open.
    const PaError err = Pa_OpenStream(&stream_, &in, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag,
                                      &PaStream::callback, this);
    if (err != paNoError) {
      stream_ = nullptr;
      return fail(pa_text(err));
    }
    return {};
  }
  Result<void> start() override {
    std::lock_guard lock(pa_mutex());
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return fail(pa_text(err));
    return {};
  }

 private:
  // The destructor waits for this callback while it holds pa_mutex, so on_data and on_error must
  // not call anything that takes that lock.
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PaStream*>(user);
    // An overflow means input was lost, but it does not end the capture: the samples of this call
    // are still delivered below.
    if ((flags & paInputOverflow) && self->callbacks_.on_error) self->callbacks_.on_error("input overflow");
    if (input && self->callbacks_.on_data) {
      // The length counts samples, not frames: 480 frames of 2 channels give 960. The memory is
      // PortAudio's and valid only during this call, so on_data must copy what it wants to keep.
      self->callbacks_.on_data(AudioBuffer{self->format_, input, static_cast<std::size_t>(frames) * self->channels_});
    }
    return paContinue;
  }

  AudioStreamCallbacks callbacks_;
  SampleFormat format_;
  int channels_;
  ::PaStream* stream_ = nullptr;
};

class PortAudioInput final : public AudioInput {
 public:
  Result<std::vector<AudioInputDevice>> input_devices() override {
    std::lock_guard lock(pa_mutex());
    if (PaError err = pa_started_locked(); err != paNoError) return fail(pa_text(err));
    const int count = Pa_GetDeviceCount();
    // A negative count is a PortAudio error code, so it can be turned into text directly.
    if (count < 0) return fail(pa_text(count));
    std::vector<AudioInputDevice> out;
    for (int i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (!info || info->maxInputChannels <= 0) continue;
      AudioInputDevice dev;
      // This is PortAudio's own index, not the position in the list. If device 0 has outputs only
      // and device 1 has inputs, the first entry carries index 1.
      dev.index = i;
      if (info->name) dev.name = std::string(info->name);
      out.push_back(std::move(dev));
    }
    return out;
  }

  // A failed library start and a missing device both come back as nullopt, so the caller cannot
  // tell them apart here.
  std::optional<AudioInputDevice> default_input_device() override {
    std::lock_guard lock(pa_mutex());
    if (pa_started_locked() != paNoError) return std::nullopt;
    const PaDeviceIndex i = Pa_GetDefaultInputDevice();
    if (i == paNoDevice || i < 0) return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info || info->maxInputChannels <= 0) return std::nullopt;
    AudioInputDevice dev;
    dev.index = i;
    if (info->name) dev.name = std::string(info->name);
    return dev;
  }

  Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) override {
    std::lock_guard lock(pa_mutex());
    if (PaError err = pa_started_locked(); err != paNoError) return fail(pa_text(err));
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device.index);
    if (!info || info->maxInputChannels <= 0) return fail(pa_text(paInvalidDevice));
    AudioInputConfig cfg;
    // Converting a negative double to an unsigned type is undefined, hence the floor at zero. Any
    // fraction is dropped.
    cfg.sample_rate = static_cast<std::uint32_t>(std::max(0.0, info->defaultSampleRate));
    // A device with 8 inputs gives 2, a mono one gives 1.
    cfg.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, kMaxCaptureChannels));
    // PortAudio converts to what we ask: float when the device takes it, else
    // signed 16-bit.
    PaStreamParameters in{};
    in.device = device.index;
    in.channelCount = cfg.channels;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = info->defaultLowInputLatency;
    if (Pa_IsFormatSupported(&in, nullptr, info->defaultSampleRate) == paFormatIsSupported) {
      cfg.format = SampleFormat::kF32;
    } else {
      in.sampleFormat = paInt16;
      const PaError err = Pa_IsFormatSupported(&in, nullptr, info->defaultSampleRate);
      // Only the 16-bit probe's error is reported; the float probe's is dropped.
      if (err != paFormatIsSupported) return fail(pa_text(err));
      cfg.format = SampleFormat::kI16;
    }
    return cfg;
  }

  Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioInputDevice& device,
                                                               const AudioInputConfig& config,
                                                               AudioStreamCallbacks callbacks) override {
    // Checked before the lock, so a bad format fails without touching PortAudio.
    if (config.format != SampleFormat::kF32 && config.format != SampleFormat::kI16) {
      return fail("unsupported sample format " + std::string(sample_format_name(config.format)));
    }
    std::lock_guard lock(pa_mutex());
    if (PaError err = pa_started_locked(); err != paNoError) return fail(pa_text(err));
    // A channel count of 0 is raised to 1. The stream keeps this number both to open the device
    // and to compute buffer lengths.
    auto stream = std::make_unique<PaStream>(std::move(callbacks), config.format, std::max<int>(1, config.channels));
    if (auto opened = stream->open(device.index, config.sample_rate); !opened) return fail(opened.error().text);
    return std::unique_ptr<AudioInputStream>(std::move(stream));
  }
};

}  // namespace

// Callers share one object, and creating it makes no library call; PortAudio starts at the first
// query or stream.
std::shared_ptr<AudioInput> system_audio_input() {
  static const std::shared_ptr<AudioInput> input = std::make_shared<PortAudioInput>();
  return input;
}

}  // namespace km::platform
