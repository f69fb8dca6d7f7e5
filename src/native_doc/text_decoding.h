// Turning the bytes of an original text file into text: the encoding rules
// (byte-order marks, UTF-8, then strict GB18030 and Shift_JIS with a kana test,
// else lossy GB18030), the seven labels the preview shows, and what counts as
// a line. The CSV reader decodes files too large to hold, so the same rules
// also run chunk by chunk: an `EncodingDetector` pass chooses the encoding and
// a `TextDecoder` pass turns the bytes into text.
//
//   auto [text, label] = decode_native_text(bytes);   // never fails
//   std::size_t lines = count_lines(text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace km::native_doc {

// The labels, exactly as the preview shows them.
inline constexpr std::string_view kLabelUtf8 = "UTF-8";
inline constexpr std::string_view kLabelUtf8Bom = "UTF-8-BOM";
inline constexpr std::string_view kLabelUtf16Le = "UTF-16LE";
inline constexpr std::string_view kLabelUtf16Be = "UTF-16BE";
inline constexpr std::string_view kLabelGb18030 = "GB18030";
inline constexpr std::string_view kLabelShiftJis = "Shift_JIS";
inline constexpr std::string_view kLabelGb18030Lossy = "GB18030 (容错)";

// A text is taken as Japanese when at least this many of the first
// `kKanaProbeChars` characters of its Shift_JIS reading are kana (U+3040-U+30FF).
inline constexpr std::size_t kKanaProbeChars = 4000;
inline constexpr std::size_t kKanaForJapanese = 3;

enum class TextEncoding { utf8, utf8_bom, utf16le, utf16be, gb18030, shift_jis, gb18030_lossy };

// Returns the label of `e`.
std::string_view encoding_label(TextEncoding e);

struct DecodedText {
  std::string text;            // valid UTF-8
  std::string encoding_label;  // one of the seven labels
};

// Returns the text of `bytes` and the label of the encoding the rules chose.
// Never fails: bytes no encoding accepts become U+FFFD.
DecodedText decode_native_text(std::string_view bytes);

// The same for the first bytes of a longer file: a character the cut split
// is left out instead of read as an error, so a cut never turns a UTF-8 or
// GB18030 file into a lossy reading of another encoding.
DecodedText decode_native_text_start(std::string_view bytes);

// Returns the number of lines of `text`: a line ends at a line feed (a
// carriage return just before it belongs to the ending), a final ending
// starts no further line, a lone carriage return ends nothing. "" has 0
// lines, "a" and "a\n" one, "a\n\nb" three.
std::size_t count_lines(std::string_view text);

// Chooses the encoding of bytes fed in order, in as many chunks as wanted,
// by the same rules as decode_native_text. Holds no more than a few bytes.
class EncodingDetector {
 public:
  EncodingDetector();
  ~EncodingDetector();
  EncodingDetector(const EncodingDetector&) = delete;
  EncodingDetector& operator=(const EncodingDetector&) = delete;

  void feed(std::string_view chunk);
  // Returns the choice once every byte has been fed.
  TextEncoding finish();
  // Whether the input began with the UTF-8 byte-order mark (a lossy decoding
  // of such input reads it as UTF-8).
  bool starts_with_utf8_bom() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Decodes bytes fed in order with one chosen encoding, appending UTF-8 to
// `out`; a sequence cut between two chunks is completed by the next one. The
// byte-order mark the encoding implies is dropped.
class TextDecoder {
 public:
  TextDecoder(TextEncoding encoding, bool starts_with_utf8_bom);
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  void decode(std::string_view chunk, std::string& out);
  // Ends the input: an unfinished sequence becomes U+FFFD, or, when the
  // input is the start of something longer (`cut`), is left out.
  void finish(std::string& out);
  void finish(std::string& out, bool cut);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace km::native_doc
