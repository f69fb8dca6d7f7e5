// The reader's native preview through the browser host of the real program:
// originals of every text kind, CSV, TSV and Word imported by our real
// scripts, each previewed with its kind, encoding and nine members.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

TEST(BrowserHost, NativePreviewRound) { test::run_serve_script("tests/native_doc/scripts/native_round.py"); }

}  // namespace
}  // namespace km
