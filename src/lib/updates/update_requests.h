// Records of the update commands: the signed release manifest with the
// release description inside it (read from the update service's answer and
// from `start_app_update`). The signature and content checks belong to the
// updater; this file fixes only how the records decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/jobs/cli_job.h"

namespace km::lib {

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

// Returns the manifest of the update service's answer (its `manifest` key),
// or "更新响应缺少签名清单 (manifest)" when the key is absent or null, or
// "解析签名清单失败: {detail}" when it does not decode.
[[nodiscard]] Result<SignedReleaseManifest> manifest_from_update_answer(const Json& answer);

// Returns the release description decoded from the signed bytes (JSON text,
// read by the stored-text rules), or the bare decoding detail; the updater
// puts its own prefix before it.
[[nodiscard]] Result<ReleaseManifestPayload> payload_from_signed_bytes(std::string_view bytes);

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::ReleaseManifestPayload> {
  static const RecordSpec<km::lib::ReleaseManifestPayload>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::SignedReleaseManifest> {
  static const RecordSpec<km::lib::SignedReleaseManifest>& spec();
};
