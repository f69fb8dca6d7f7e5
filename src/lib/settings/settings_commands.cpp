// The settings and compute-profile commands: the settings view, the settings
// patch (which also re-initialises the case database, re-titles the window
// and announces advanced mode), the three profile commands, and the two
// model-probe checks of the profile editor.
#include "lib/settings/settings_commands.h"

#include "lib/settings/settings_requests.h"
#include "db/core/connection.h"
#include "lib/router/command_frame.h"
#include "lib/router/main_window.h"
#include "sidecar/model_probe.h"
#include "state/app_state.h"
#include "state/hosted_gateway.h"
#include "state/profile_ops.h"
#include "state/settings_patch.h"
#include "state/settings_view.h"

namespace km::lib::commands {

namespace {

CommandAnswer view_answer(const Result<state::SettingsView>& view) {
  if (!view) return std::unexpected(view.error());
  return state::serialize_settings_view(*view);
}

// The probe's view of the settings: stored keys and the hosted gateway,
// each read afresh from the state when asked.
class StateProbeSettings final : public sidecar::ProbeSettings {
 public:
  explicit StateProbeSettings(const state::AppState& st) : st_(st) {}
  state::StoredProfileKey stored_key(std::string_view profile_id) const override {
    return state::profile_stored_key(st_, profile_id);
  }
  Result<state::HostedGatewayAccess> hosted_gateway() const override {
    return state::hosted_gateway_token(state::get_settings_snapshot(st_).cn_compliance_lock);
  }

 private:
  const state::AppState& st_;
};

sidecar::ProbeRuntime probe_runtime(const state::AppState& st) { return {st.vault_root, st.python_path}; }

}  // namespace

// ---------------------------------------------------------------------------
// Settings

// Answered by the router itself (kind router): only reads the state.
CommandAnswer get_settings(const Call& call) {
  return with_state(call, kNoArgs,
                    [](state::AppState& st) { return state::serialize_settings_view(state::get_settings(st)); });
}

CommandAnswer update_settings(const Call& call) {
  return with_state(call, Args<state::UpdateSettingsPayload>{"payload"},
                    [&](state::AppState& app, const state::UpdateSettingsPayload& payload) -> CommandAnswer {
                      auto view = state::apply_settings_patch(app, payload);
                      if (!view) return std::unexpected(view.error());
                      // The path this very patch may have set; a failure shows on
                      // the next command that needs the database, never here.
                      (void)db::init_db(state::get_db_path(app), app.vault_root);
                      if (auto window = main_window()) {
                        (void)window->set_title(window_title_for_language(view->ui_lang));
                      }
                      call.emit(kAdvancedModeChangedEvent, OrderedJson(view->advanced_mode));
                      return state::serialize_settings_view(*view);
                    });
}

// ---------------------------------------------------------------------------
// Compute profiles

CommandAnswer upsert_model_profile(const Call& call) {
  return with_state(call, Args<state::UpsertProfilePayload>{"payload"},
                    [](state::AppState& st, const state::UpsertProfilePayload& payload) {
                      return view_answer(state::upsert_model_profile(st, payload));
                    });
}

CommandAnswer select_model_profile(const Call& call) {
  return with_state(call, Args<std::string>{"profileId"}, [](state::AppState& st, const std::string& profile_id) {
    return view_answer(state::select_model_profile(st, profile_id));
  });
}

CommandAnswer delete_model_profile(const Call& call) {
  return with_state(call, Args<std::string>{"profileId"}, [](state::AppState& st, const std::string& profile_id) {
    return view_answer(state::delete_model_profile(st, profile_id));
  });
}

// ---------------------------------------------------------------------------
// Model probe

CommandAnswer discover_local_models(const Call& call) {
  return with_state(call, Args<std::optional<std::string>, std::optional<std::string>>{"customBaseUrl", "profileId"},
                    [](state::AppState& st, const auto& custom_base_url, const auto& profile_id) -> CommandAnswer {
                      StateProbeSettings settings(st);
                      auto found = sidecar::discover_local_models(probe_runtime(st), settings, custom_base_url,
                                                                  profile_id);
                      if (!found) return std::unexpected(found.error());
                      return to_ordered(*found);
                    });
}

CommandAnswer test_model_profile(const Call& call) {
  return with_state(call, Args<sidecar::TestProfileRequest>{"req"},
                    [](state::AppState& st, const sidecar::TestProfileRequest& req) -> CommandAnswer {
                      StateProbeSettings settings(st);
                      auto tested = sidecar::test_model_profile(probe_runtime(st), settings, req);
                      if (!tested) return std::unexpected(tested.error());
                      return to_ordered(*tested);
                    });
}

}  // namespace km::lib::commands
