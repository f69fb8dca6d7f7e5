// The engine commands through the browser host of the real program, as a
// page calls them: a fresh vault's status, consent, a build without digests
// refusing to fetch anything, and the removal.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace {

TEST(CourtEnginesBrowserHost, ANewUserSeesTheStatusAndAnUnconfiguredBuildFetchesNothing) {
  km::test::run_serve_script("tests/court_models/scripts/engines_round.py");
}

}  // namespace
