// Byte builders for binary workbook fixtures made in the tests: an OLE2
// compound file of named streams (with the layout, so a test can damage a
// chain on purpose), BIFF8 records and a whole legacy workbook stream, BIFF12
// records for xlsb parts, and a ZIP package writer. No foreign sample file
// is needed to test the binary readers.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.h"

namespace km::test::wb {

inline void put8(std::string& s, std::uint8_t v) { s += static_cast<char>(v); }
inline void put16(std::string& s, std::uint16_t v) {
  put8(s, v & 0xFF);
  put8(s, v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}
inline void putf64(std::string& s, double v) { put64(s, std::bit_cast<std::uint64_t>(v)); }
inline void set32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The UTF-16 code units of a UTF-8 text.
inline std::vector<std::uint16_t> utf16(std::string_view utf8) {
  std::vector<std::uint16_t> out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = text::decode_scalar(utf8, pos).value_or(0xFFFD);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

// ---- OLE2 compound files (version 3, 512-byte sectors) ----

inline constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD;

struct Stream {
  std::string name, data;
};

// Where the builder put things, for tests that damage a file on purpose.
struct Ole2Layout {
  std::uint32_t fat_sectors = 0, dir_sector = 0, mini_fat_sector = kEnd;
  // Per stream: its first sector (a mini sector for streams in the mini stream).
  std::vector<std::uint32_t> first;
  std::vector<bool> mini;
  // The byte offset of sector `s`, of FAT entry `s`, of mini FAT entry `s`,
  // and of directory entry `i`.
  static std::size_t sector(std::uint32_t s) { return (static_cast<std::size_t>(s) + 1) * 512; }
  static std::size_t fat_entry(std::uint32_t s) { return sector(s / 128) + 4 * (s % 128); }
  std::size_t mini_fat_entry(std::uint32_t s) const { return sector(mini_fat_sector) + 4 * s; }
  std::size_t dir_entry(std::uint32_t i) const { return sector(dir_sector) + 128 * i; }
};

// Builds a compound file whose root storage holds `streams`; streams under
// 4,096 bytes go into the mini stream, as writers do.
inline std::string build_ole2(const std::vector<Stream>& streams, Ole2Layout* layout = nullptr) {
  auto sectors_of = [](std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit; };
  std::string mini_data;
  std::vector<std::uint32_t> mini_first, mini_chain;
  for (const auto& s : streams) {
    if (s.data.size() >= 4096) {
      mini_first.push_back(kEnd);
      continue;
    }
    const auto first = static_cast<std::uint32_t>(mini_data.size() / 64);
    const auto n = sectors_of(s.data.size(), 64);
    mini_first.push_back(n ? first : kEnd);
    for (std::size_t k = 0; k < n; ++k) mini_chain.push_back(k + 1 < n ? first + k + 1 : kEnd);
    mini_data += s.data;
    mini_data.resize(mini_data.size() + (64 - mini_data.size() % 64) % 64, '\0');
  }
  const std::size_t dir = sectors_of(1 + streams.size(), 4), mini_fat = sectors_of(mini_chain.size(), 128),
                    mini_big = sectors_of(mini_data.size(), 512);
  std::size_t others = dir + mini_fat + mini_big;
  for (const auto& s : streams) {
    if (s.data.size() >= 4096) others += sectors_of(s.data.size(), 512);
  }
  std::size_t fat = 1;
  while (fat * 128 < others + fat) ++fat;
  if (fat > 109) throw std::runtime_error("fixture too large for the header DIFAT");

  std::vector<std::uint32_t> table(fat * 128, kFree);
  std::uint32_t next = 0;
  for (std::size_t k = 0; k < fat; ++k) table[next++] = kFatSect;
  auto run = [&](std::size_t n) {
    const std::uint32_t first = n ? next : kEnd;
    for (std::size_t k = 0; k < n; ++k, ++next) table[next] = k + 1 < n ? next + 1 : kEnd;
    return first;
  };
  const std::uint32_t dir_first = run(dir), mini_fat_first = run(mini_fat), mini_first_big = run(mini_big);
  std::vector<std::uint32_t> first;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    first.push_back(streams[i].data.size() >= 4096 ? run(sectors_of(streams[i].data.size(), 512)) : mini_first[i]);
  }

  std::string out(512, '\0');
  const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(sig[i]);
  std::string h;
  put16(h, 0x3E), put16(h, 3), put16(h, 0xFFFE), put16(h, 9), put16(h, 6);
  out.replace(24, h.size(), h);
  set32(out, 44, static_cast<std::uint32_t>(fat));
  set32(out, 48, dir_first);
  set32(out, 56, 4096);
  set32(out, 60, mini_fat_first);
  set32(out, 64, static_cast<std::uint32_t>(mini_fat));
  set32(out, 68, kEnd);
  for (std::size_t i = 0; i < 109; ++i) set32(out, 76 + 4 * i, i < fat ? static_cast<std::uint32_t>(i) : kFree);

  auto sector = [&](std::string bytes) {
    bytes.resize(sectors_of(bytes.size(), 512) * 512, '\0');
    out += bytes;
  };
  {
    std::string t;
    for (auto v : table) put32(t, v);
    sector(t);
  }
  {
    std::string d;
    auto entry = [&](std::string_view name, std::uint8_t type, std::uint32_t right, std::uint32_t child,
                     std::uint32_t start, std::uint64_t size) {
      std::string e;
      const auto units = utf16(name);
      for (auto u : units) put16(e, u);
      e.resize(64, '\0');
      put16(e, static_cast<std::uint16_t>(2 * (units.size() + 1)));
      put8(e, type), put8(e, 1);
      put32(e, kFree), put32(e, right), put32(e, child);
      e.resize(116, '\0');
      put32(e, start), put64(e, size);
      d += e;
    };
    entry("Root Entry", 5, kFree, streams.empty() ? kFree : 1, mini_first_big, mini_data.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
      entry(streams[i].name, 2, i + 1 < streams.size() ? static_cast<std::uint32_t>(i + 2) : kFree, kFree,
            first[i], streams[i].data.size());
    }
    sector(d);
  }
  if (mini_fat) {
    std::string t;
    for (auto v : mini_chain) put32(t, v);
    t.resize(mini_fat * 512, '\xFF');
    out += t;
  }
  if (mini_big) sector(mini_data);
  for (const auto& s : streams) {
    if (s.data.size() >= 4096) sector(s.data);
  }
  if (layout) {
    layout->fat_sectors = static_cast<std::uint32_t>(fat);
    layout->dir_sector = dir_first;
    layout->mini_fat_sector = mini_fat_first;
    layout->first = first;
    layout->mini.clear();
    for (const auto& s : streams) layout->mini.push_back(s.data.size() < 4096);
  }
  return out;
}

// ---- BIFF8 (legacy xls) ----

inline std::string biff(std::uint16_t type, std::string_view payload) {
  std::string r;
  put16(r, type), put16(r, static_cast<std::uint16_t>(payload.size()));
  r += payload;
  return r;
}

// An XLUnicodeString: 16-bit count (8-bit with `short_count`), a flags byte,
// then one byte per character when every unit fits, else two.
inline std::string xl_string(std::string_view utf8, bool short_count = false) {
  const auto units = utf16(utf8);
  bool wide = false;
  for (auto u : units) wide = wide || u > 0xFF;
  std::string s;
  if (short_count) put8(s, static_cast<std::uint8_t>(units.size()));
  else put16(s, static_cast<std::uint16_t>(units.size()));
  put8(s, wide ? 1 : 0);
  for (auto u : units) {
    if (wide) put16(s, u);
    else put8(s, static_cast<std::uint8_t>(u));
  }
  return s;
}

inline std::string cell_head(std::uint16_t row, std::uint16_t col, std::uint16_t xf) {
  std::string s;
  put16(s, row), put16(s, col), put16(s, xf);
  return s;
}
inline std::string number(std::uint16_t row, std::uint16_t col, std::uint16_t xf, double v) {
  std::string s = cell_head(row, col, xf);
  putf64(s, v);
  return biff(0x0203, s);
}
inline std::string rk_int(std::uint16_t row, std::uint16_t col, std::uint16_t xf, std::int32_t v) {
  std::string s = cell_head(row, col, xf);
  put32(s, static_cast<std::uint32_t>(v << 2) | 2);
  return biff(0x027E, s);
}
// MULRK of integers (×100 flag set, so 314 is 3.14).
inline std::string mulrk_x100(std::uint16_t row, std::uint16_t col, const std::vector<std::int32_t>& vs) {
  std::string s;
  put16(s, row), put16(s, col);
  for (auto v : vs) put16(s, 0), put32(s, static_cast<std::uint32_t>(v << 2) | 3);
  put16(s, static_cast<std::uint16_t>(col + vs.size() - 1));
  return biff(0x00BD, s);
}
inline std::string label_sst(std::uint16_t row, std::uint16_t col, std::uint32_t index) {
  std::string s = cell_head(row, col, 0);
  put32(s, index);
  return biff(0x00FD, s);
}
inline std::string label(std::uint16_t row, std::uint16_t col, std::string_view utf8) {
  return biff(0x0204, cell_head(row, col, 0) + xl_string(utf8));
}
inline std::string bool_err(std::uint16_t row, std::uint16_t col, std::uint8_t v, bool error) {
  std::string s = cell_head(row, col, 0);
  put8(s, v), put8(s, error ? 1 : 0);
  return biff(0x0205, s);
}
// A FORMULA record with a cached number, or with a special result: kind 0
// text (a STRING record follows), 1 boolean, 2 error, 3 empty text.
inline std::string formula_number(std::uint16_t row, std::uint16_t col, std::uint16_t xf, double v) {
  std::string s = cell_head(row, col, xf);
  putf64(s, v);
  put16(s, 0), put32(s, 0), put16(s, 0);
  return biff(0x0006, s);
}
inline std::string formula_special(std::uint16_t row, std::uint16_t col, std::uint8_t kind, std::uint8_t value) {
  std::string s = cell_head(row, col, 0);
  put8(s, kind), put8(s, 0), put8(s, value), put8(s, 0), put16(s, 0), put16(s, 0xFFFF);
  put16(s, 0), put32(s, 0), put16(s, 0);
  return biff(0x0006, s);
}
inline std::string string_result(std::string_view utf8) { return biff(0x0207, xl_string(utf8)); }
inline std::string merged(const std::vector<std::array<std::uint16_t, 4>>& ranges, int declared = -1) {
  std::string s;
  put16(s, static_cast<std::uint16_t>(declared < 0 ? ranges.size() : declared));
  for (const auto& r : ranges) put16(s, r[0]), put16(s, r[1]), put16(s, r[2]), put16(s, r[3]);
  return biff(0x00E5, s);
}
inline std::string xf(std::uint16_t ifmt) {
  std::string s;
  put16(s, 0), put16(s, ifmt);
  s.resize(20, '\0');
  return biff(0x00E0, s);
}
inline std::string format(std::uint16_t ifmt, std::string_view code) {
  std::string s;
  put16(s, ifmt);
  return biff(0x041E, s + xl_string(code));
}
inline std::string date_mode(bool date1904) {
  std::string s;
  put16(s, date1904 ? 1 : 0);
  return biff(0x0022, s);
}
// An SST record holding `strings`, with the declared counts given.
inline std::string sst(const std::vector<std::string>& strings, std::uint32_t declared_unique = 0) {
  std::string s;
  put32(s, static_cast<std::uint32_t>(strings.size()));
  put32(s, declared_unique ? declared_unique : static_cast<std::uint32_t>(strings.size()));
  for (const auto& t : strings) s += xl_string(t);
  return biff(0x00FC, s);
}
inline std::string bof(std::uint16_t dt, std::uint16_t version = 0x0600) {
  std::string s;
  put16(s, version), put16(s, dt), put16(s, 0x0DBB), put16(s, 0x07CC), put32(s, 0), put32(s, 0x06);
  return biff(0x0809, s);
}
inline std::string eof() { return biff(0x000A, {}); }

struct XlsSheet {
  std::string name;
  std::string records;        // between the sheet's BOF and EOF
  std::uint8_t hidden = 0;    // 0 visible, 1 hidden, 2 very hidden
  std::uint8_t type = 0;      // 0 worksheet, 2 chart
};

// A whole Workbook stream: the globals (`globals` between BOF and the sheet
// list), then each sheet's substream, the sheet list pointing at them.
inline std::string biff8_workbook(const std::string& globals, const std::vector<XlsSheet>& sheets) {
  std::vector<std::string> bound;
  std::size_t size = bof(0x0005).size() + globals.size() + eof().size();
  for (const auto& s : sheets) size += biff(0x0085, std::string(6, '\0') + xl_string(s.name, true)).size();
  std::string subs;
  for (const auto& s : sheets) {
    std::string b;
    put32(b, static_cast<std::uint32_t>(size + subs.size()));
    put8(b, s.hidden), put8(b, s.type);
    bound.push_back(biff(0x0085, b + xl_string(s.name, true)));
    subs += bof(s.type == 2 ? 0x0020 : 0x0010) + s.records + eof();
  }
  std::string out = bof(0x0005) + globals;
  for (const auto& b : bound) out += b;
  return out + eof() + subs;
}

// ---- BIFF12 (xlsb) ----

inline std::string brt(std::uint32_t type, std::string_view payload) {
  std::string r;
  if (type < 0x80) {
    put8(r, static_cast<std::uint8_t>(type));
  } else {
    put8(r, static_cast<std::uint8_t>(0x80 | (type & 0x7F)));
    put8(r, static_cast<std::uint8_t>(type >> 7));
  }
  std::uint32_t size = static_cast<std::uint32_t>(payload.size());
  do {
    std::uint8_t b = size & 0x7F;
    size >>= 7;
    if (size) b |= 0x80;
    put8(r, b);
  } while (size);
  r += payload;
  return r;
}
// An XLWideString: 32-bit count of UTF-16 units, then the units.
inline std::string wide(std::string_view utf8) {
  const auto units = utf16(utf8);
  std::string s;
  put32(s, static_cast<std::uint32_t>(units.size()));
  for (auto u : units) put16(s, u);
  return s;
}
inline std::string brt_cell(std::uint32_t type, std::uint32_t col, std::uint32_t style, std::string_view value) {
  std::string s;
  put32(s, col), put32(s, style);
  return brt(type, s + std::string(value));
}
inline std::string brt_row(std::uint32_t row) {
  std::string s;
  put32(s, row);
  s.resize(17, '\0');
  return brt(0, s);
}

// ---- ZIP packages ----

// Writes a ZIP file of (name, bytes) parts, deflated.
inline void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& parts) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("zip open");
  for (const auto& [name, data] : parts) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace km::test::wb
