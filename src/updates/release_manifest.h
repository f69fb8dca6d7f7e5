// The signed release manifest: the envelope the maker's service sends, the
// release description it signs, and the one check that decides whether a
// release may be believed. Nothing about a release is trusted unless it came
// out of `verify_release_manifest`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/record/args.h"

namespace km::updates {

// The release description: the signed bytes of `payload_b64`, and the
// readable copy in `payload`.
struct ReleaseManifestPayload {
  std::uint32_t v = 0;  // carried, not checked
  std::string platform;
  std::string version;
  std::string min_supported_version = "0.1.0";
  std::string release_notes;
  std::vector<std::string> download_urls;
  std::uint64_t dmg_size_bytes = 0;
  std::string dmg_sha256;
  std::int64_t published_at = 0;  // Unix seconds; 0 unknown
  bool operator==(const ReleaseManifestPayload&) const = default;
};

// The signed envelope of a release.
struct SignedReleaseManifest {
  std::string payload_b64;
  std::string signature_b64;
  std::string alg;
  std::string key_id;
  std::optional<ReleaseManifestPayload> payload;  // never trusted; may be left off
};

// Returns the verified release description of `manifest` under the build's
// verifying key (`km::build::kUpdateManifestPublicKey`): only the https
// addresses, trimmed, and the digest trimmed and in lower case. Fails with
// the text of the first check that does not hold. Pure: any thread.
[[nodiscard]] Result<ReleaseManifestPayload> verify_release_manifest(const SignedReleaseManifest& manifest);

// The same against `public_key`, the 32 raw bytes of an Ed25519 point
// (tests sign with a key of their own).
[[nodiscard]] Result<ReleaseManifestPayload> verify_release_manifest(const SignedReleaseManifest& manifest,
                                                                     std::string_view public_key);

// Returns the 32 bytes of the build's verifying key, or why they are no
// Ed25519 point (an empty or malformed build setting included).
[[nodiscard]] Result<std::string> built_in_public_key();

// Returns why `key` is not a valid compressed Edwards point on the Ed25519
// curve, or nothing when it is one. OpenSSL takes any 32 bytes as a public
// key, so this is checked here.
[[nodiscard]] std::optional<std::string> ed25519_point_problem(std::string_view key);

// Whether `text` is exactly 64 hexadecimal digits (either case).
[[nodiscard]] bool is_sha256_hex(std::string_view text);

// The entries of `urls` that, trimmed, begin with "https://" (in these
// lower-case letters), trimmed, in their order.
[[nodiscard]] std::vector<std::string> collect_https_urls(const std::vector<std::string>& urls);

}  // namespace km::updates

template <>
struct km::args::RecordTraits<km::updates::ReleaseManifestPayload> {
  static const RecordSpec<km::updates::ReleaseManifestPayload>& spec();
};
template <>
struct km::args::RecordTraits<km::updates::SignedReleaseManifest> {
  static const RecordSpec<km::updates::SignedReleaseManifest>& spec();
};
