// Masking of what telemetry carries off the machine: credentials, document
// titles and local paths in free text, secret members in detail JSON, with
// length limits. Pure functions kept apart from the spool, so each rule is
// tested on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.h"

namespace km::telemetry {

// Limits in characters (Unicode scalars): an event message, a crash
// location, a string inside detail JSON; arrays and objects in detail JSON
// keep at most this many elements / members.
inline constexpr std::size_t kMessageLimit = 1000;
inline constexpr std::size_t kLocationLimit = 240;
inline constexpr std::size_t kDetailStringLimit = 1200;
inline constexpr std::size_t kDetailArrayLimit = 25;
inline constexpr std::size_t kDetailObjectLimit = 30;

// Returns `text` with bearer tokens, API keys, admin keys and refresh
// tokens masked, 《titles》 replaced by 《<DOC>》, user and drive paths
// replaced by <LOCAL_PATH.ext>, then cut to `limit` characters plus "…".
// A blank text gives "". Never fails.
std::string redact_telemetry_text(std::string_view text, std::size_t limit);

// Returns `value` with every string redacted (limit 1200), arrays cut to 25
// elements, objects to their first 30 keys, and the members whose lower-cased
// key holds "api_key", "secret", "password" or "token" (not "tokens")
// replaced by "[REDACTED]"; an array or object nested below kMaxJsonDepth
// levels becomes null. Never fails.
Json redact_telemetry_json(const Json& value);

// Returns `s` lower-cased as far as it can turn into ASCII: ASCII letters,
// and the two non-ASCII letters whose lower case holds ASCII (U+212A KELVIN
// SIGN, U+0130). Enough for every match against ASCII words here.
std::string lower_for_match(std::string_view s);

}  // namespace km::telemetry
