// Built-in endpoint addresses: the model providers' public API hosts and the
// maker's service. Named once here because the built-in profiles, the
// settings loader's markers and the mainland-endpoint rule must agree.
#pragma once

#include "km_build_settings.h"

namespace km::state {

// DashScope's OpenAI-compatible interface; the host is also the marker the
// settings loader looks for in stored profiles.
inline constexpr const char* kDashScopeHost = "dashscope.aliyuncs.com";
inline constexpr const char* kDashScopeBaseUrl = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr const char* kDeepSeekHost = "api.deepseek.com";
inline constexpr const char* kDeepSeekBaseUrl = "https://api.deepseek.com";

// The maker's service: its domain (and every sub-domain), its server's fixed
// address, and the default API base, which is the build's global gateway
// (the account's gateway choice starts from the same value).
inline constexpr const char* kServiceDomain = "kestrelmound.com";
inline constexpr const char* kServiceIpAddress = "198.51.100.20";
inline constexpr const char* kDefaultServiceApiBase = build::kGlobalGatewayUrl.data();

// Returns the built-in base address of the maker's service API.
inline constexpr const char* default_service_api_base() { return kDefaultServiceApiBase; }

}  // namespace km::state
