// The client commands through the browser host of the real program, as the
// connection page calls them, with the start-up repair before them.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace {

TEST(McpClientsBrowserHost, StartupRepairCatalogueConnectAndRemove) {
  km::test::run_serve_script("tests/mcp/clients/scripts/clients_round.py");
}

}  // namespace
