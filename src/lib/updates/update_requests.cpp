// The two readers of the manifest from the update service's answer and from
// the signed bytes.
#include "lib/updates/update_requests.h"

#include "util/record/args_extra.h"

namespace km::lib {

Result<SignedReleaseManifest> manifest_from_update_answer(const Json& answer) {
  const Json* manifest = member(answer, "manifest");
  if (manifest == nullptr) return fail("更新响应缺少签名清单 (manifest)");
  auto m = args::read_record<SignedReleaseManifest>(*manifest);
  if (!m) return failf("解析签名清单失败: {}", m.error().text);
  return m;
}

Result<ReleaseManifestPayload> payload_from_signed_bytes(std::string_view bytes) {
  return args::read_text<ReleaseManifestPayload>(bytes);
}

}  // namespace km::lib
