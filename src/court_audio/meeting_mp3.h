// The meeting recording: the 16 kHz blocks of a recorded meeting encoded to
// MP3 (mono, 48 kbit/s) on the thread "km-meeting-mp3", written through a
// 32 KiB buffer flushed every 2 s, the bytes handed to the file published in
// the session's `recorded_bytes`, and the encoder's header frame written over
// the start of the file at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "court_audio/mic_capture.h"
#include "platform/mp3_encoder.h"
#include "util/error.h"

namespace km::court_audio {

inline constexpr int kMeetingMp3KbitPerS = 48;
inline constexpr int kMeetingSampleRate = 16000;
inline constexpr std::size_t kMeetingWriteBuffer = 32 * 1024;
inline constexpr std::chrono::seconds kMeetingFlushInterval{2};

class MeetingMp3Writer {
 public:
  ~MeetingMp3Writer();
  MeetingMp3Writer(const MeetingMp3Writer&) = delete;
  MeetingMp3Writer& operator=(const MeetingMp3Writer&) = delete;

  // Creates the parent folders and the file (replacing one), sets the counter
  // to 0. Fails with "创建会谈录音目录失败 ({dir}): {e}" or
  // "创建会谈录音文件失败 ({path}): {e}".
  [[nodiscard]] static Result<std::unique_ptr<MeetingMp3Writer>> open(
      const std::filesystem::path& path, std::shared_ptr<std::atomic<std::uint64_t>> counter);

  // Encodes one block; returns the bytes written so far. Fails with
  // "编码会谈 MP3 采样失败: {e}", "写入会谈 MP3 音频帧失败: {e}" or
  // "刷写会谈 MP3 缓冲失败: {e}".
  [[nodiscard]] Result<std::uint64_t> encode(std::span<const float> block);
  // Flushes the encoder and the buffer and writes the header frame over the
  // start; returns the bytes written. A second call only answers the count.
  // Fails with the frame text or "刷写会谈 MP3 尾帧失败: {e}".
  [[nodiscard]] Result<std::uint64_t> finish();
  std::uint64_t bytes_written() const { return bytes_; }

 private:
  MeetingMp3Writer() = default;
  [[nodiscard]] Result<void> write_frames(const std::string& bytes);
  // After a failed write: drops what the buffer still holds, counts what the
  // file really has, and stops writing (the recording ends there).
  [[nodiscard]] Result<void> stop_writing(std::string text);

  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<platform::Mp3Encoder> encoder_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point last_flush_;
  bool finished_ = false;
  bool failed_ = false;
  std::string out_;
};

// The body of "km-meeting-mp3": encodes every block until the queue closes,
// then finishes the file. Failures are not reported; the block is lost.
void meeting_mp3_loop(std::unique_ptr<MeetingMp3Writer> writer, BlockQueue::Receiver blocks);

}  // namespace km::court_audio
