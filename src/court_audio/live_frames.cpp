// Frame bytes and control payloads of the live worker's input.
#include "court_audio/live_frames.h"

#include <cstring>

#include <fmt/format.h>
#include <string.h>  // explicit_bzero

#include "util/json.h"

namespace km::court_audio {

namespace {

// Packs and unpacks numbers by shifting single bytes, so the stream stays little-endian whatever
// the host's byte order. write_worker_frame sends the result of frame_header and then a payload,
// built by append_f32_le for audio or by one of the JSON functions for control; parse_frames walks
// the same layout back. Nothing is kept between calls, so frames for one pipe must come from one
// writer at a time.
void put_u32_le(std::uint32_t v, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32_le(const char* p) {
  std::uint32_t v = 0;
  // The step through unsigned char stops a byte of 0x80 or more from sign-extending into the
  // higher bits. Bytes 40 06 00 00 give 0x640, or 1600.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace

std::string frame_header(std::uint8_t type, std::uint32_t length) {
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after "KMPC". Bytes 5 to 7 stay zero, which parse_frames insists on.
  std::string h("KMPC\0\0\0\0\0\0\0\0", kFrameHeaderBytes);
  h[4] = static_cast<char>(type);
  put_u32_le(length, h.data() + 8);
  return h;
}

void append_f32_le(std::span<const float> samples, std::string& out) {
  const std::size_t at = out.size();
  // Grows once and fills in place behind what out already holds: 1600 samples add 6400 bytes.
  out.resize(at + samples.size() * 4);
  char* p = out.data() + at;
  for (float f : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32_le(bits, p);
    p += 4;
  }
}

// km::Json keeps its keys in ascending byte order, which is the order the
// worker's frames carry.
std::string speaker_role_payload(std::string_view speaker_id, std::string_view role_category, std::string_view label) {
  Json j = Json::object();
  j["speaker_id"] = std::string(speaker_id);
  j["role_category"] = std::string(role_category);
  j["label"] = std::string(label);
  return dump_compact(j);
}

std::string utterance_reassign_payload(std::string_view utterance_id, std::string_view target_speaker_id,
                                       std::string_view role_category, std::string_view label) {
  Json j = Json::object();
  j["utterance_id"] = std::string(utterance_id);
  j["target_speaker_id"] = std::string(target_speaker_id);
  j["role_category"] = std::string(role_category);
  j["label"] = std::string(label);
  return dump_compact(j);
}

std::string hotwords_payload(const std::vector<std::string>& hotwords) {
  Json j = Json::object();
  j["custom_hotwords"] = Json::array();
  for (const auto& w : hotwords) j["custom_hotwords"].push_back(w);
  return dump_compact(j);
}

// An error can leave part of a frame in the pipe, so live_worker_stdin_loop stops at the first
// one.
Result<void> write_worker_frame(platform::StdinPipe& pipe, std::uint8_t type, std::string_view payload) {
  const std::string header = frame_header(type, static_cast<std::uint32_t>(payload.size()));
  if (auto w = pipe.write_all(header); !w) return fail("写入语音管道失败: " + w.error().text);
  if (!payload.empty()) {
    if (auto w = pipe.write_all(payload); !w) return fail("写入语音管道失败: " + w.error().text);
  }
  return {};
}

Result<std::vector<ParsedFrame>> parse_frames(std::string_view bytes) {
  std::vector<ParsedFrame> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kFrameHeaderBytes) return fail(fmt::format("truncated header at byte {}", at));
    const char* h = bytes.data() + at;
    if (std::memcmp(h, "KMPC", 4) != 0) return fail(fmt::format("bad magic at byte {}", at));
    if (h[5] != 0 || h[6] != 0 || h[7] != 0) return fail(fmt::format("reserved bytes not zero at byte {}", at));
    const std::uint32_t len = get_u32_le(h + 8);
    // Subtracting from the bytes left, which the header check above keeps from going below zero,
    // avoids a sum that a huge length could overflow.
    if (bytes.size() - at - kFrameHeaderBytes < len) return fail(fmt::format("truncated payload at byte {}", at));
    out.push_back({static_cast<std::uint8_t>(h[4]), std::string(bytes.substr(at + kFrameHeaderBytes, len))});
    at += kFrameHeaderBytes + len;
  }
  return out;
}

void wipe_bytes(void* data, std::size_t size) {
  if (data && size) explicit_bzero(data, size);
}

}  // namespace km::court_audio
