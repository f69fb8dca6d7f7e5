// Bodies of the job commands: the analysis start forwards to the analysis
// neighbour; the cancels go to the state's one job registry.
#include "lib/jobs/job_commands.h"

#include <string>

#include "lib/jobs/job_ports.h"
#include "lib/jobs/job_requests.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "state/app_state.h"

namespace km::lib::commands {

namespace {

CommandAnswer cancel_registered_job(const Call& call) {
  return with_state(call, Args<std::string>{"jobId"},
                    [](state::AppState& st, const std::string& job_id) { return state::cancel_job(st, job_id); });
}

}  // namespace

CommandAnswer start_case_analysis(const Call& call) {
  return with_state_and_neighbour(call, &Neighbours::analysis, Args<AnalysisRequest>{"req"},
                                  [](state::AppState&, AnalysisService& analysis, const AnalysisRequest& req) {
                                    return value_answer(analysis.start_case_analysis(req));
                                  });
}

CommandAnswer cancel_analysis(const Call& call) { return cancel_registered_job(call); }
CommandAnswer cancel_chat(const Call& call) { return cancel_registered_job(call); }
CommandAnswer cancel_import_job(const Call& call) { return cancel_registered_job(call); }

}  // namespace km::lib::commands
