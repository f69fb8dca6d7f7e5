// Compute routing: which compute profile, endpoint, key and model one model
// job of a case may use, given the case's security level, the purpose of the
// call and the compute settings (active profile, split mode, automatic
// routing by security level, the China data-compliance lock). Every job that
// calls a model asks here; a refusal is the text the job reports.
//
//   auto route = km::state::route_compute_profile(state, case_level, km::state::kPurposeVlm);
//   if (!route) return km::fail(route.error().text);
//   vlm["base_url"] = route->base_url;
#pragma once

#include <string>
#include <string_view>

#include "state/settings.h"
#include "util/error.h"

namespace km::state {

class AppState;

// Purposes of a model call: page images (vision) or text reasoning.
inline constexpr std::string_view kPurposeVlm = "vlm";
inline constexpr std::string_view kPurposeLlm = "llm";

// Case security levels, as the case record stores them.
inline constexpr std::string_view kLevelSaas = "saas";
inline constexpr std::string_view kLevelByok = "byok";
inline constexpr std::string_view kLevelLocalOnly = "local_only";
inline constexpr std::string_view kLevelOnPremise = "on_premise";

// The endpoint one job uses, with the profile it came from.
struct ComputeRoute {
  std::string profile_id;
  std::string profile_name;
  std::string provider;
  // The profile's base URL; for a hosted profile the session's gateway URL.
  std::string base_url;
  // The profile's key as stored; for a hosted profile the access token.
  std::string api_key;
  // The model chosen for the purpose, trimmed.
  std::string model;
  // The profile was substituted here (security fallback, or the hosted
  // profile picked for a "saas" case).
  bool auto_routed = false;
};

// Returns whether `profile` is served by the hosted gateway (mode or
// provider "saas").
bool is_hosted_profile(const ModelProfile& profile);

// Returns the route `settings` give a case at `security_level` for
// `purpose`, or the refusal text. Asks hosted_gateway_token for a hosted
// profile; otherwise pure. Changes nothing.
[[nodiscard]] Result<ComputeRoute> route_compute_profile_in(const AppSettings& settings,
                                                            std::string_view security_level,
                                                            std::string_view purpose);

// Returns the route from one snapshot of the state's settings (the settings
// lock is held only while copying), or the refusal text.
[[nodiscard]] Result<ComputeRoute> route_compute_profile(const AppState& state, std::string_view security_level,
                                                         std::string_view purpose);

}  // namespace km::state
