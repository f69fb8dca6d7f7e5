// The MP3 encoder (LAME) for the meeting recording: mono float input at one
// sample rate and a constant bit rate, encoded bytes handed out after each
// call, a final flush, and the summary header frame the encoder prepares for
// the start of the file. Its own file so the recording never sees LAME.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/error.h"

namespace km::platform {

class Mp3Encoder {
 public:
  // Returns an encoder for mono input at `sample_rate` Hz encoded at
  // `kbit_per_s` (constant bit rate, with the summary header frame), or the
  // encoder's refusal.
  [[nodiscard]] static Result<std::unique_ptr<Mp3Encoder>> create_mono(int sample_rate, int kbit_per_s);
  ~Mp3Encoder();
  Mp3Encoder(const Mp3Encoder&) = delete;
  Mp3Encoder& operator=(const Mp3Encoder&) = delete;

  // Encodes `samples` (−1 to 1) and appends the finished frames' bytes to
  // `out` (often none: frames complete every 576 samples at 16 kHz, and the
  // encoder keeps a look-ahead). Fails with the encoder's code.
  [[nodiscard]] Result<void> encode(std::span<const float> samples, std::string& out);
  // Completes the last frame and appends what remains.
  [[nodiscard]] Result<void> flush(std::string& out);
  // Returns the summary header frame for the start of the file (meaningful
  // after the flush), empty when the encoder has none.
  std::string header_frame();

 private:
  Mp3Encoder() = default;
  void* lame_ = nullptr;
  std::string scratch_;
};

}  // namespace km::platform
