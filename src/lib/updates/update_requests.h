// Readers of the signed release manifest from the update service's answer
// and from the signed bytes. The records and their check live in the
// updater (updates/release_manifest.h); the command frame sees them here.
#pragma once

#include <string_view>

#include "lib/jobs/cli_job.h"
#include "updates/release_manifest.h"
#include "updates/update_check.h"

namespace km::lib {

using updates::ReleaseManifestPayload;
using updates::SignedReleaseManifest;

using updates::UpdateInfo;
// The manifest of the update service's answer (updates/update_check.h).
using updates::manifest_from_update_answer;

// Returns the release description decoded from the signed bytes (JSON text,
// read by the stored-text rules), or the bare decoding detail; the updater
// puts its own prefix before it.
[[nodiscard]] Result<ReleaseManifestPayload> payload_from_signed_bytes(std::string_view bytes);

}  // namespace km::lib
