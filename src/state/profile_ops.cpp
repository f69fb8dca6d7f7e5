// Adding, editing, selecting and deleting compute profiles.
#include "state/profile_ops.h"

#include <algorithm>

#include <fmt/format.h>

#include "state/app_state.h"
#include "state/endpoints.h"
#include "state/model_profile.h"
#include "state/network_scope.h"
#include "util/crypto.h"
#include "util/text.h"

namespace km::state {

namespace {

// The mode a base URL's scope implies when the form gives none of the four.
std::string mode_for_scope(std::string_view scope) {
  // An invalid scope would also end in "byok", but upsert_model_profile refuses such a URL before
  // it asks for a mode.
  if (scope == kScopePrivate) return "on_premise";
  if (scope == kScopeLoopback) return "local";
  return "byok";
}

// The comparison is exact, so "SaaS" is not recognised and the caller falls back to the mode
// implied by the scope.
bool is_profile_mode(std::string_view mode) {
  return mode == "byok" || mode == "saas" || mode == "on_premise" || mode == "local";
}

// A key worth storing: not blank and not the masked form shown to the page.
std::optional<std::string> usable_key(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  std::string k = text::trim_copy(*given);
  // A form sent back unedited carries the mask instead of the key; storing it would overwrite the
  // real key. Nullopt tells the caller that no new key was given.
  if (k.empty() || text::contains(k, kMaskMarker)) return std::nullopt;
  return k;
}

std::string not_found_text(std::string_view id) { return fmt::format("算力方案不存在: {}", id); }

Result<SettingsView> save_and_view(AppState& state, const Result<SettingsSnapshot>& saved) {
  // A failed change or save is passed on as the error; the view is read only after the change has
  // gone through.
  if (!saved) return std::unexpected(saved.error());
  return get_settings(state);
}

}  // namespace

std::string base_url_required_text() {
  return fmt::format("请填写有效的 Base URL（例如 {} 或 http://127.0.0.1:11434/v1）", kDeepSeekBaseUrl);
}

std::string new_profile_id() { return "prof_" + crypto::random_uuid_hex().substr(0, 8); }

// Everything is trimmed and validated before change_and_save_settings is called, so a refused form
// never reaches the settings. The callback then only looks up the id and stores the prepared
// fields.
Result<SettingsView> upsert_model_profile(AppState& state, const UpsertProfilePayload& in) {
  ModelProfile fields;
  fields.name = text::trim_copy(in.name);
  fields.base_url = text::trim_copy(in.base_url);
  fields.vlm_model = text::trim_copy(in.vlm_model);
  if (fields.name.empty()) return fail(kProfileNameRequiredText);
  const std::string_view scope = classify_network_scope(fields.base_url);
  if (fields.base_url.empty() || scope == kScopeInvalid) return fail(base_url_required_text());
  if (fields.vlm_model.empty()) return fail(kVlmModelRequiredText);
  fields.requires_api_key = in.requires_api_key.value_or(scope == kScopePublic);
  fields.llm_model = in.llm_model ? text::trim_copy(*in.llm_model) : std::string();
  const std::string mode = text::trim_copy(in.mode);
  fields.mode = is_profile_mode(mode) ? mode : mode_for_scope(scope);
  fields.provider = text::trim_copy(in.provider);
  if (fields.provider.empty()) fields.provider = "custom";
  const std::optional<std::string> key = usable_key(in.api_key);
  const bool clear_key = in.clear_api_key.value_or(false);
  const bool activate = in.activate.value_or(true);

  auto saved = change_and_save_settings(state, [&](AppSettings& s) -> Result<void> {
    std::string id = in.id ? text::trim_copy(*in.id) : std::string();
    if (id.empty()) id = new_profile_id();
    auto existing = std::find_if(s.profiles.begin(), s.profiles.end(),
                                 [&](const ModelProfile& p) { return p.id == id; });
    if (existing != s.profiles.end()) {
      // Fields are copied one by one because `fields` carries neither id nor key; assigning it
      // whole would wipe both. With no usable key and no clear request, the stored key stays.
      ModelProfile& p = *existing;
      p.name = fields.name;
      p.mode = fields.mode;
      p.provider = fields.provider;
      p.base_url = fields.base_url;
      p.vlm_model = fields.vlm_model;
      p.llm_model = fields.llm_model;
      p.requires_api_key = fields.requires_api_key;
      if (clear_key) {
        p.api_key.clear();
      } else if (key) {
        p.api_key = *key;
      }
    } else {
      ModelProfile p = fields;
      p.id = id;
      // clear_key has no say here, since a new profile has no stored key: a usable key given along
      // with it is kept.
      p.api_key = key.value_or("");
      s.profiles.push_back(std::move(p));
    }
    if (activate) s.active_profile_id = id;
    // This runs last and even without activation, because the edited profile may already be the
    // active one and its mirrored values must follow the edit.
    sync_active_profile(s);
    return {};
  });
  return save_and_view(state, saved);
}

Result<SettingsView> select_model_profile(AppState& state, std::string_view profile_id) {
  auto saved = change_and_save_settings(state, [&](AppSettings& s) -> Result<void> {
    const bool found = std::any_of(s.profiles.begin(), s.profiles.end(),
                                   [&](const ModelProfile& p) { return p.id == profile_id; });
    // Failing before the assignment leaves the previous selection in place.
    if (!found) return fail(not_found_text(profile_id));
    s.active_profile_id = std::string(profile_id);
    sync_active_profile(s);
    return {};
  });
  return save_and_view(state, saved);
}

Result<SettingsView> delete_model_profile(AppState& state, std::string_view profile_id) {
  auto saved = change_and_save_settings(state, [&](AppSettings& s) -> Result<void> {
    // This test comes first, so with a single profile even an unknown id gets the keep-one text
    // rather than the not-found text.
    if (s.profiles.size() <= 1) return fail(kKeepOneProfileText);
    const auto matches = [&](const ModelProfile& p) { return p.id == profile_id; };
    const auto count = static_cast<std::size_t>(std::count_if(s.profiles.begin(), s.profiles.end(), matches));
    if (count == 0) return fail(not_found_text(profile_id));
    // Ids are unique, but a hand-edited file can repeat one: never let a
    // delete empty the list.
    if (count == s.profiles.size()) return fail(kKeepOneProfileText);
    std::erase_if(s.profiles, matches);
    if (s.llm_profile_id == profile_id) s.llm_profile_id.clear();
    // active_profile_id may still name the erased profile at this point; choosing the replacement
    // is left to this call, so it must follow the erase.
    sync_active_profile(s);
    return {};
  });
  return save_and_view(state, saved);
}

}  // namespace km::state
