// The live worker's input bytes: frame headers, the control payloads in
// byte order, and the reader the tests use to check what a worker received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "court_audio/live_frames.h"

namespace {

using namespace km::court_audio;
using namespace std::string_literals;

TEST(LiveFrames, SpeakerRoleFrameIsByteExact) {
  // The two Chinese characters stay as raw UTF-8, three bytes each, and the keys come out in
  // alphabetical order whatever the argument order.
  const std::string payload = speaker_role_payload("spk_2", "our_side", "我方");
  EXPECT_EQ(payload, R"({"label":"我方","role_category":"our_side","speaker_id":"spk_2"})");
  const std::string frame = frame_header(kFrameSpeakerRole, static_cast<std::uint32_t>(payload.size())) + payload;
  // "KMPC", type 4, three zero bytes, the length (66) little-endian.
  EXPECT_EQ(frame.substr(0, 12), "KMPC\x04\x00\x00\x00\x42\x00\x00\x00"s);
  // Ties the length bytes in the header literal above to the real payload, counted in bytes and
  // not characters.
  EXPECT_EQ(payload.size(), 0x42u);
  auto parsed = parse_frames(frame);
  ASSERT_TRUE(parsed) << parsed.error().text;
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].type, 4);
  EXPECT_EQ((*parsed)[0].payload, payload);
}

// An empty hotword list still yields its key with an empty array, and a quote inside a word is
// escaped.
TEST(LiveFrames, ControlPayloads) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {utterance_reassign_payload("u7", "spk_1", "judge", "审判长"),
       R"({"label":"审判长","role_category":"judge","target_speaker_id":"spk_1","utterance_id":"u7"})"},
      {hotwords_payload({}), R"({"custom_hotwords":[]})"},
      {hotwords_payload({"张三", "a\"b"}), R"({"custom_hotwords":["张三","a\"b"]})"},
      // Texts pass unchanged, blanks included.
      {speaker_role_payload("", " x", "y "), R"({"label":"y ","role_category":" x","speaker_id":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LiveFrames, AudioAndEndFrames) {
  std::string bytes;
  std::vector<float> samples(kAudioFrameSamples, 0.0f);
  samples[0] = 1.0f;    // 0x3f800000
  samples[1] = -2.5f;   // 0xc0200000
  std::string payload;
  append_f32_le(samples, payload);
  ASSERT_EQ(payload.size(), 6400u);
  // The s suffix matters in these literals: as a plain C string, the expected bytes would end at
  // the first zero.
  EXPECT_EQ(payload.substr(0, 8), "\x00\x00\x80\x3f\x00\x00\x20\xc0"s);
  bytes = frame_header(kFrameAudio, 6400) + payload + frame_header(kFrameEnd, 0);
  // 6400 is 0x1900, so the little-endian length reads 00 19 00 00.
  EXPECT_EQ(bytes.substr(0, 12), "KMPC\x01\x00\x00\x00\x00\x19\x00\x00"s);
  auto parsed = parse_frames(bytes);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1].type, kFrameEnd);
  EXPECT_TRUE((*parsed)[1].payload.empty());
}

// Errors give the offset where the bad frame starts, not that of the faulty field. In the third
// case a whole 12-byte header comes first, so the nonzero reserved byte at 17 is reported as byte
// 12.
TEST(LiveFrames, ReaderRefusesMalformedStreams) {
  const std::string good = frame_header(kFrameMicPaused, 0);
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {good.substr(0, 11), "truncated header at byte 0"},
      {"KMPX" + good.substr(4), "bad magic at byte 0"},
      {good + "KMPC\x02\x01\x00\x00\x00\x00\x00\x00"s, "reserved bytes not zero at byte 12"},
      {frame_header(kFrameSpeakerRole, 5) + "abc", "truncated payload at byte 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_frames(c.bytes);
    // Must stop the test on failure, since the next line reads the error.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(LiveFrames, WipeClearsTheWholeStorage) {
  std::vector<float> v(100, 0.75f);
  v.resize(10);  // the other 90 samples still sit in the storage
  wipe(v);
  // Shrinking a vector keeps its allocation, so the loop runs to the original 100 rather than
  // size() to cover the leftover samples too.
  const float* p = v.data();
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0.0f) << i;
}

}  // namespace
