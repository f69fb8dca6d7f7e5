// Where a model endpoint lies: the host of a base URL, its network scope,
// whether a case's security level may use it, and whether it counts as inside
// mainland China. Pure functions: no state, no name lookups, no failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace km::state {

// Network scope values, as the profile views and the front end show them.
inline constexpr std::string_view kScopeInvalid = "invalid";
inline constexpr std::string_view kScopeLoopback = "loopback";
inline constexpr std::string_view kScopePrivate = "private";
inline constexpr std::string_view kScopePublic = "public";

// Returns the URL's host in lower case, possibly empty. The authority ends at
// the first "/", "?", "#" or "\", so a query or fragment can never pose as
// part of the host name.
std::string url_host(std::string_view url);

// Returns the URL's origin as "scheme://host:port": scheme and host in lower
// case, the port always written (80 for http, 443 for https when none is
// given), path, query and fragment dropped. Nullopt for anything else than
// an http or https URL with a host and a valid port, and for an authority
// holding a backslash or white space, which HTTP clients read differently.
std::optional<std::string> url_origin(std::string_view url);

// Returns "invalid", "loopback", "private" or "public".
std::string_view classify_network_scope(std::string_view url);

// Returns whether a case at `security_level` may use an endpoint at `base_url`.
bool profile_allowed_for_security_level(std::string_view base_url, std::string_view security_level);

// Returns whether the endpoint counts as inside mainland China.
bool is_mainland_endpoint(std::string_view url);

}  // namespace km::state
