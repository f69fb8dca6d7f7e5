// A lawyer's search round through the browser host of the real program: a
// Chinese text imported by our real scripts, then the evidence search as the
// search view sends it, the timeline and the vector-index status, and the
// search again over the vectors our embedding job stores.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

TEST(BrowserHost, EvidenceSearchRound) { test::run_serve_script("tests/search/scripts/search_round.py"); }

}  // namespace
}  // namespace km
