// The one way settings change from the front end: `UpdateSettingsPayload`, a
// partial record of 34 optional keys, and `apply_settings_patch`, which
// trims, lower-cases, checks value sets and clamps each given key, edits the
// active profile through the legacy model keys, saves and answers the view.
// Lenient by design: a value outside its set is ignored, numbers are clamped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/settings.h"
#include "state/settings_view.h"
#include "util/error.h"

namespace km::state {

class AppState;

// A settings patch: an absent field (nullopt) leaves its setting unchanged.
// Declared order is the record's order (its array form follows it).
struct UpdateSettingsPayload {
  std::optional<std::string> ui_lang;
  std::optional<std::string> chat_send_key;
  std::optional<std::string> compute_routing_mode;
  std::optional<std::string> active_profile_id;
  std::optional<std::string> llm_profile_id;
  std::optional<std::string> db_path;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> llm_model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::uint32_t> dpi;
  std::optional<std::string> local_ocr;
  std::optional<std::string> tile_grid;
  std::optional<double> tile_overlap;
  std::optional<std::string> thinking;
  std::optional<std::uint32_t> workers;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> auto_route_by_security;
  std::optional<bool> cn_compliance_lock;
  std::optional<bool> telemetry_enabled;
  std::optional<bool> advanced_mode;
  std::optional<bool> onboarding_completed;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_base_url;
  std::optional<std::string> asr_model;
  std::optional<std::string> asr_api_key;
  std::optional<LawyerProfile> lawyer_profile;
  std::optional<bool> court_enabled_confirmed;
  std::optional<bool> court_auto_mute;
  std::optional<bool> court_prevent_sleep;
  std::optional<std::string> court_engine_mode;
  std::optional<std::string> court_local_model_id;
  std::optional<std::string> court_mic_device_id;
};

// Clamping bounds of the numeric settings; the front end's inputs use them too.
inline constexpr std::uint32_t kDpiMin = 72;
inline constexpr std::uint32_t kDpiMax = 400;
inline constexpr double kTileOverlapMax = 0.25;
inline constexpr std::uint32_t kWorkersMin = 1;
inline constexpr std::uint32_t kWorkersMax = 12;
inline constexpr std::uint32_t kMaxTokensMin = 512;
inline constexpr std::uint32_t kMaxTokensMax = 32768;

// Applies every settings key of `patch` (all but `db_path`) to `settings`,
// then the legacy model keys to the active profile, then re-mirrors the
// active profile. Pure: the caller holds the settings lock. Cannot fail.
void apply_patch_to_settings(AppSettings& settings, const UpdateSettingsPayload& patch);

// Applies the patch to the state: a non-blank `db_path` replaces the case
// database path for this run; the settings change under one hold of the
// settings lock; the snapshot is saved. Returns the fresh view, or the save's
// "保存配置失败: {e}" (the change then stays in memory).
[[nodiscard]] Result<SettingsView> apply_settings_patch(AppState& state, const UpdateSettingsPayload& patch);

}  // namespace km::state
