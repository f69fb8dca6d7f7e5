// Text decoding: the label each rule gives, with the bytes where the legacy
// encodings disagree with each other or with their usual converters, what a
// lossy reading consumes on an error, the kana test's window, and that a
// reading in chunks gives the same text and label as a reading in one piece.
#include "native_doc/text_decoding.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <string>
#include <vector>

namespace km::native_doc {
namespace {

// Bytes from a hex text ("D6 D0" or "d6d0").
std::string hex(std::string_view h) {
  std::string out;
  // The high digit waiting for its partner, or -1 when there is none.
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // Anything that is no hex digit is skipped without touching hi, so spaces may stand anywhere,
    // even inside a pair.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      // For "D6": 13 * 16 + 6 = 214, the byte 0xD6.
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  // A digit left without a partner is dropped silently, so fixtures need an even number of digits.
  return out;
}

// `text` (UTF-8) converted to `charset` by the C library, for larger fixtures.
std::string encode(std::string_view text, const char* charset) {
  // iconv_open takes the target charset first and the source second.
  iconv_t cd = ::iconv_open(charset, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in(text);
  // Four output bytes for each input byte leave room for the charsets used here; ASCII, for one,
  // doubles in UTF-16.
  std::string out(text.size() * 4 + 8, '\0');
  char* ip = in.data();
  char* op = out.data();
  std::size_t il = in.size();
  std::size_t ol = out.size();
  // iconv moves both pointers and counts both lengths down as it goes. EXPECT is used because a
  // fatal ASSERT cannot stand in a function that returns a value.
  EXPECT_NE(::iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << charset;
  ::iconv_close(cd);
  // ol is now the room left unused, so the difference is the length written.
  out.resize(out.size() - ol);
  return out;
}

// U+FFFD in UTF-8, the mark that a reading leaves for bytes it cannot decode.
const std::string kFffd = "\xEF\xBF\xBD";

struct Case {
  const char* what;
  std::string bytes;
  std::string text;
  std::string_view label;
};

std::vector<Case> label_cases() {
  // With 3,997 letters, three kana are characters 3,998 to 4,000 and all count. With 3,998 the
  // third is character 4,001, and two are too few for Shift_JIS. The window counts characters, not
  // bytes: the first text is 4,003 bytes long.
  const std::string a3997(3997, 'a');
  // Some rows worked out: FF FE 3D D8 00 DE holds the units D83D and DE00, which join to U+1F600.
  // In 81 30 41 FF the third byte breaks the four-byte form, so only 81 is replaced, and 30 and 41
  // are read again as "0" and "A".
  return {
      {"empty input", "", "", kLabelUtf8},
      {"plain UTF-8", "合同 abc", "合同 abc", kLabelUtf8},
      {"UTF-8 mark dropped", hex("EF BB BF 61 62 63"), "abc", kLabelUtf8Bom},
      {"a mark alone", hex("EF BB BF"), "", kLabelUtf8Bom},
      {"UTF-16LE by its mark", hex("FF FE 61 00 62 00"), "ab", kLabelUtf16Le},
      {"UTF-16BE by its mark", hex("FE FF 00 61 00 62"), "ab", kLabelUtf16Be},
      {"UTF-16LE surrogate pair", hex("FF FE 3D D8 00 DE"), "\xF0\x9F\x98\x80", kLabelUtf16Le},
      {"UTF-16LE unpaired lead surrogate, next unit read again", hex("FF FE 00 D8 61 00"), kFffd + "a", kLabelUtf16Le},
      {"UTF-16LE lone trail surrogate", hex("FF FE 00 DC 61 00"), kFffd + "a", kLabelUtf16Le},
      {"UTF-16LE odd last byte", hex("FF FE 61 00 62"), "a" + kFffd, kLabelUtf16Le},
      {"UTF-16 without a mark is never guessed", hex("61 00 62 00"), std::string("a\0b\0", 4), kLabelUtf8},
      {"Chinese reads as GB18030, its Shift_JIS reading has no kana", hex("D6 D0 CE C4"), "中文", kLabelGb18030},
      {"three kana make Shift_JIS", hex("82 A0 82 A2 82 A4"), "あいう", kLabelShiftJis},
      {"two kana stay GB18030", hex("82 A0 82 A2"), "偁偄", kLabelGb18030},
      {"kana only past the first 4,000 characters", std::string(3998, 'a') + hex("82 A0 82 A2 82 A4"),
       std::string(3998, 'a') + "偁偄偆", kLabelGb18030},
      {"kana exactly within 4,000 characters", a3997 + hex("82 A0 82 A2 82 A4"), a3997 + "あいう", kLabelShiftJis},
      {"GB18030 0x80 is the euro sign", hex("80"), "€", kLabelGb18030},
      {"GB18030 four-byte forms", hex("81 30 81 30 84 31 A4 39 90 30 81 30"), "\u0080\uFFFF\U00010000",
       kLabelGb18030},
      {"GB18030 two-byte form", hex("B0 A1 41"), "啊A", kLabelGb18030},
      {"only Shift_JIS accepts a trailing half-width kana", hex("61 D6"), "aﾖ", kLabelShiftJis},
      {"Shift_JIS user-defined area and JIS wave dash", hex("F0 40 81 60 82 A0 82 A2 82 A4"), "\uE000〜あいう",
       kLabelShiftJis},
      {"neither accepts 0xFF", hex("FF"), kFffd, kLabelGb18030Lossy},
      {"Shift_JIS refuses 0xA0, GB18030 a lead at the end", hex("A0"), kFffd, kLabelGb18030Lossy},
      {"lossy: a bad four-byte form consumes one byte", hex("81 30 41 FF"), kFffd + "0A" + kFffd,
       kLabelGb18030Lossy},
      {"lossy: an ASCII byte after a lead is kept", hex("81 7F FF"), kFffd + "\x7F" + kFffd, kLabelGb18030Lossy},
      {"lossy: a UTF-8 mark reads the rest as UTF-8", hex("EF BB BF FF 61 E4 B8"), kFffd + "a" + kFffd,
       kLabelGb18030Lossy},
  };
}

TEST(DecodeNativeText, LabelTable) {
  for (const Case& c : label_cases()) {
    const DecodedText d = decode_native_text(c.bytes);
    EXPECT_EQ(d.text, c.text) << c.what;
    EXPECT_EQ(d.encoding_label, c.label) << c.what;
  }
}

TEST(DecodeNativeText, ChunkedReadingMatchesTheWholeReading) {
  for (const Case& c : label_cases()) {
    // Small steps split marks, surrogate pairs and multi-byte forms at different places, and a
    // step of 1 splits them between all their bytes.
    for (std::size_t step : {1, 2, 3, 5, 7}) {
      EncodingDetector detector;
      // The whole input goes through the detector before any decoding, since a late byte can still
      // change the encoding. substr shortens the last piece by itself.
      for (std::size_t i = 0; i < c.bytes.size(); i += step) detector.feed(std::string_view(c.bytes).substr(i, step));
      const TextEncoding e = detector.finish();
      // The encoding alone is not enough: input that starts with a UTF-8 mark but has bad bytes is
      // labelled lossy GB18030, yet the rest is read as UTF-8.
      TextDecoder decoder(e, detector.starts_with_utf8_bom());
      std::string text;
      for (std::size_t i = 0; i < c.bytes.size(); i += step) decoder.decode(std::string_view(c.bytes).substr(i, step), text);
      // Only here can the decoder know that no more bytes follow. In FF FE 61 00 62 the last byte
      // waits for a partner and becomes U+FFFD.
      decoder.finish(text);
      EXPECT_EQ(encoding_label(e), c.label) << c.what << " step " << step;
      EXPECT_EQ(text, c.text) << c.what << " step " << step;
    }
  }
}

TEST(DecodeNativeText, FilesFromChineseAndJapaneseSystems) {
  const std::string zh = "原告：张三\r\n被告：北京某某科技有限公司\r\n诉讼请求：1. 判令被告支付货款人民币 128,000 元；\r\n";
  const std::string ja = "契約書\nこの契約は、甲と乙の間で締結される。\nカタカナ：テスト\n";
  // The charset names UTF-16LE and UTF-16BE make iconv write no mark, so those two rows put it in
  // front by hand.
  struct File {
    std::string bytes;
    std::string text;
    std::string_view label;
  } files[] = {
      {encode(zh, "GB18030"), zh, kLabelGb18030},
      {encode(ja, "CP932"), ja, kLabelShiftJis},
      {"\xFF\xFE" + encode(zh, "UTF-16LE"), zh, kLabelUtf16Le},
      {"\xFE\xFF" + encode(ja, "UTF-16BE"), ja, kLabelUtf16Be},
  };
  for (const File& f : files) {
    const DecodedText d = decode_native_text(f.bytes);
    EXPECT_EQ(d.encoding_label, f.label);
    EXPECT_EQ(d.text, f.text);
  }
  // A Chinese UTF-16 file without its mark is not valid UTF-8, and no rule
  // names UTF-16 without a mark: it falls to the legacy readings.
  const DecodedText unmarked = decode_native_text(encode(zh, "UTF-16LE"));
  // Which of the two labels comes out depends on whether the UTF-16 bytes happen to form valid
  // GB18030, so both are accepted.
  EXPECT_TRUE(unmarked.encoding_label == kLabelGb18030 || unmarked.encoding_label == kLabelGb18030Lossy)
      << unmarked.encoding_label;
}

TEST(DecodeNativeText, TheStartOfALongerFileLeavesOutTheCharacterItsCutSplit) {
  const struct {
    const char* what;
    std::string bytes;
    std::string text;
    std::string_view label;
  } cases[] = {
      {"UTF-8 cut inside 文", "ab" + hex("E6 96"), "ab", kLabelUtf8},
      {"UTF-8 with its mark", hex("EF BB BF 61 E6"), "a", kLabelUtf8Bom},
      {"GB18030 cut after a lead", hex("D6 D0 CE"), "中", kLabelGb18030},
      {"GB18030 cut inside a four-byte form", hex("D6 D0 81 30 81"), "中", kLabelGb18030},
      {"Shift_JIS cut after a lead", hex("82 A0 82 A2 82 A4 82"), "あいう", kLabelShiftJis},
      {"UTF-16 cut inside a unit", hex("FF FE 61 00 62"), "a", kLabelUtf16Le},
      {"a bad byte before the cut still counts", hex("FF 61 E6"), kFffd + "a", kLabelGb18030Lossy},
  };
  for (const auto& c : cases) {
    // An incomplete character at the end leaves neither text nor a U+FFFD and does not change the
    // label, whereas the bad FF in the last row does both.
    const DecodedText d = decode_native_text_start(c.bytes);
    EXPECT_EQ(d.text, c.text) << c.what;
    EXPECT_EQ(d.encoding_label, c.label) << c.what;
  }
  // Read as a whole file, the same bytes end in an error.
  EXPECT_EQ(decode_native_text("ab" + hex("E6")).encoding_label, kLabelGb18030Lossy);
}

TEST(CountLines, LinesEndAtLineFeeds) {
  // A line feed ends a line but does not open another: "a\n" is 1 line, "a\n\nb" is 3. Text after
  // the last line feed counts as a line, and a carriage return alone ends none.
  const struct {
    std::string_view text;
    std::size_t lines;
  } cases[] = {
      {"", 0},       {"a", 1},         {"a\n", 1},       {"a\n\nb", 3}, {"\n", 1},
      {"a\r\nb", 2}, {"a\rb", 1},      {"a\r\nb\r\n", 2}, {"\n\n", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_lines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace km::native_doc
