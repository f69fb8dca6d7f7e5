// SHA-256, the system random source (through OpenSSL) and the one Base64
// encoder and decoder. Kept apart so every hash, id, token and encoding in the back end
// comes from one place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace km::crypto {

// Incremental SHA-256 over byte chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Returns the digest as 64 lower-case hexadecimal digits; the object is spent.
  std::string hex_digest();

 private:
  void* ctx_;
};

// Returns the lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Returns lower-case hex of `size` bytes at `data`.
std::string to_hex(const unsigned char* data, std::size_t size);

// Returns `bytes` in standard Base64 (RFC 4648 section 4: "+" and "/",
// padded with "=" to a multiple of four, no line breaks).
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const unsigned char* data, std::size_t size);
// Appends the encoding of `bytes` to `out`, for a text that begins with a
// prefix of its own (a data URL), without encoding into a copy first.
void base64_append(std::string& out, std::string_view bytes);

// The two Base64 alphabets: standard ("+" and "/") and URL-safe ("-" and "_").
enum class Base64Alphabet { standard, url_safe };
// Whether a decoder wants the canonical "=" padding (the length a multiple
// of four) or refuses any "=".
enum class Base64Padding { required, forbidden };

// Returns the bytes `text` encodes, or none when it is no strict encoding in
// that alphabet and padding: another character (white space too), a length
// no encoding has, padding where it does not belong, or unused low bits of
// the last character that are not zero.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding);

// Fills `out` from the system random source (aborts only if it is broken).
void random_bytes(unsigned char* out, std::size_t size);

// Returns 16 bytes of a random (version 4, variant 1) UUID.
std::array<unsigned char, 16> random_uuid_bytes();

// Returns a new random version-4 UUID in its 36-character hyphenated
// lower-case form ("3f2a…-…").
std::string random_uuid_text();

// Returns the 32 hex digits of a new random UUID, without dashes.
std::string random_uuid_hex();

// Returns `prefix` followed by the first 12 hex digits of a random UUID
// ("case_3f2a…"), the form of every row id.
std::string new_row_id(std::string_view prefix);

}  // namespace km::crypto
