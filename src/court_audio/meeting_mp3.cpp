// The MP3 recording of a meeting.
#include "court_audio/meeting_mp3.h"

#include <stdio_ext.h>  // __fpurge
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "court_audio/live_frames.h"

namespace km::court_audio {

namespace fs = std::filesystem;

namespace {
// Encodes blocks of samples to MP3, writes them through a stdio buffer and publishes the byte
// count in a shared atomic. meeting_mp3_loop drives a writer from open on one thread, encoding and
// wiping blocks until the queue ends, then finishing the file. A failed write or flush goes
// through stop_writing, after which encode refuses further blocks.
std::string errno_text() { return std::strerror(errno); }
std::string path_text(const fs::path& p) { return p.string(); }
}  // namespace

Result<std::unique_ptr<MeetingMp3Writer>> MeetingMp3Writer::open(const fs::path& path,
                                                                 std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  const fs::path dir = path.parent_path();
  // A bare file name has an empty parent, and there is then no directory to create.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("创建会谈录音目录失败 ({}): {}", path_text(dir), ec.message()));
  }
  // Owned from here on, so an early return runs the destructor, which closes an opened file and
  // skips finish while there is no encoder.
  std::unique_ptr<MeetingMp3Writer> w(new MeetingMp3Writer());
  w->file_ = std::fopen(path.c_str(), "wb");
  if (!w->file_) return fail(fmt::format("创建会谈录音文件失败 ({}): {}", path_text(path), errno_text()));
  w->buffer_ = std::make_unique<char[]>(kMeetingWriteBuffer);
  // Must come before any output to the file. The buffer has to outlive the stream, which holds
  // because the destructor closes the file before the members go.
  std::setvbuf(w->file_, w->buffer_.get(), _IOFBF, kMeetingWriteBuffer);
  auto enc = platform::Mp3Encoder::create_mono(kMeetingSampleRate, kMeetingMp3KbitPerS);
  if (!enc) return fail(fmt::format("创建会谈录音文件失败 ({}): {}", path_text(path), enc.error().text));
  w->encoder_ = std::move(*enc);
  w->counter_ = std::move(counter);
  if (w->counter_) w->counter_->store(0);
  w->last_flush_ = std::chrono::steady_clock::now();
  return w;
}

MeetingMp3Writer::~MeetingMp3Writer() {
  if (!finished_ && encoder_) (void)finish();
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
  }
}

Result<void> MeetingMp3Writer::write_frames(const std::string& bytes) {
  if (!bytes.empty()) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      return stop_writing("写入会谈 MP3 音频帧失败: " + errno_text());
    }
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping: at 10 below the maximum, 20 more bytes give the maximum.
    bytes_ = bytes.size() > max - bytes_ ? max : bytes_ + bytes.size();
  }
  if (counter_) counter_->store(bytes_);
  return {};
}

Result<void> MeetingMp3Writer::stop_writing(std::string text) {
  // Buffered bytes were counted but may never reach the file; a later flush
  // (or the close) could also add some behind the count. Purged, the file
  // stays what it is now and the count says exactly that.
  (void)std::fflush(file_);
  __fpurge(file_);
  failed_ = true;
  struct stat st {};
  // If the size cannot be read, the count keeps its last value.
  if (::fstat(::fileno(file_), &st) == 0) bytes_ = static_cast<std::uint64_t>(st.st_size);
  if (counter_) counter_->store(bytes_);
  return fail(std::move(text));
}

Result<std::uint64_t> MeetingMp3Writer::encode(std::span<const float> block) {
  if (block.empty() || finished_) return bytes_;
  if (failed_) return fail("写入会谈 MP3 音频帧失败: " + std::string(std::strerror(EIO)));
  out_.clear();
  // An encoder error does not set failed_, so the next block is tried again.
  if (auto e = encoder_->encode(block, out_); !e) return fail("编码会谈 MP3 采样失败: " + e.error().text);
  if (auto w = write_frames(out_); !w) return std::unexpected(w.error());
  const auto now = std::chrono::steady_clock::now();
  // The time is checked only when a block arrives; without new blocks nothing is flushed until
  // finish.
  if (now - last_flush_ >= kMeetingFlushInterval) {
    if (std::fflush(file_) != 0) return std::unexpected(stop_writing("刷写会谈 MP3 缓冲失败: " + errno_text()).error());
    last_flush_ = now;
  }
  return bytes_;
}

Result<std::uint64_t> MeetingMp3Writer::finish() {
  if (finished_) return bytes_;
  // Set before the work, so after an error below neither a second call nor the destructor tries
  // again.
  finished_ = true;
  if (failed_) return bytes_;
  out_.clear();
  if (auto f = encoder_->flush(out_); !f) return fail("写入会谈 MP3 音频帧失败: " + f.error().text);
  if (auto w = write_frames(out_); !w) return std::unexpected(w.error());
  if (std::fflush(file_) != 0) return std::unexpected(stop_writing("刷写会谈 MP3 尾帧失败: " + errno_text()).error());
  // The header frame replaces the placeholder the encoder wrote first; the
  // size does not change. A failure here leaves a file that still plays.
  const std::string header = encoder_->header_frame();
  // A header longer than the bytes written would make the file grow, so it is skipped.
  if (!header.empty() && header.size() <= bytes_) {
    if (std::fseek(file_, 0, SEEK_SET) == 0) {
      (void)std::fwrite(header.data(), 1, header.size(), file_);
      (void)std::fseek(file_, 0, SEEK_END);
      (void)std::fflush(file_);
    }
  }
  if (counter_) counter_->store(bytes_);
  return bytes_;
}

void meeting_mp3_loop(std::unique_ptr<MeetingMp3Writer> writer, BlockQueue::Receiver blocks) {
  // Encode errors do not end the loop: later blocks are still taken off the queue and wiped.
  while (auto block = blocks.receive()) {
    (void)writer->encode(*block);
    wipe(*block);
  }
  blocks.close([](std::vector<float>& b) { wipe(b); });
  (void)writer->finish();
  // Closes the file before the thread ends, so it is complete once end_mp3_thread has joined.
  writer.reset();
}

}  // namespace km::court_audio
