// OpenSSL-backed hashing and randomness; the Base64 encoder.
#include "util/crypto.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace km::crypto {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  return to_hex(digest, len);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

void random_bytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) std::abort();
}

std::array<unsigned char, 16> random_uuid_bytes() {
  std::array<unsigned char, 16> b{};
  random_bytes(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string random_uuid_hex() {
  auto b = random_uuid_bytes();
  return to_hex(b.data(), b.size());
}

std::string new_row_id(std::string_view prefix) {
  return std::string(prefix) + random_uuid_hex().substr(0, 12);
}

namespace {

// Encodes `size` bytes at `data` into `o`, which has room for
// (size + 2) / 3 * 4 characters.
void encode_base64_into(const unsigned char* data, std::size_t size, char* o) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | unsigned(data[i + 2]);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (const std::size_t rest = size - i; rest > 0) {
    const unsigned v = (unsigned(data[i]) << 16) | (rest == 2 ? unsigned(data[i + 1]) << 8 : 0u);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace

// The text is sized once and written in place, without zeroing it first:
// page images of several megabytes go through here. The operation returns
// the size it was asked for, not the size it is handed: GCC 12's library
// hands it the grown capacity when the text has to be reallocated.
std::string base64_encode(const unsigned char* data, std::size_t size) {
  std::string out;
  const std::size_t encoded = (size + 2) / 3 * 4;
  out.resize_and_overwrite(encoded, [&](char* p, std::size_t) {
    encode_base64_into(data, size, p);
    return encoded;
  });
  return out;
}

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  const std::size_t total = at + (bytes.size() + 2) / 3 * 4;
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    encode_base64_into(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), p + at);
    return total;
  });
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace km::crypto
