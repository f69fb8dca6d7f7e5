// Bodies of the court engine commands: each takes a settings snapshot and
// runs its court_models job with the engine configuration (the router's
// when a test gave one, else the build's).
#include "lib/court/court_engine_commands.h"

#include "court_models/engine_config.h"
#include "court_models/engine_status.h"
#include "court_models/model_download.h"
#include "court_models/ollama_probe.h"
#include "lib/account/account_ports.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

// Returns a reference, not a copy: either to the configuration held by the call's neighbours or to
// the built one, which is made on first use and kept until the program ends.
const court_models::CourtEngineConfig& engine_config(const Call& call) {
  static const court_models::CourtEngineConfig kBuilt = court_models::default_court_engine_config();
  const auto& given = call.neighbours().court_engines;
  return given ? *given : kBuilt;
}

// The progress events of a download, sent through the router's sink.
class CallEvents final : public EventSink {
 public:
  // Keeps only a reference to the call, so it must not outlive the command. That holds below
  // because the download gets it by reference and finishes before the handler returns.
  explicit CallEvents(const Call& call) : call_(call) {}
  void emit(std::string_view name, const OrderedJson& payload) override { call_.emit(name, payload); }

 private:
  const Call& call_;
};

// The account's effective gateway address, "" without an account
// neighbour (then no marker of the maker's service is found).
std::function<std::string()> account_gateway(const Call& call) {
  const std::shared_ptr<AccountService>& account = call.neighbours().account;
  // The result here is an empty function, not one that returns "", so it has to be tested before
  // it is called.
  if (!account) return {};
  // The captured shared pointer keeps the account service alive as long as the function exists.
  // The status is asked anew at each call, so a changed address is seen.
  return [account] {
    const OrderedJson status = account->status();
    const auto it = status.find("api_base_url");
    // A missing field or one that is not text gives "" instead of an exception from the JSON
    // library.
    return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
}

}  // namespace

CommandAnswer get_court_models_status(const Call& call) {
  return with_state(call, kNoArgs, [&](state::AppState& st) {
    const auto settings = state::get_settings_snapshot(st);
    // Reads the flag from the same object that the download command hands to its job, so the
    // status can be asked while a download runs.
    const bool downloading = st.court_download_flags->running.load();
    return args::write_record(court_models::build_court_models_status(
        engine_config(call), st.vault_root, settings.court_enabled_confirmed, settings.court_local_model_id,
        downloading));
  });
}

// Runs the whole download inside the command. The request is filled from one settings snapshot, so
// a setting changed midway does not reach it, while a cancel does, through the shared download
// flags.
CommandAnswer start_court_models_download(const Call& call) {
  return with_state(call, kNoArgs, [&](state::AppState& st) -> CommandAnswer {
    const auto settings = state::get_settings_snapshot(st);
    court_models::DownloadRequest request{.confirmed = settings.court_enabled_confirmed,
                                          .local_model_id = settings.court_local_model_id,
                                          .cn_compliance_lock = settings.cn_compliance_lock,
                                          .ui_lang = settings.ui_lang,
                                          .account_gateway = account_gateway(call)};
    CallEvents events(call);
    return record_answer(court_models::start_court_models_download(engine_config(call), st.vault_root, request,
                                                                   *st.court_download_flags, events));
  });
}

// The removal gets the whole state, unlike the other jobs here, which get just the values they
// need.
CommandAnswer remove_court_local_models(const Call& call) {
  return with_state(call, kNoArgs, [&](state::AppState& st) -> CommandAnswer {
    return record_answer(court_models::remove_court_local_models(engine_config(call), st));
  });
}

// The address to probe comes from the engine configuration, so a configuration given through the
// neighbours also redirects the probe.
CommandAnswer probe_court_local_engine(const Call& call) {
  return with_state(call, kNoArgs, [&](state::AppState& st) {
    const auto settings = state::get_settings_snapshot(st);
    return args::write_record(court_models::probe_local_ollama(
        settings.court_enabled_confirmed, settings.court_local_model_id, engine_config(call).ollama_base_url));
  });
}

}  // namespace km::lib::commands
