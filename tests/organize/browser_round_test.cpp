// A new user's dossier round through the browser host of the real program:
// a bundle cut in two and applied, a filing proposal, an export into
// numbered folders audited complete, a second export that keeps the lawyer's
// own file, and a semantic plan saved and read back, each answered by our
// real core.cli scripts.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

TEST(BrowserHost, DossierOrganizationAndFilingRound) { test::run_serve_script("tests/organize/scripts/organize_round.py"); }

}  // namespace
}  // namespace km
