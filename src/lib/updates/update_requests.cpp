// The field tables of the update manifest records, and the two readers of
// the manifest from the update service's answer and from the signed bytes.
#include "lib/updates/update_requests.h"

#include "util/record/args_extra.h"

namespace km::args {

using namespace km::lib;

const RecordSpec<ReleaseManifestPayload>& RecordTraits<ReleaseManifestPayload>::spec() {
  using R = ReleaseManifestPayload;
  static const RecordSpec<R> s("ReleaseManifestPayload", {
      field("v", &R::v),
      field("platform", &R::platform),
      field("version", &R::version),
      field("min_supported_version", &R::min_supported_version, std::string("0.1.0")),
      field("release_notes", &R::release_notes, std::string()),
      field("download_urls", &R::download_urls, std::vector<std::string>{}),
      field("dmg_size_bytes", &R::dmg_size_bytes, std::uint64_t{0}),
      field("dmg_sha256", &R::dmg_sha256),
      field("published_at", &R::published_at, std::int64_t{0}),
  });
  return s;
}

const RecordSpec<SignedReleaseManifest>& RecordTraits<SignedReleaseManifest>::spec() {
  using R = SignedReleaseManifest;
  static const RecordSpec<R> s("SignedReleaseManifest", {
      field("payload_b64", &R::payload_b64),
      field("signature_b64", &R::signature_b64),
      field("alg", &R::alg),
      field("key_id", &R::key_id),
      field("payload", &R::payload, std::nullopt),
  });
  return s;
}

}  // namespace km::args

namespace km::lib {

Result<SignedReleaseManifest> manifest_from_update_answer(const Json& answer) {
  const Json* manifest = member(answer, "manifest");
  if (manifest == nullptr || manifest->is_null()) return fail("更新响应缺少签名清单 (manifest)");
  auto m = args::read_record<SignedReleaseManifest>(*manifest);
  if (!m) return failf("解析签名清单失败: {}", m.error().text);
  return m;
}

Result<ReleaseManifestPayload> payload_from_signed_bytes(std::string_view bytes) {
  return args::read_text<ReleaseManifestPayload>(bytes);
}

}  // namespace km::lib
