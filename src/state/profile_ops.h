// The bodies of the profile commands: add or edit a compute profile, make one
// active, delete one. Each changes the settings under the settings lock
// (re-mirroring the active profile), saves the snapshot and answers with the
// settings view. Kept apart from the settings patch because profiles are
// edited whole and validated, while the patch is lenient key by key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/settings_view.h"
#include "util/error.h"

namespace km::state {

class AppState;

// The editor's form for one profile. Declared order is the record's order.
struct UpsertProfilePayload {
  // The profile to edit; absent or blank makes a new profile with a fresh id,
  // a non-blank id no profile has makes a new profile with exactly that id.
  std::optional<std::string> id;
  std::string name;
  std::string mode;
  std::string provider;
  std::string base_url;
  // Blank, or holding the masked-key marker, keeps the stored key.
  std::optional<std::string> api_key;
  // True empties an existing profile's key (and wins over `api_key`).
  std::optional<bool> clear_api_key;
  std::string vlm_model;
  std::optional<std::string> llm_model;
  // Absent: true exactly when the base URL is public.
  std::optional<bool> requires_api_key;
  // Absent or true makes the profile active; only false leaves it.
  std::optional<bool> activate;
};

// Validation texts the settings page shows word for word.
inline constexpr const char* kProfileNameRequiredText = "算力方案名称不能为空";
inline constexpr const char* kVlmModelRequiredText = "视觉解析模型（VLM）名称不能为空";
inline constexpr const char* kKeepOneProfileText = "至少需要保留 1 个算力方案";
// Returns "请填写有效的 Base URL（例如 {DeepSeek's base} 或 http://127.0.0.1:11434/v1）".
std::string base_url_required_text();

// Returns a fresh profile id: "prof_" and the first 8 hex digits of a random UUID.
std::string new_profile_id();

// Adds or edits the profile described by `payload`. Fails with a validation
// text (nothing changed), or the save's text (the change stays in memory).
[[nodiscard]] Result<SettingsView> upsert_model_profile(AppState& state, const UpsertProfilePayload& payload);

// Makes the profile `profile_id` (compared byte for byte) active. Fails with
// "算力方案不存在: {id}" or the save's text.
[[nodiscard]] Result<SettingsView> select_model_profile(AppState& state, std::string_view profile_id);

// Removes the profile `profile_id`; the first remaining one becomes active
// when it was active, and a split-mode text profile naming it is cleared.
// Fails with "至少需要保留 1 个算力方案", "算力方案不存在: {id}" or the save's text.
[[nodiscard]] Result<SettingsView> delete_model_profile(AppState& state, std::string_view profile_id);

}  // namespace km::state
