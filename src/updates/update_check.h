// The update check: one GET of the latest release per gateway candidate, the
// signed manifest of the answer verified, the release's version ranked
// against this program's, and the `UpdateInfo` the front end reads. It keeps
// nothing and writes nothing; the manifest it hands out is the one the
// install command later gets back.
//
//   auto candidates = account.update_gateway_candidates(cn_lock);
//   auto info = updates::check_for_update(candidates);
//   if (!info) return km::fail(info.error().text);
//   OrderedJson answer = args::write_record(*info);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/gateway.h"
#include "account/service_client.h"
#include "updates/release_manifest.h"
#include "util/error.h"
#include "util/json.h"
#include "util/record/args.h"

namespace km::updates {

// The answer of an update check, written in this order.
struct UpdateInfo {
  std::string current_version;
  std::optional<std::string> latest_version;  // none: no release
  bool update_available = false;
  bool force_update = false;
  std::string release_notes;
  std::uint64_t dmg_size_bytes = 0;
  std::optional<std::int64_t> published_at;  // only above 0
  std::string gateway_used;                  // as the candidate list holds it
  bool prefer_cn_mirrors = false;
  // Only with update_available: the manifest as received, its `payload`
  // replaced by the verified one.
  std::optional<SignedReleaseManifest> manifest;
  std::int64_t checked_at = 0;
};

// How the check reaches the service; the defaults are the program's.
struct UpdateCheckOptions {
  std::string current_version;  // empty: km::kVersion
  // Proxies, certificate authorities and host pins (tests).
  account::ServiceNetwork network;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(4)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(8)};
  // The key manifests must be signed with (32 raw bytes); none: the build's.
  std::optional<std::string> public_key;
  // Seconds since 1970 for `checked_at`; empty: now_unix_seconds.
  std::function<std::int64_t()> now;
};

// Whole seconds since 1970-01-01 UTC by the system clock; 0 before that.
[[nodiscard]] std::int64_t now_unix_seconds();

// Returns the manifest of the service's answer (its `manifest` key):
// "更新响应缺少签名清单 (manifest)" when the key is absent, "解析签名清单失败:
// {detail}" when it does not read (null included: a null manifest is an
// unreadable one, not a missing one).
[[nodiscard]] Result<SignedReleaseManifest> manifest_from_update_answer(const Json& answer);

// Asks each candidate in turn (trailing "/" cut) for
// "/v1/releases/latest?platform=linux-x86_64&current_version={version}".
// A 404 or an answer without `has_release` true is "no release"; a failed
// request, another status or a body that is not JSON moves on to the next
// candidate, and the last such text is the failure once all failed; a
// missing, unreadable or unverified manifest ends the check at once.
// Blocking; at most one request per candidate.
[[nodiscard]] Result<UpdateInfo> check_for_update(const account::GatewayCandidates& candidates,
                                                  const UpdateCheckOptions& options = {});

}  // namespace km::updates

template <>
struct km::args::RecordTraits<km::updates::UpdateInfo> {
  static const RecordSpec<km::updates::UpdateInfo>& spec();
};
