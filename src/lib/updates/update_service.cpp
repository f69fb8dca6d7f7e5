// The program's updater neighbour.
#include "lib/updates/update_service.h"

#include "account/account.h"
#include "lib/router/app_exit.h"
#include "updates/hand_over.h"

namespace km::lib {

namespace {

// Adapts the updater's free functions to the UpdateService interface and connects them to this
// process. The program factory fills one UpdateServiceConfig with the gateway source, the folders,
// the event emitter and the exit hook, and an Updater then owns that config. A check asks the
// gateway source again on each call, while a run hands the stored environment on together with the
// lock and the manifest.
class Updater final : public UpdateService {
 public:
  explicit Updater(UpdateServiceConfig config) : config_(std::move(config)) {
    // Gives the run the same gateway source as the check unless the caller set a separate one.
    if (!config_.run.candidates) config_.run.candidates = config_.candidates;
  }

  Result<UpdateInfo> check_for_update(bool cn_lock) override {
    const account::GatewayCandidates candidates =
        config_.candidates ? config_.candidates(cn_lock) : account::GatewayCandidates{};
    return updates::check_for_update(candidates, config_.check);
  }

  Result<void> spawn_update_task(bool cn_lock, const SignedReleaseManifest& manifest) override {
    return updates::spawn_update_task(config_.run, cn_lock, manifest);
  }

 private:
  UpdateServiceConfig config_;
};

}  // namespace

std::shared_ptr<UpdateService> make_update_service(UpdateServiceConfig config) {
  return std::make_shared<Updater>(std::move(config));
}

std::shared_ptr<UpdateService> make_program_update_service(const std::shared_ptr<state::AppState>& state,
                                                           const std::filesystem::path& folder) {
  auto account = std::make_shared<const account::Account>(
      account::AccountConfig{.folder = folder, .credentials = state ? state->credentials : nullptr});
  UpdateServiceConfig config;
  // The captured shared pointer keeps the account alive as long as a copy of this function exists.
  config.candidates = [account](bool force_mainland) { return account->update_gateway_candidates(force_mainland); };
  config.run.updates_dir = folder / "updates";
  config.run.program_exe = updates::resolve_restart_target();
  config.run.swap_tool = updates::running_program();
  config.run.kept_folders = updates::default_kept_folders();
  config.run.kept_folders.push_back(folder);
  if (state) config.run.kept_folders.push_back(state->vault_root);
  // A weak pointer, so the emitter does not prolong the state's life; once the state is gone, or
  // when it was null, lock() yields null and the event is dropped.
  std::weak_ptr<state::AppState> weak = state;
  config.run.emit = [weak](const updates::OtaProgress& p) {
    if (auto st = weak.lock()) st->emit(updates::kOtaProgressEvent, updates::serialize_ota_progress(p));
  };
  config.run.request_exit = [](int code) { return request_app_exit(code); };
  return make_update_service(std::move(config));
}

}  // namespace km::lib
