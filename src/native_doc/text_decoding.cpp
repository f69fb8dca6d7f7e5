// The decoders follow the Encoding Standard's byte-by-byte algorithms
// (including which bytes an error consumes and which it hands back to be read
// again), so strict and lossy readings agree with what a browser shows. The
// two-byte and four-byte code tables come from the C library's converters,
// read once per process; the rules the library gets wrong for this purpose
// (GB18030's single 0x80 byte, Shift_JIS's single bytes, its user-defined
// area and the two JIS punctuation marks) are applied here.
#include "native_doc/text_decoding.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/text.h"

namespace km::native_doc {

namespace {

// ---------------------------------------------------------------------------
// Code tables

// Pointers as the Encoding Standard numbers them.
constexpr std::size_t kGbTwoBytePointers = 126 * 190;     // leads 0x81-0xFE
constexpr std::size_t kGbFourByteBmpPointers = 39420;     // 0..39419: the BMP ranges
constexpr std::size_t kJisPointers = 60 * 188;            // leads 0x81-0x9F, 0xE0-0xFC
constexpr std::uint32_t kJisUserDefinedFirst = 8836;      // lead 0xF0 to 0xF9: the private-use area
constexpr std::uint32_t kJisUserDefinedLast = 10715;

struct Tables {
  std::vector<char32_t> gb2 = std::vector<char32_t>(kGbTwoBytePointers, 0);
  std::vector<char32_t> gb4 = std::vector<char32_t>(kGbFourByteBmpPointers, 0);
  std::vector<char32_t> jis = std::vector<char32_t>(kJisPointers, 0);
};

// Returns the one code point `bytes` convert to, or 0 when the converter
// refuses them or makes more or less than one character of them.
char32_t convert_one(iconv_t cd, const unsigned char* bytes, std::size_t n) {
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in[4];
  std::memcpy(in, bytes, n);
  unsigned char out[8];
  char* ip = in;
  char* op = reinterpret_cast<char*>(out);
  std::size_t il = n;
  std::size_t ol = sizeof out;
  if (::iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0 || sizeof out - ol != 4) return 0;
  return static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<std::uint32_t>(out[3]) << 24));
}

void fill_tables(Tables& t) {
  // Without the converters every multi-byte sequence reads as an error: the
  // text still decodes, with replacement characters.
  if (iconv_t gb = ::iconv_open("UTF-32LE", "GB18030"); gb != reinterpret_cast<iconv_t>(-1)) {
    for (std::size_t p = 0; p < kGbTwoBytePointers; ++p) {
      const std::size_t trail = p % 190;
      const unsigned char b[2] = {static_cast<unsigned char>(0x81 + p / 190),
                                  static_cast<unsigned char>(trail + (trail < 0x3F ? 0x40 : 0x41))};
      t.gb2[p] = convert_one(gb, b, 2);
    }
    for (std::size_t p = 0; p < kGbFourByteBmpPointers; ++p) {
      const unsigned char b[4] = {static_cast<unsigned char>(0x81 + p / 12600),
                                  static_cast<unsigned char>(0x30 + p / 1260 % 10),
                                  static_cast<unsigned char>(0x81 + p / 10 % 126),
                                  static_cast<unsigned char>(0x30 + p % 10)};
      t.gb4[p] = convert_one(gb, b, 4);
    }
    ::iconv_close(gb);
  }
  if (iconv_t sj = ::iconv_open("UTF-32LE", "CP932"); sj != reinterpret_cast<iconv_t>(-1)) {
    for (std::size_t p = 0; p < kJisPointers; ++p) {
      const std::size_t lead = p / 188;
      const std::size_t trail = p % 188;
      const unsigned char b[2] = {static_cast<unsigned char>(lead + (lead < 0x1F ? 0x81 : 0xC1)),
                                  static_cast<unsigned char>(trail + (trail < 0x3F ? 0x40 : 0x41))};
      t.jis[p] = convert_one(sj, b, 2);
    }
    ::iconv_close(sj);
  }
  // The Windows code page reads 0x8160 and 0x8161 as the full-width tilde and
  // the parallel sign; the standard table keeps the JIS wave dash and double
  // vertical line.
  t.jis[32] = U'\u301C';
  t.jis[33] = U'\u2016';
}

// Built on first use and never destroyed, so a decoding on a thread still
// running at exit never meets freed tables.
const Tables& tables() {
  static const Tables* t = [] {
    auto* made = new Tables;
    fill_tables(*made);
    return made;
  }();
  return *t;
}

// ---------------------------------------------------------------------------
// Sinks: where decoded characters go. A text sink writes UTF-8 and turns
// errors into U+FFFD; a probe only notes whether the reading stays strict and
// counts kana among its first characters.

struct TextSink {
  std::string* out;
  bool had_error = false;
  void put(char32_t c) { text::append_utf8(*out, c); }
  void put_ascii(const char* p, std::size_t n) { out->append(p, n); }
  void error() {
    had_error = true;
    out->append("\xEF\xBF\xBD");
  }
  static constexpr bool stopped() { return false; }
};

struct ProbeSink {
  bool failed = false;
  bool count_kana = false;
  std::size_t chars = 0;
  std::size_t kana = 0;
  void put(char32_t c) {
    if (count_kana && chars < kKanaProbeChars) {
      ++chars;
      if (c >= 0x3040 && c <= 0x30FF) ++kana;
    }
  }
  void put_ascii(const char*, std::size_t n) {
    if (count_kana && chars < kKanaProbeChars) chars += std::min(n, kKanaProbeChars - chars);
  }
  void error() { failed = true; }
  bool stopped() const { return failed; }
};

// Length of the run of ASCII bytes at the start of [p, end).
std::size_t ascii_run(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (w & 0x8080808080808080ULL) break;
    q += 8;
  }
  while (q < end && *q < 0x80) ++q;
  return static_cast<std::size_t>(q - p);
}

// ---------------------------------------------------------------------------
// UTF-8

struct Utf8State {
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
};

template <typename Sink>
void utf8_byte(Utf8State& s, unsigned char b, Sink& sink) {
  if (s.needed == 0) {
    if (b < 0x80) {
      sink.put(b);
    } else if (b >= 0xC2 && b <= 0xDF) {
      s.needed = 1;
      s.cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (b == 0xE0) s.lower = 0xA0;
      if (b == 0xED) s.upper = 0x9F;
      s.needed = 2;
      s.cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (b == 0xF0) s.lower = 0x90;
      if (b == 0xF4) s.upper = 0x8F;
      s.needed = 3;
      s.cp = b & 0x07;
    } else {
      sink.error();
    }
    return;
  }
  if (b < s.lower || b > s.upper) {
    s = {};
    sink.error();
    utf8_byte(s, b, sink);  // the byte starts afresh
    return;
  }
  s.lower = 0x80;
  s.upper = 0xBF;
  s.cp = (s.cp << 6) | (b & 0x3F);
  if (++s.seen == s.needed) {
    sink.put(s.cp);
    s = {};
  }
}

template <typename Sink>
void utf8_feed(Utf8State& s, std::string_view in, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end && !sink.stopped()) {
    if (s.needed == 0) {
      const std::size_t n = ascii_run(p, end);
      if (n > 0) {
        sink.put_ascii(reinterpret_cast<const char*>(p), n);
        p += n;
        continue;
      }
    }
    utf8_byte(s, *p++, sink);
  }
}

template <typename Sink>
void utf8_finish(Utf8State& s, Sink& sink, bool cut = false) {
  if (s.needed != 0) {
    s = {};
    if (!cut) sink.error();
  }
}

// ---------------------------------------------------------------------------
// UTF-16

struct Utf16State {
  bool big_endian = false;
  int lead_byte = -1;
  char16_t lead_surrogate = 0;
};

template <typename Sink>
void utf16_unit(Utf16State& s, char16_t cu, Sink& sink) {
  if (s.lead_surrogate != 0) {
    const char16_t ls = s.lead_surrogate;
    s.lead_surrogate = 0;
    if (cu >= 0xDC00 && cu <= 0xDFFF) {
      sink.put(0x10000 + ((static_cast<char32_t>(ls) - 0xD800) << 10) + (cu - 0xDC00));
      return;
    }
    sink.error();  // the unit after an unpaired lead surrogate is read again
  }
  if (cu >= 0xD800 && cu <= 0xDBFF) {
    s.lead_surrogate = cu;
  } else if (cu >= 0xDC00 && cu <= 0xDFFF) {
    sink.error();
  } else {
    sink.put(cu);
  }
}

template <typename Sink>
void utf16_feed(Utf16State& s, std::string_view in, Sink& sink) {
  for (char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (s.lead_byte < 0) {
      s.lead_byte = b;
      continue;
    }
    const auto lead = static_cast<unsigned>(s.lead_byte);
    s.lead_byte = -1;
    utf16_unit(s, static_cast<char16_t>(s.big_endian ? (lead << 8) | b : (b << 8) | lead), sink);
  }
}

template <typename Sink>
void utf16_finish(Utf16State& s, Sink& sink, bool cut = false) {
  if (s.lead_byte >= 0 || s.lead_surrogate != 0) {
    s.lead_byte = -1;
    s.lead_surrogate = 0;
    if (!cut) sink.error();
  }
}

// ---------------------------------------------------------------------------
// GB18030

struct GbState {
  unsigned char first = 0;
  unsigned char second = 0;
  unsigned char third = 0;
  bool empty() const { return first == 0; }
};

char32_t gb_ranges_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return U'\uE7C7';
  if (pointer >= 189000) return 0x10000 + pointer - 189000;
  return tables().gb4[pointer];
}

template <typename Sink>
void gb_byte(GbState& s, unsigned char b, Sink& sink) {
  if (s.third != 0) {
    if (b < 0x30 || b > 0x39) {
      const unsigned char second = s.second;
      const unsigned char third = s.third;
      s = {};
      sink.error();
      // Only the first byte is consumed; the other three are read again.
      gb_byte(s, second, sink);
      gb_byte(s, third, sink);
      gb_byte(s, b, sink);
      return;
    }
    const std::uint32_t pointer = (s.first - 0x81u) * 12600 + (s.second - 0x30u) * 1260 + (s.third - 0x81u) * 10 +
                                  (b - 0x30u);
    s = {};
    if (char32_t c = gb_ranges_code_point(pointer)) {
      sink.put(c);
    } else {
      sink.error();
    }
    return;
  }
  if (s.second != 0) {
    if (b >= 0x81 && b <= 0xFE) {
      s.third = b;
      return;
    }
    const unsigned char second = s.second;
    s = {};
    sink.error();
    gb_byte(s, second, sink);
    gb_byte(s, b, sink);
    return;
  }
  if (s.first != 0) {
    if (b >= 0x30 && b <= 0x39) {
      s.second = b;
      return;
    }
    const unsigned lead = s.first;
    s.first = 0;
    char32_t c = 0;
    if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
      c = tables().gb2[(lead - 0x81) * 190 + (b - (b < 0x7F ? 0x40 : 0x41))];
    }
    if (c != 0) {
      sink.put(c);
      return;
    }
    sink.error();
    if (b < 0x80) gb_byte(s, b, sink);  // an ASCII byte after a bad lead is its own character
    return;
  }
  if (b < 0x80) {
    sink.put(b);
  } else if (b == 0x80) {
    sink.put(U'\u20AC');
  } else if (b == 0xFF) {
    sink.error();
  } else {
    s.first = b;
  }
}

template <typename Sink>
void gb_feed(GbState& s, std::string_view in, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end && !sink.stopped()) {
    if (s.empty()) {
      const std::size_t n = ascii_run(p, end);
      if (n > 0) {
        sink.put_ascii(reinterpret_cast<const char*>(p), n);
        p += n;
        continue;
      }
      // The common two-byte character, without the state machine.
      if (end - p >= 2 && p[0] >= 0x81 && p[0] <= 0xFE && p[1] >= 0x40 && p[1] <= 0xFE && p[1] != 0x7F) {
        if (char32_t c = tables().gb2[(p[0] - 0x81) * 190 + (p[1] - (p[1] < 0x7F ? 0x40 : 0x41))]) {
          sink.put(c);
          p += 2;
          continue;
        }
      }
    }
    gb_byte(s, *p++, sink);
  }
}

template <typename Sink>
void gb_finish(GbState& s, Sink& sink, bool cut = false) {
  if (!s.empty()) {
    s = {};
    if (!cut) sink.error();
  }
}

// ---------------------------------------------------------------------------
// Shift_JIS

struct SjState {
  unsigned char lead = 0;
};

template <typename Sink>
void sj_byte(SjState& s, unsigned char b, Sink& sink) {
  if (s.lead != 0) {
    const unsigned lead = s.lead;
    s.lead = 0;
    char32_t c = 0;
    if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) {
      const std::uint32_t pointer = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + (b - (b < 0x7F ? 0x40 : 0x41));
      if (pointer >= kJisUserDefinedFirst && pointer <= kJisUserDefinedLast) {
        c = 0xE000 - kJisUserDefinedFirst + pointer;
      } else {
        c = tables().jis[pointer];
      }
    }
    if (c != 0) {
      sink.put(c);
      return;
    }
    sink.error();
    if (b < 0x80) sj_byte(s, b, sink);
    return;
  }
  if (b <= 0x80) {
    sink.put(b);
  } else if (b >= 0xA1 && b <= 0xDF) {
    sink.put(0xFF61 - 0xA1 + b);
  } else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
    s.lead = b;
  } else {
    sink.error();
  }
}

template <typename Sink>
void sj_feed(SjState& s, std::string_view in, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end && !sink.stopped()) {
    if (s.lead == 0) {
      const std::size_t n = ascii_run(p, end);
      if (n > 0) {
        sink.put_ascii(reinterpret_cast<const char*>(p), n);
        p += n;
        continue;
      }
    }
    sj_byte(s, *p++, sink);
  }
}

template <typename Sink>
void sj_finish(SjState& s, Sink& sink, bool cut = false) {
  if (s.lead != 0) {
    s.lead = 0;
    if (!cut) sink.error();
  }
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool starts_with(std::string_view head, std::string_view mark) { return head.substr(0, mark.size()) == mark; }

// Rules 3 and 4: a UTF-16 byte-order mark decides before anything else is tried.
std::optional<TextEncoding> utf16_by_mark(std::string_view head) {
  if (starts_with(head, "\xFF\xFE")) return TextEncoding::utf16le;
  if (starts_with(head, "\xFE\xFF")) return TextEncoding::utf16be;
  return std::nullopt;
}

TextEncoding choose_legacy(bool gb_ok, bool sj_ok, std::size_t kana) {
  if (!gb_ok && !sj_ok) return TextEncoding::gb18030_lossy;
  if (gb_ok && !sj_ok) return TextEncoding::gb18030;
  if (!gb_ok) return TextEncoding::shift_jis;
  return kana >= kKanaForJapanese ? TextEncoding::shift_jis : TextEncoding::gb18030;
}

}  // namespace

std::string_view encoding_label(TextEncoding e) {
  switch (e) {
    case TextEncoding::utf8: return kLabelUtf8;
    case TextEncoding::utf8_bom: return kLabelUtf8Bom;
    case TextEncoding::utf16le: return kLabelUtf16Le;
    case TextEncoding::utf16be: return kLabelUtf16Be;
    case TextEncoding::gb18030: return kLabelGb18030;
    case TextEncoding::shift_jis: return kLabelShiftJis;
    case TextEncoding::gb18030_lossy: return kLabelGb18030Lossy;
  }
  return kLabelUtf8;
}

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
       ++p) {
    ++n;
  }
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Detection over chunks

struct EncodingDetector::State {
  std::string head;  // the first three bytes at most
  std::size_t total = 0;
  Utf8State utf8;
  ProbeSink utf8_probe;
  GbState gb;
  ProbeSink gb_probe;
  SjState sj;
  ProbeSink sj_probe{.count_kana = true};
};

EncodingDetector::EncodingDetector() : st_(std::make_unique<State>()) {}
EncodingDetector::~EncodingDetector() = default;

void EncodingDetector::feed(std::string_view chunk) {
  State& s = *st_;
  if (s.head.size() < 3) s.head.append(chunk.substr(0, 3 - s.head.size()));
  s.total += chunk.size();
  if (utf16_by_mark(s.head)) return;  // decided; nothing else needs reading
  utf8_feed(s.utf8, chunk, s.utf8_probe);
  // The strict legacy readings run even while the input still reads as UTF-8:
  // a later chunk may show it is not.
  gb_feed(s.gb, chunk, s.gb_probe);
  sj_feed(s.sj, chunk, s.sj_probe);
}

TextEncoding EncodingDetector::finish() {
  State& s = *st_;
  if (s.total == 0) return TextEncoding::utf8;
  if (auto e = utf16_by_mark(s.head)) return *e;
  utf8_finish(s.utf8, s.utf8_probe);
  if (!s.utf8_probe.failed) return starts_with(s.head, kUtf8Bom) ? TextEncoding::utf8_bom : TextEncoding::utf8;
  gb_finish(s.gb, s.gb_probe);
  sj_finish(s.sj, s.sj_probe);
  return choose_legacy(!s.gb_probe.failed, !s.sj_probe.failed, s.sj_probe.kana);
}

bool EncodingDetector::starts_with_utf8_bom() const { return starts_with(st_->head, kUtf8Bom); }

// ---------------------------------------------------------------------------
// Decoding over chunks

struct TextDecoder::State {
  enum class Codec { copy, utf8, utf16, gb, sj } codec = Codec::copy;
  std::size_t skip = 0;  // bytes of a byte-order mark still to drop
  Utf8State utf8;
  Utf16State utf16;
  GbState gb;
  SjState sj;
};

TextDecoder::TextDecoder(TextEncoding encoding, bool starts_with_utf8_bom) : st_(std::make_unique<State>()) {
  using Codec = State::Codec;
  State& s = *st_;
  switch (encoding) {
    case TextEncoding::utf8: s.codec = Codec::copy; break;
    case TextEncoding::utf8_bom: s.codec = Codec::copy; s.skip = 3; break;
    case TextEncoding::utf16le: s.codec = Codec::utf16; s.skip = 2; break;
    case TextEncoding::utf16be: s.codec = Codec::utf16; s.skip = 2; s.utf16.big_endian = true; break;
    case TextEncoding::gb18030: s.codec = Codec::gb; break;
    case TextEncoding::shift_jis: s.codec = Codec::sj; break;
    case TextEncoding::gb18030_lossy:
      // The lossy reading honours a UTF-8 mark: such input reads as UTF-8.
      if (starts_with_utf8_bom) {
        s.codec = Codec::utf8;
        s.skip = 3;
      } else {
        s.codec = Codec::gb;
      }
      break;
  }
}

TextDecoder::~TextDecoder() = default;

void TextDecoder::decode(std::string_view chunk, std::string& out) {
  using Codec = State::Codec;
  State& s = *st_;
  if (s.skip > 0) {
    const std::size_t n = std::min(s.skip, chunk.size());
    chunk.remove_prefix(n);
    s.skip -= n;
  }
  TextSink sink{&out};
  switch (s.codec) {
    case Codec::copy: out.append(chunk); break;
    case Codec::utf8: utf8_feed(s.utf8, chunk, sink); break;
    case Codec::utf16: utf16_feed(s.utf16, chunk, sink); break;
    case Codec::gb: gb_feed(s.gb, chunk, sink); break;
    case Codec::sj: sj_feed(s.sj, chunk, sink); break;
  }
}

void TextDecoder::finish(std::string& out) { finish(out, false); }

void TextDecoder::finish(std::string& out, bool cut) {
  using Codec = State::Codec;
  State& s = *st_;
  TextSink sink{&out};
  switch (s.codec) {
    case Codec::copy: break;
    case Codec::utf8: utf8_finish(s.utf8, sink, cut); break;
    case Codec::utf16: utf16_finish(s.utf16, sink, cut); break;
    case Codec::gb: gb_finish(s.gb, sink, cut); break;
    case Codec::sj: sj_finish(s.sj, sink, cut); break;
  }
}

// ---------------------------------------------------------------------------
// The whole input at once

namespace {

DecodedText decode(std::string_view bytes, bool cut) {
  auto label = [](TextEncoding e) { return std::string(encoding_label(e)); };
  if (bytes.empty()) return {"", label(TextEncoding::utf8)};

  {
    Utf8State s;
    ProbeSink probe;
    utf8_feed(s, bytes, probe);
    // A character the cut split leaves its first bytes at the end; they are
    // dropped rather than read as an error.
    const std::size_t split = !probe.failed && cut && s.needed != 0 ? static_cast<std::size_t>(s.seen) + 1 : 0;
    utf8_finish(s, probe, cut);
    if (!probe.failed) {
      const std::string_view whole = bytes.substr(0, bytes.size() - split);
      if (starts_with(whole, kUtf8Bom)) return {std::string(whole.substr(3)), label(TextEncoding::utf8_bom)};
      return {std::string(whole), label(TextEncoding::utf8)};
    }
  }
  auto decode_with = [&](TextEncoding e, bool bom, std::string& text) {
    TextDecoder d(e, bom);
    d.decode(bytes, text);
    d.finish(text, cut);
  };
  if (auto e = utf16_by_mark(bytes)) {
    DecodedText out{"", label(*e)};
    out.text.reserve(bytes.size() * 3 / 2);
    decode_with(*e, false, out.text);
    return out;
  }

  // One GB18030 pass serves both the strict test and the text: replacement
  // characters appear in it exactly when the strict reading fails, and then
  // it is the lossy text.
  DecodedText out;
  out.text.reserve(bytes.size() * 3 / 2);
  TextSink gb_sink{&out.text};
  {
    GbState s;
    gb_feed(s, bytes, gb_sink);
    gb_finish(s, gb_sink, cut);
  }
  ProbeSink sj_probe{.count_kana = true};
  {
    SjState s;
    sj_feed(s, bytes, sj_probe);
    sj_finish(s, sj_probe, cut);
  }
  const TextEncoding chosen = choose_legacy(!gb_sink.had_error, !sj_probe.failed, sj_probe.kana);
  out.encoding_label = label(chosen);
  if (chosen == TextEncoding::shift_jis) {
    out.text.clear();
    decode_with(chosen, false, out.text);
  } else if (chosen == TextEncoding::gb18030_lossy && starts_with(bytes, kUtf8Bom)) {
    out.text.clear();
    decode_with(chosen, true, out.text);
  }
  return out;
}

}  // namespace

DecodedText decode_native_text(std::string_view bytes) { return decode(bytes, false); }

DecodedText decode_native_text_start(std::string_view bytes) { return decode(bytes, true); }

}  // namespace km::native_doc
