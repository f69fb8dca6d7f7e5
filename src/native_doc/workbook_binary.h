// Little-endian field reads and the value encodings the two binary workbook
// formats (legacy xls and xlsb) share: RK numbers and UTF-16 text. Every read
// is checked against the bytes that are there, since record lengths lie.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/text.h"

namespace km::native_doc::bin {

inline std::uint16_t u16(std::string_view b, std::size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

inline std::uint32_t u32(std::string_view b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

inline std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

inline double f64(std::string_view b, std::size_t at) { return std::bit_cast<double>(u64(b, at)); }

// An RK number: 30 bits of either a signed integer or the top of a double,
// optionally divided by 100.
inline double rk_value(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    v = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
  }
  return (rk & 1) ? v / 100.0 : v;
}

// Appends UTF-16 code units as UTF-8; a lone surrogate becomes U+FFFD.
class Utf16Appender {
 public:
  explicit Utf16Appender(std::string& out) : out_(out) {}
  ~Utf16Appender() { flush(); }
  void unit(std::uint16_t u) {
    if (high_ != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        text::append_utf8(out_, 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
        return;
      }
      flush();
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(out_, 0xFFFD);
    } else {
      text::append_utf8(out_, u);
    }
  }
  void flush() {
    if (high_ != 0) text::append_utf8(out_, 0xFFFD);
    high_ = 0;
  }

 private:
  std::string& out_;
  std::uint16_t high_ = 0;
};

// Returns the UTF-8 form of `units` little-endian UTF-16 code units at `at`,
// as many as the bytes hold.
inline std::string utf16le(std::string_view b, std::size_t at, std::size_t units) {
  std::string out;
  if (at >= b.size()) return out;
  units = std::min(units, (b.size() - at) / 2);
  out.reserve(units);
  Utf16Appender app(out);
  for (std::size_t i = 0; i < units; ++i) app.unit(u16(b, at + 2 * i));
  app.flush();
  return out;
}

}  // namespace km::native_doc::bin
