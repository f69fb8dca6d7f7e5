// A new user's reader round through the browser host of the real program: a
// scanned Chinese PDF imported, its pages and their images read, a framed
// region read by our local OCR script (also on a page shown turned 90
// degrees), the overview and the entity scope.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

TEST(BrowserHost, ReaderPagesImagesAndRegionOcr) { test::run_serve_script("tests/documents/scripts/reader_round.py"); }

}  // namespace
}  // namespace km
