// The update check over its own short-lived client: candidates in order,
// one request each, and the answer built from the verified manifest only.
#include "updates/update_check.h"

#include <fmt/format.h>

#include "km_version.h"
#include "platform/http_client.h"
#include "updates/app_version.h"
#include "util/platform_texts.h"

namespace km::updates {

namespace {

// Also the starting point for an answer with a release: check_for_update fills the remaining
// fields over it.
UpdateInfo no_release(const std::string& version, const std::string& gateway, bool prefer_mainland,
                      std::int64_t now) {
  UpdateInfo info;
  info.current_version = version;
  info.gateway_used = gateway;
  info.prefer_cn_mirrors = prefer_mainland;
  info.checked_at = now;
  return info;
}

Result<platform::HttpClient> check_client(const UpdateCheckOptions& o) {
  auto client = platform::make_http_client({
      .connect_timeout = o.connect_timeout,
      .total_timeout = o.request_timeout,
      .proxy = platform::ProxyMode::environment,
      .environment = o.network.proxy_environment,
      .user_agent = platform::desktop_user_agent(),
      .ca_file = o.network.ca_file,
      .resolve = o.network.resolve,
  });
  if (!client) return failf("初始化更新检查网络客户端失败: {}", client.error().text);
  return client;
}

}  // namespace

// A system clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

Result<SignedReleaseManifest> manifest_from_update_answer(const Json& answer) {
  const Json* manifest = member(answer, "manifest");
  if (manifest == nullptr) return fail("更新响应缺少签名清单 (manifest)");
  auto m = args::read_record<SignedReleaseManifest>(*manifest);
  if (!m) return failf("解析签名清单失败: {}", m.error().text);
  return m;
}

Result<UpdateInfo> check_for_update(const account::GatewayCandidates& candidates, const UpdateCheckOptions& options) {
  // An empty current_version means the program's own. The chosen value is both sent to the gateway
  // and used in the comparisons below, so the two cannot differ.
  const std::string version = options.current_version.empty() ? std::string(kVersion) : options.current_version;
  const auto now = [&] { return options.now ? options.now() : now_unix_seconds(); };
  // Must come before the loop: with no candidates last_failure would stay empty and the final
  // failure would have no text.
  if (candidates.gateways.empty()) return fail("当前无法连接官方更新网关，请检查网络后重试");
  auto client = check_client(options);
  if (!client) return std::unexpected(client.error());

  std::string last_failure;
  // A failed connection, an odd status or unreadable JSON moves on to the next candidate; any
  // other outcome ends the check. If the first times out, the second answers 503 and the third
  // 404, the result is "no release" with the third as gateway_used.
  for (const std::string& candidate : candidates.gateways) {
    // No escaping: the platform tag and the version are plain ASCII of ours.
    const std::string url = account::service_url(
        candidate, fmt::format("/v1/releases/latest?platform={}&current_version={}", kPlatformTarget, version));
    auto reply = client->send({.method = "GET", .url = url});
    if (!reply) {
      last_failure = fmt::format("连接更新网关失败 ({}): {}", candidate, account::error_chain_text(reply.error()));
      continue;
    }
    // Tested before the general status check, which would otherwise take this valid "nothing
    // published" answer for a gateway failure.
    if (reply->status == 404) return no_release(version, candidate, candidates.prefer_mainland, now());
    if (reply->status < 200 || reply->status > 299) {
      last_failure = fmt::format("更新网关响应异常 ({}): HTTP {}", candidate, platform::status_text(reply->status));
      continue;
    }
    auto body = parse_json(reply->body);
    if (!body) {
      last_failure = fmt::format("解析更新网关响应失败 ({}): {}", candidate, body.error().text);
      continue;
    }
    const Json* has_release = member(*body, "has_release");
    // Only a JSON true counts: a missing member, false or the string "true" all mean no release.
    // The type is tested before the value is read.
    if (has_release == nullptr || !has_release->is_boolean() || !has_release->get<bool>()) {
      return no_release(version, candidate, candidates.prefer_mainland, now());
    }
    auto manifest = manifest_from_update_answer(*body);
    // A missing, malformed or unverifiable manifest ends the check at once; later gateways are not
    // asked.
    if (!manifest) return std::unexpected(manifest.error());
    auto verified = options.public_key ? verify_release_manifest(*manifest, *options.public_key)
                                       : verify_release_manifest(*manifest);
    if (!verified) return std::unexpected(verified.error());

    // The 0 is a placeholder; checked_at is set at the end, after verification.
    UpdateInfo info = no_release(version, candidate, candidates.prefer_mainland, 0);
    info.latest_version = verified->version;
    info.update_available = compare_app_versions(verified->version, version) > 0;
    // An update is forced only if there is one to install. Running 1.2.0 with 1.3.0 on offer and a
    // minimum of 1.2.5 forces it; a minimum of 1.1.0 merely offers it. If the release is 1.2.0
    // itself, nothing is forced whatever the minimum.
    info.force_update = info.update_available && compare_app_versions(version, verified->min_supported_version) < 0;
    info.release_notes = verified->release_notes;
    info.dmg_size_bytes = verified->dmg_size_bytes;
    // 0 stands for an unknown date, so the field then keeps its initial value.
    if (verified->published_at > 0) info.published_at = verified->published_at;
    // The manifest is handed on only when there is something to install. Its readable copy is
    // replaced by the verified description, so callers never see the one the gateway sent. This
    // comes last because the move empties verified, which the lines above still read.
    if (info.update_available) {
      manifest->payload = std::move(*verified);
      info.manifest = std::move(*manifest);
    }
    info.checked_at = now();
    return info;
  }
  // Reached only when every candidate failed, so the text is that of the last one tried; earlier
  // failures are overwritten.
  return fail(last_failure);
}

}  // namespace km::updates

namespace km::args {

const RecordSpec<updates::UpdateInfo>& RecordTraits<updates::UpdateInfo>::spec() {
  using R = updates::UpdateInfo;
  // Built on the first call and shared from then on, so the returned reference stays valid while
  // the program runs.
  static const RecordSpec<R> s("UpdateInfo", {
      field("current_version", &R::current_version),
      field("latest_version", &R::latest_version),
      field("update_available", &R::update_available),
      field("force_update", &R::force_update),
      field("release_notes", &R::release_notes),
      field("dmg_size_bytes", &R::dmg_size_bytes),
      field("published_at", &R::published_at),
      field("gateway_used", &R::gateway_used),
      field("prefer_cn_mirrors", &R::prefer_cn_mirrors),
      field("manifest", &R::manifest),
      field("checked_at", &R::checked_at),
  });
  return s;
}

}  // namespace km::args
