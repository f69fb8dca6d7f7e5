// The meeting recording: a minute of generated audio becomes an MP3 file of
// 16 kHz mono 48 kbit/s frames whose size is the published byte count, with
// the encoder's header frame first; the folder texts on failure.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "court_audio/live_frames.h"
#include "court_audio/meeting_mp3.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

using namespace km;
using namespace km::court_audio;
namespace fs = std::filesystem;

struct Mp3Frame {
  std::size_t offset = 0;
  std::size_t length = 0;
  int kbps = 0;
  int rate = 0;
  bool mono = false;
};

// Walks the MPEG-2 Layer III frames of `bytes`; stops at the first byte that
// is not a frame header (which fails the caller's size check).
std::vector<Mp3Frame> parse_mpeg2_l3(const std::string& bytes) {
  static const int kBitrates[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static const int kRates[] = {22050, 24000, 16000, 0};
  std::vector<Mp3Frame> out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    // Sync, version 2 (bits 10), layer III (01).
    if (b(0) != 0xFF || (b(1) & 0xFE) != 0xF2) break;
    const int kbps = kBitrates[b(2) >> 4];
    const int rate = kRates[(b(2) >> 2) & 3];
    const int padding = (b(2) >> 1) & 1;
    if (kbps == 0 || rate == 0) break;
    const std::size_t len = static_cast<std::size_t>(72000 * kbps / rate + padding);
    out.push_back({at, len, kbps, rate, (b(3) >> 6) == 3});
    at += len;
  }
  return out;
}

std::vector<float> tone_block(std::size_t index) {
  std::vector<float> v(kAudioFrameSamples);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(index * v.size() + i) / 16000.0;
    v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
  }
  return v;
}

TEST(MeetingMp3, OneMinuteIsAPlayableFileOfTheCountedSize) {
  test::TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "会谈录音.mp3";  // folders made on the way
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(99);
  auto w = MeetingMp3Writer::open(path, counter);
  ASSERT_TRUE(w) << w.error().text;
  EXPECT_EQ(counter->load(), 0u);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < 600; ++i) {
    auto n = (*w)->encode(tone_block(i));
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_GE(*n, last);
    EXPECT_EQ(counter->load(), *n);
    last = *n;
  }
  auto total = (*w)->finish();
  ASSERT_TRUE(total) << total.error().text;
  w->reset();
  EXPECT_EQ(fs::file_size(path), *total);
  EXPECT_EQ(counter->load(), *total);

  const std::string bytes = test::read_file(path);
  const auto frames = parse_mpeg2_l3(bytes);
  ASSERT_FALSE(frames.empty());
  std::size_t covered = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.kbps, 48);
    EXPECT_EQ(f.rate, 16000);
    EXPECT_TRUE(f.mono);
    EXPECT_EQ(f.length, 216u);
    covered += f.length;
  }
  EXPECT_EQ(covered, bytes.size()) << "the file is whole frames from start to end";
  // 60 s at 576 samples per frame, plus the header frame and the encoder's delay.
  EXPECT_GE(frames.size(), 1667u);
  EXPECT_LE(frames.size(), 1675u);
  // The first frame is the encoder's summary header, rewritten at the end.
  const std::string first = bytes.substr(0, frames[0].length);
  EXPECT_TRUE(first.find("Info") != std::string::npos || first.find("Xing") != std::string::npos);
  EXPECT_NE(first.find("LAME"), std::string::npos);
}

TEST(MeetingMp3, PauseStopsTheCountAndFinishIsIdempotent) {
  test::TempDir dir;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto w = MeetingMp3Writer::open(dir.path() / "m.mp3", counter);
  ASSERT_TRUE(w);
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE((*w)->encode(tone_block(i)));
  const std::uint64_t before = counter->load();
  // An empty block (nothing while paused) changes nothing.
  EXPECT_EQ(*(*w)->encode({}), before);
  auto a = (*w)->finish();
  auto b = (*w)->finish();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*(*w)->encode(tone_block(0)), *a) << "a finished recording takes no more audio";
}

TEST(MeetingMp3, FolderAndFileFailures) {
  test::TempDir dir;
  test::write_file(dir.path() / "file", "x");
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto no_dir = MeetingMp3Writer::open(dir.path() / "file" / "sub" / "m.mp3", counter);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text.rfind("创建会谈录音目录失败 (" + (dir.path() / "file" / "sub").string() + "): ", 0), 0u)
      << no_dir.error().text;
  fs::create_directories(dir.path() / "taken.mp3");
  auto no_file = MeetingMp3Writer::open(dir.path() / "taken.mp3", counter);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().text.rfind("创建会谈录音文件失败 (" + (dir.path() / "taken.mp3").string() + "): ", 0), 0u)
      << no_file.error().text;
}

// A file that stops taking bytes part-way (a size limit here, a full disk in
// use) must leave the count equal to what reached the file.
TEST(MeetingMp3, ShortWritesAreCountedAsWritten) {
  test::TempDir dir;
  const fs::path path = dir.path() / "m.mp3";
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  Result<std::uint64_t> failed = std::uint64_t{0};
  {
    auto w = MeetingMp3Writer::open(path, counter);
    ASSERT_TRUE(w) << w.error().text;
    // Not a multiple of the write buffer, so the last write is cut short.
    rlimit small = old;
    small.rlim_cur = kMeetingWriteBuffer + 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (std::size_t i = 0; i < 200 && failed; ++i) failed = (*w)->encode(tone_block(i));
    // The recording ends at the failure: nothing more is written or counted.
    const std::uint64_t at_failure = counter->load();
    EXPECT_FALSE((*w)->encode(tone_block(0)));
    EXPECT_EQ((*w)->finish().value_or(0), at_failure);
    w->reset();
    EXPECT_EQ(counter->load(), at_failure);
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text.rfind("写入会谈 MP3 音频帧失败: ", 0), 0u) << failed.error().text;
  EXPECT_EQ(counter->load(), fs::file_size(path));
}

TEST(MeetingMp3, LoopFinishesTheFileWhenTheQueueCloses) {
  test::TempDir dir;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto w = MeetingMp3Writer::open(dir.path() / "loop.mp3", counter);
  ASSERT_TRUE(w);
  auto [tx, rx] = BlockQueue::make(kBlockQueueCapacity);
  std::thread t([w = std::move(*w), rx = std::move(rx)]() mutable { meeting_mp3_loop(std::move(w), std::move(rx)); });
  for (std::size_t i = 0; i < 20; ++i) {
    auto b = tone_block(i);
    ASSERT_EQ(tx.send(b, std::chrono::seconds(5)), SendResult::kSent);
  }
  tx.reset();
  t.join();
  EXPECT_EQ(fs::file_size(dir.path() / "loop.mp3"), counter->load());
  EXPECT_GT(counter->load(), 0u);
}

}  // namespace
