// What every request-record header shares: the description of one run of
// the case-processing tool that a record turns into (subcommand, options,
// standard-input document), and the model endpoint a routed job is handed.
// The records themselves live in requests_<area>.h, one header per area of
// commands, each a short table of fields read by lib/args.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/record/args.h"
#include "util/json.h"

namespace km::state {
struct ComputeRoute;
}

namespace km::lib {

// One run of the case-processing tool `core.cli`: its subcommand, the options
// after it in order, and the document written to its standard input (none:
// nothing is written). The runner adds the tool's own leading options
// (`--db`, `--vault-root`).
struct CliJob {
  std::string subcommand;
  std::vector<std::string> options;
  std::optional<OrderedJson> stdin_document;
  bool operator==(const CliJob&) const = default;
};

// The model endpoint a routed job receives: the values of the compute route
// chosen for the case (provider, profile mode, model, base URL, key or
// session token).
struct RoutedModel {
  std::string provider;
  std::string mode;
  std::string model;
  std::string base_url;
  std::string api_key;
};

// Returns the route's provider, model, base URL and key as a job's model
// endpoint (no profile mode: the jobs that need one set it themselves).
RoutedModel routed_model(const state::ComputeRoute& route);

// The thinking mode a model job gets when the request names none.
inline constexpr std::string_view kThinkingDisabled = "disabled";

// Option texts of `core.cli` that several jobs share; the tool parses them.
inline constexpr std::string_view kOptCaseId = "--case-id";
inline constexpr std::string_view kOptConfigStdin = "--config-stdin";
inline constexpr std::string_view kOptForce = "--force";

namespace requests_internal {

// Returns {provider, model, base_url, api_key} of the route, the `vlm`
// section of a routed job's standard input.
OrderedJson vlm_section(const RoutedModel& route);

// Returns `value` trimmed when that is not empty, else none.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& value);

// Appends `option` and `value`.
void add(std::vector<std::string>& options, std::string_view option, std::string_view value);

}  // namespace requests_internal

}  // namespace km::lib
