// LAME behind Mp3Encoder.
#include "platform/mp3_encoder.h"

#include <lame/lame.h>

#include <fmt/format.h>

namespace km::platform {

namespace {
// Drives one LAME encoder through its C interface. create_mono configures it, encode turns float
// samples into MP3 bytes appended to the caller's string, and flush drains what the encoder still
// holds. header_frame belongs after the flush, because the summary frame describes the finished
// stream. encode and flush share one scratch buffer, so calls on the same object must not overlap.
lame_global_flags* gf(void* p) { return static_cast<lame_global_flags*>(p); }
}  // namespace

Result<std::unique_ptr<Mp3Encoder>> Mp3Encoder::create_mono(int sample_rate, int kbit_per_s) {
  lame_global_flags* l = lame_init();
  if (!l) return fail("lame_init failed");
  std::unique_ptr<Mp3Encoder> enc(new Mp3Encoder());
  // The object takes the encoder over before any setting is made, so a refusal by lame_init_params
  // closes it through the destructor.
  enc->lame_ = l;
  lame_set_num_channels(l, 1);
  lame_set_mode(l, MONO);
  lame_set_in_samplerate(l, sample_rate);
  lame_set_out_samplerate(l, sample_rate);
  lame_set_VBR(l, vbr_off);
  lame_set_brate(l, kbit_per_s);
  lame_set_bWriteVbrTag(l, 1);
  if (int rc = lame_init_params(l); rc < 0) return fail(fmt::format("lame_init_params failed ({})", rc));
  return enc;
}

Mp3Encoder::~Mp3Encoder() {
  if (lame_) lame_close(gf(lame_));
}

Result<void> Mp3Encoder::encode(std::span<const float> samples, std::string& out) {
  if (samples.empty()) return {};
  // LAME's own bound on the output of one call.
  const std::size_t cap = samples.size() * 5 / 4 + 7200;
  // 1000 samples give 1000 * 5 / 4 + 7200 = 8450 bytes.
  scratch_.resize(cap);
  const int n = lame_encode_buffer_ieee_float(gf(lame_), samples.data(), nullptr, static_cast<int>(samples.size()),
                                              reinterpret_cast<unsigned char*>(scratch_.data()),
                                              static_cast<int>(cap));
  if (n < 0) return fail(fmt::format("lame_encode_buffer_ieee_float failed ({})", n));
  out.append(scratch_.data(), static_cast<std::size_t>(n));
  return {};
}

Result<void> Mp3Encoder::flush(std::string& out) {
  scratch_.resize(7200);
  const int n = lame_encode_flush(gf(lame_), reinterpret_cast<unsigned char*>(scratch_.data()),
                                  static_cast<int>(scratch_.size()));
  if (n < 0) return fail(fmt::format("lame_encode_flush failed ({})", n));
  out.append(scratch_.data(), static_cast<std::size_t>(n));
  return {};
}

std::string Mp3Encoder::header_frame() {
  unsigned char buf[4096];
  const std::size_t n = lame_get_lametag_frame(gf(lame_), buf, sizeof buf);
  // For a buffer that is too small LAME returns the size it needs and copies nothing, so a larger
  // n must not be used as a length.
  if (n == 0 || n > sizeof buf) return {};
  return std::string(reinterpret_cast<const char*>(buf), n);
}

}  // namespace km::platform
