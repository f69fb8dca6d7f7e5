// The texts that name this build's platform to the maker's service: the
// sign-in and sync bodies, the account status, the release query and the
// manifest check, the telemetry batch and the court engine status all send
// or compare these, so they are written once here.
#pragma once

#include <string_view>

namespace km {

// The operating system, as the service's `platform` and `os_version` fields
// carry it.
inline constexpr std::string_view kPlatformName = "linux";
// The operating system and processor, as release manifests, the release
// query and the telemetry's `os_platform` carry it.
inline constexpr std::string_view kPlatformTarget = "linux-x86_64";

}  // namespace km
