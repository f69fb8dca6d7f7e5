// The live worker's input format: "KMPC" frames with a type byte, three zero
// bytes, a little-endian u32 length and the payload; the JSON payloads of the
// control frames, compact with their keys in ascending byte order. Our
// worker, resources/runtime/core/court_live_worker.py, reads exactly these
// bytes: a change here must be made there too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "util/error.h"

namespace km::court_audio {

// Frame types (3, 7 and 8 are unused).
inline constexpr std::uint8_t kFrameAudio = 1;              // 1600 × f32 LE, mono, 16 kHz
inline constexpr std::uint8_t kFrameMicPaused = 2;          // empty
inline constexpr std::uint8_t kFrameSpeakerRole = 4;        // {label, role_category, speaker_id}
inline constexpr std::uint8_t kFrameUtteranceReassign = 5;  // {label, role_category, target_speaker_id, utterance_id}
inline constexpr std::uint8_t kFrameCustomHotwords = 6;     // {custom_hotwords: [...]}
inline constexpr std::uint8_t kFrameEnd = 9;                // empty

inline constexpr std::size_t kFrameHeaderBytes = 12;
// Samples of one audio frame: 100 ms at 16 kHz.
inline constexpr std::size_t kAudioFrameSamples = 1600;

// Returns the 12-byte header of a frame of `type` with `length` payload bytes.
std::string frame_header(std::uint8_t type, std::uint32_t length);

// Appends the little-endian bytes of `samples` to `out`.
void append_f32_le(std::span<const float> samples, std::string& out);

// The control payloads, compact and byte-ordered.
std::string speaker_role_payload(std::string_view speaker_id, std::string_view role_category, std::string_view label);
std::string utterance_reassign_payload(std::string_view utterance_id, std::string_view target_speaker_id,
                                       std::string_view role_category, std::string_view label);
std::string hotwords_payload(const std::vector<std::string>& hotwords);

// Writes one frame (header, then the payload when not empty) to the worker's
// input. Fails with "写入语音管道失败: {e}".
[[nodiscard]] Result<void> write_worker_frame(platform::StdinPipe& pipe, std::uint8_t type, std::string_view payload);

// One frame read back from a byte stream (tests and benchmarks check what a
// worker received).
struct ParsedFrame {
  std::uint8_t type = 0;
  std::string payload;
};

// Splits `bytes` into frames; fails with a description when the bytes are
// not a whole sequence of well-formed frames.
[[nodiscard]] Result<std::vector<ParsedFrame>> parse_frames(std::string_view bytes);

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot
// drop as a dead store before the memory is freed (audio must not linger).
void wipe_bytes(void* data, std::size_t size);

template <class T>
void wipe(std::vector<T>& v) {
  if (v.capacity() != 0) wipe_bytes(v.data(), v.capacity() * sizeof(T));
}
inline void wipe(std::string& s) {
  if (s.capacity() != 0) wipe_bytes(s.data(), s.capacity());
}

}  // namespace km::court_audio
