// First starts of the real program on a vault named by the environment, on a
// machine without a keyring: the vault gets its scripts (zero cases listed),
// a new key's save says it lasts this run only, left-over temporaries go and
// the program's folders are private. The HTTP side is a small Python script.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

TEST(FirstStart, NamedEmptyVaultWithoutAKeyring) { test::run_serve_script("tests/state/scripts/first_start.py"); }

}  // namespace
}  // namespace km
