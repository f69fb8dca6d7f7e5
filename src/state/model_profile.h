// Compute profiles: the record, the built-in list, the mirror of the active
// profile into the legacy endpoint fields, masked keys and the view the front
// end is shown (never the key itself).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "state/endpoints.h"
#include "util/error.h"
#include "util/json.h"
#include "util/record/args.h"

namespace km::state {

struct AppSettings;

// One way to reach a language model. Declared order is the JSON key order.
struct ModelProfile {
  std::string id;
  std::string name;
  std::string mode;
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string vlm_model;
  std::string llm_model;
  bool requires_api_key = true;
  bool operator==(const ModelProfile&) const = default;
};

// What the front end sees of a profile.
struct ModelProfileView {
  std::string id;
  std::string name;
  std::string mode;
  std::string provider;
  std::string base_url;
  bool has_api_key = false;
  std::string api_key_masked;
  std::string vlm_model;
  std::string llm_model;
  bool requires_api_key = true;
  std::string network_scope;
};

// Built-in ids; stored settings files and the front end depend on them.
inline constexpr const char* kPrimaryProfileId = "prof_primary";
inline constexpr const char* kDashScopeProfileId = "prof_dashscope_qwen3vl";
inline constexpr const char* kDeepSeekProfileId = "prof_deepseek_byok";
inline constexpr const char* kOllamaProfileId = "prof_ollama";
inline constexpr const char* kLmStudioProfileId = "prof_lmstudio";
inline constexpr const char* kHostedProfileId = "prof_kestrelmound_saas";

struct BuiltinProfiles {
  std::string active_id;
  std::vector<ModelProfile> profiles;
};

// Returns "prof_primary" and the built-in list made from the five legacy
// endpoint values.
BuiltinProfiles builtin_model_profiles(std::string_view provider, std::string_view model,
                                       std::string_view llm_model, std::string_view base_url,
                                       std::string_view api_key);

// Returns the built-in DashScope and hosted profiles (the loader appends them
// to stored lists that lack them).
ModelProfile builtin_dashscope_profile();
ModelProfile builtin_hosted_profile();

// Makes the profile named by `active_profile_id` (else the first) active and
// copies it into the legacy fields; an empty list changes nothing.
void sync_active_profile(AppSettings& settings);

// Returns "" for a blank key, eight bullets for up to 8 characters, else the
// first 4 characters, "••••" and the last 4.
std::string mask_api_key(std::string_view key);

// Marker of a masked key: a patch value holding it keeps the stored key.
inline constexpr std::string_view kMaskMarker = "••••";

ModelProfileView model_profile_view(const ModelProfile& profile);
// Returns the view as a JSON object, keys in declared order.
OrderedJson serialize_model_profile_view(const ModelProfileView& view);

// Returns the profile read from a JSON object (the nine keys; id, name, mode,
// provider, base_url and vlm_model required). Fails with the reader's text.
[[nodiscard]] Result<ModelProfile> read_model_profile(const Json& value);

// Returns the profile as the settings file stores it: the nine keys, its key
// empty (keys live in the credential store).
Json model_profile_file_object(const ModelProfile& profile);

}  // namespace km::state

// The view's eleven keys in declared order; the settings view lists profiles by it.
template <>
struct km::args::RecordTraits<km::state::ModelProfileView> {
  static const RecordSpec<km::state::ModelProfileView>& spec();
};
