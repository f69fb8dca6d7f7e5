// Hashes and text helpers the store, the import code and the folder scans
// share: file and text SHA-256, the quick file fingerprint, LIKE escaping and
// the code letters of redaction tokens.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace km::db {

// Returns the lower-case hex SHA-256 of the file's content, read in 64 KiB
// blocks up to the size the file reported when opened (a file saying 0 hashes
// as empty), or nullopt when it cannot be opened or read or is not a regular
// file (a folder, pipe or device).
std::optional<std::string> file_sha256(const std::filesystem::path& path);

// Returns the lower-case hex SHA-256 of the text's UTF-8 bytes.
std::string sha256_hex(std::string_view text);

// Returns "meta_" and 59 hex digits identifying the path, size and
// modification time (nanoseconds), for files that cannot or need not be read.
// Never fails.
std::string file_fingerprint(const std::filesystem::path& path);

// Returns `text` escaped for a LIKE pattern with ESCAPE '\'.
std::string escape_like(std::string_view text);

// The 32 letters of redaction codes; stored tokens depend on this order.
inline constexpr std::string_view kTokenAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// Returns one code letter per position in [first, last) of `bytes`.
std::string token_code_from_bytes(const std::array<unsigned char, 16>& bytes, std::size_t first,
                                  std::size_t last);

}  // namespace km::db
