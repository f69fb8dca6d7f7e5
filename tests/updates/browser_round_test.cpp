// The update commands through the browser host of the real program, against
// a gateway on 127.0.0.1 named by the override variable.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

TEST(BrowserHost, UpdateCheckAndRefusedInstall) { test::run_serve_script("tests/updates/scripts/update_round.py"); }

}  // namespace
}  // namespace km
