// Microphone capture: the input devices with their names, a device's default
// input configuration and an input stream whose callback receives each buffer
// of captured samples. Behind an interface so that tests play generated audio
// through the same path the live session uses with a real microphone.
//
//   auto audio = km::platform::system_audio_input();
//   auto dev = audio->default_input_device();        // none: no microphone
//   auto cfg = audio->default_input_config(*dev);
//   auto stream = audio->build_input_stream(*dev, *cfg, {on_data, on_error});
//   if (stream) (void)(*stream)->start();           // dropping it stops it
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace km::platform {

// The sample formats an input device may deliver. The live session reads
// I16, U16 and F32; the others exist so a device offering them is refused
// by name instead of being misread.
enum class SampleFormat { kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };

// "I8", "I16", … "F64".
std::string_view sample_format_name(SampleFormat format);

// A device's default input configuration.
struct AudioInputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::kF32;
};

// One input device as the backend lists it. `name` is none when the device's
// name cannot be read; `index` is the backend's own handle.
struct AudioInputDevice {
  std::optional<std::string> name;
  int index = -1;
};

// One buffer of interleaved samples in the stream's format.
struct AudioBuffer {
  SampleFormat format = SampleFormat::kF32;
  const void* data = nullptr;
  // Samples (not frames) in the buffer.
  std::size_t samples = 0;
};

struct AudioStreamCallbacks {
  // Called on the backend's own thread for every captured buffer; must return
  // promptly (stopping the stream waits for a running callback).
  std::function<void(const AudioBuffer&)> on_data;
  // Called for stream errors while it runs (overflows and the like).
  std::function<void(std::string_view)> on_error;
};

// A built input stream. Destroying it stops the callbacks first: no callback
// runs after the destructor returned.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  // Starts capturing; fails with the backend's text.
  [[nodiscard]] virtual Result<void> start() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Returns the input devices in the backend's order, or the backend's text
  // when they cannot be listed.
  [[nodiscard]] virtual Result<std::vector<AudioInputDevice>> input_devices() = 0;
  // Returns the system's default input device, none when there is none.
  virtual std::optional<AudioInputDevice> default_input_device() = 0;
  // Returns the device's default input configuration, or the backend's text.
  [[nodiscard]] virtual Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) = 0;
  // Builds (does not start) a stream with the configuration's channel count,
  // rate and format; fails with the backend's text.
  [[nodiscard]] virtual Result<std::unique_ptr<AudioInputStream>> build_input_stream(
      const AudioInputDevice& device, const AudioInputConfig& config, AudioStreamCallbacks callbacks) = 0;
};

// Returns the system's capture (PortAudio over ALSA; the names it reports are
// ALSA's, "default" among them when the user's ALSA setup defines it). The
// library is started on first use and kept for the rest of the process.
// A machine without audio devices lists none and has no default.
std::shared_ptr<AudioInput> system_audio_input();

}  // namespace km::platform
