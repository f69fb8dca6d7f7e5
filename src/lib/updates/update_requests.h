// Readers of the signed release manifest from the update service's answer
// and from the signed bytes. The records and their check live in the
// updater (updates/release_manifest.h); the command frame sees them here.
#pragma once

#include <string_view>

#include "lib/jobs/cli_job.h"
#include "updates/release_manifest.h"

namespace km::lib {

using updates::ReleaseManifestPayload;
using updates::SignedReleaseManifest;

// Returns the manifest of the update service's answer (its `manifest` key),
// or "更新响应缺少签名清单 (manifest)" when the key is absent, or
// "解析签名清单失败: {detail}" when it does not decode (null included: a
// null manifest is an unreadable one, not a missing one).
[[nodiscard]] Result<SignedReleaseManifest> manifest_from_update_answer(const Json& answer);

// Returns the release description decoded from the signed bytes (JSON text,
// read by the stored-text rules), or the bare decoding detail; the updater
// puts its own prefix before it.
[[nodiscard]] Result<ReleaseManifestPayload> payload_from_signed_bytes(std::string_view bytes);

}  // namespace km::lib
