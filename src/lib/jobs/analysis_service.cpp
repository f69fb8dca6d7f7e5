// The analysis start: the request's checks in the order the user meets
// them, then one registered job with its worker thread.
#include "lib/jobs/analysis_service.h"

#include <algorithm>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "lib/jobs/job_requests.h"
#include "sidecar/case_analysis.h"
#include "state/app_state.h"
#include "state/compute_routing.h"

namespace km::lib {

namespace {

// Turns one analysis request into one started job. The checks build on each other: the action
// name, the database, the case, then a compute route if the action uses a model. The first failure
// returns its error before anything is handed to the sidecar. analysis_jobs then supplies the
// runs, and each becomes a step of a single AnalysisJob, so the two children of a full audit share
// one job and one id.
class StateAnalysisService final : public AnalysisService {
 public:
  StateAnalysisService(std::shared_ptr<state::AppState> state, sidecar::ThreadStarter start_thread)
      : state_(std::move(state)), start_thread_(std::move(start_thread)) {}

  Result<std::string> start_case_analysis(const AnalysisRequest& req) override {
    // The action first: a refused one opens nothing.
    if (auto ok = check_analysis_action(req.action); !ok) return std::unexpected(ok.error());
    state::AppState& st = *state_;
    const auto db_path = state::get_db_path(st);
    // One snapshot serves the whole request. Only its worker count is used here, passed on
    // uncapped because analysis_jobs applies the limit.
    const state::AppSettings settings = state::get_settings_snapshot(st);

    // Must come before list_cases, which reads the same database path.
    if (auto init = db::ensure_db_initialized(db_path, st.vault_root); !init) return std::unexpected(init.error());
    auto cases = db::list_cases(db_path);
    if (!cases) return std::unexpected(cases.error());
    // `found` points into `*cases`, so the list has to stay alive and unchanged while the case's
    // security level is read below, first for routing and then for the job document.
    const auto found = std::ranges::find_if(*cases, [&](const db::CaseSummary& c) { return c.id == req.case_id; });
    if (found == cases->end()) return failf("案件不存在: {}", req.case_id);

    // Rule actions are never routed: they run where no profile is allowed.
    std::optional<RoutedModel> route;
    if (analysis_uses_model(req.action)) {
      auto routed = state::route_compute_profile(st, found->security_level, state::kPurposeLlm);
      if (!routed) return std::unexpected(routed.error());
      route = routed_model(*routed);
    }
    // For rule actions `route` is still empty here, which analysis_jobs accepts; it refuses an
    // empty route only for model actions.
    auto runs = analysis_jobs(req, found->security_level, route, settings.workers);
    if (!runs) return std::unexpected(runs.error());

    sidecar::AnalysisJob job;
    job.case_id = req.case_id;
    job.action = req.action;
    job.python_path = st.python_path;
    job.vault_root = st.vault_root;
    job.db_path = db_path;
    for (AnalysisRun& run : *runs) {
      std::optional<std::string> doc;
      // The document is turned into text here, so the job carries a plain string. A rule run has
      // no document and its step keeps none, which is different from an empty text.
      if (run.job.stdin_document) doc = dump_compact(to_free(*run.job.stdin_document));
      job.steps.push_back({.message = std::move(run.step_text),
                           .subcommand = std::move(run.job.subcommand),
                           .options = std::move(run.job.options),
                           .stdin_document = std::move(doc)});
    }
    return sidecar::start_analysis_job(state_, std::move(job), start_thread_);
  }

 private:
  std::shared_ptr<state::AppState> state_;
  sidecar::ThreadStarter start_thread_;
};

}  // namespace

std::shared_ptr<AnalysisService> make_analysis_service(std::shared_ptr<state::AppState> state,
                                                       sidecar::ThreadStarter start_thread) {
  return std::make_shared<StateAnalysisService>(std::move(state), std::move(start_thread));
}

}  // namespace km::lib
