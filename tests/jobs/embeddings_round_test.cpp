// The semantic index through the browser host of the real program: a case's
// imported text indexed by our real embed job, its status, a search by
// meaning, and a forbidden remote endpoint refused.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

TEST(BrowserHost, SemanticIndexRound) { test::run_serve_script("tests/jobs/scripts/embeddings_round.py"); }

}  // namespace
}  // namespace km
