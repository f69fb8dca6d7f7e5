// The handlers of the settings and compute-profile commands, for the
// command table: the settings view, the settings patch, the three profile
// commands and the two model-probe checks. All but the view are asynchronous
// (they save files or run the probe).
#pragma once

#include "lib/router/command_router.h"

namespace km::lib::commands {

// → the settings view (answered by the router itself).
CommandAnswer get_settings(const Call& call);
// `payload`: UpdateSettingsPayload → the settings view; also re-initialises
// the case database, re-titles the main window, emits "advanced-mode-changed".
CommandAnswer update_settings(const Call& call);
// `payload`: UpsertProfilePayload → the settings view, or the refusal text.
CommandAnswer upsert_model_profile(const Call& call);
// `profileId` → the settings view, or "算力方案不存在: {id}".
CommandAnswer select_model_profile(const Call& call);
// `profileId` → the settings view, or the refusal text.
CommandAnswer delete_model_profile(const Call& call);
// `customBaseUrl`, `profileId` (both optional) → the probe's JSON answer.
CommandAnswer discover_local_models(const Call& call);
// `req`: TestProfileRequest → the probe's JSON answer.
CommandAnswer test_model_profile(const Call& call);

}  // namespace km::lib::commands
