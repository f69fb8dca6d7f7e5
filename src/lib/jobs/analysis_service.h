// The built analysis neighbour: checks an analysis request against the case
// and the compute routing, turns it into the runs of its action and hands
// them to the analysis job of sidecar/case_analysis.h.
//
//   config.neighbours.analysis = lib::make_analysis_service(state);
#pragma once

#include <memory>

#include "lib/jobs/job_ports.h"
#include "sidecar/import/detached_thread.h"

namespace km::state {
class AppState;
}

namespace km::lib {

// Returns the service over `state`; `start_thread` starts each job's worker
// (tests pass one that refuses).
std::shared_ptr<AnalysisService> make_analysis_service(std::shared_ptr<state::AppState> state,
                                                       sidecar::ThreadStarter start_thread = sidecar::start_detached_thread);

}  // namespace km::lib
