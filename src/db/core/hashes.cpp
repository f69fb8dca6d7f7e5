// Hash and escape helpers.
#include "db/core/hashes.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/crypto.h"
#include "util/text.h"

namespace km::db {

std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; a
  // regular file reads the same either way.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;  // a folder, pipe or device
  }
  // The size reported at opening bounds the read: a kernel file that says 0
  // and never ends, or a file still growing, is hashed over that size.
  auto left = static_cast<std::uint64_t>(st.st_size);
  crypto::Sha256 h;
  static constexpr std::size_t kBlock = 65536;
  std::string buf(kBlock, '\0');
  while (left > 0) {
    const std::size_t want = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;  // shrank meanwhile: what is there
    h.update(buf.data(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return h.hex_digest();
}

std::string sha256_hex(std::string_view text) { return crypto::sha256_hex(text); }

namespace {

std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

}  // namespace

std::string file_fingerprint(const std::filesystem::path& path) {
  std::uint64_t size = 0;
  unsigned __int128 nanos = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
      nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
              static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    }
  }
  const std::string shown = text::to_valid_utf8(path.string());
  const std::string joined = shown + "|" + std::to_string(size) + "|" + u128_decimal(nanos);
  return "meta_" + sha256_hex(joined).substr(0, 59);
}

std::string escape_like(std::string_view s) {
  std::string out = text::replace_all(s, "\\", "\\\\");
  out = text::replace_all(out, "%", "\\%");
  return text::replace_all(out, "_", "\\_");
}

std::string token_code_from_bytes(const std::array<unsigned char, 16>& bytes, std::size_t first,
                                  std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last && i < bytes.size(); ++i) {
    out.push_back(kTokenAlphabet[bytes[i] & 31]);
  }
  return out;
}

}  // namespace km::db
