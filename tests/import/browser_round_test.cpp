// A new user's import round through the browser host of the real program:
// scanning a dropped folder with an archive, staging dropped files, the
// incremental scan and its finalisation, and resolving source paths, each
// answered by our real core.cli scripts.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

TEST(BrowserHost, ImportScanStagingAndIncrementalSync) {
  test::run_serve_script("tests/import/scripts/import_round.py");
}

}  // namespace
}  // namespace km
