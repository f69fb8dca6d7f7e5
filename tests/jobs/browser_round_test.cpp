// A new user's analysis round through the browser host of the real program:
// rule extraction and analysis with their events, findings, a term
// correction, a report export, the case profile and revealing files, each
// answered by our real core.cli scripts.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

TEST(BrowserHost, AnalysisAndCaseJobsRound) { test::run_serve_script("tests/jobs/scripts/analysis_round.py"); }

}  // namespace
}  // namespace km
