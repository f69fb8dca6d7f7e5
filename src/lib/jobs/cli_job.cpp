// Helpers shared by the job builders of the request records.
#include "lib/jobs/cli_job.h"

#include "state/compute_routing.h"
#include "util/text.h"

namespace km::lib {

// Small conversions the job builders have in common: a compute route becomes a model endpoint, the
// endpoint becomes the `vlm` JSON section, and option lists are filled from request values. The
// section leaves out `mode`, so setting it on a RoutedModel has no effect there.
RoutedModel routed_model(const state::ComputeRoute& route) {
  return {.provider = route.provider, .mode = "", .model = route.model, .base_url = route.base_url,
          .api_key = route.api_key};
}

}  // namespace km::lib

namespace km::lib::requests_internal {

OrderedJson vlm_section(const RoutedModel& route) {
  OrderedJson vlm = OrderedJson::object();
  vlm["provider"] = route.provider;
  vlm["model"] = route.model;
  vlm["base_url"] = route.base_url;
  vlm["api_key"] = route.api_key;
  return vlm;
}

// Blank and absent give the same result: " a " yields "a", while "   " and no value both yield
// none.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t = km::text::trim_copy(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

// Option and value become two separate list entries, so a value containing spaces remains one
// argument.
void add(std::vector<std::string>& options, std::string_view option, std::string_view value) {
  options.emplace_back(option);
  options.emplace_back(value);
}

}  // namespace km::lib::requests_internal
