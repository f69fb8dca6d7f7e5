// Rounds through the browser host of the real program over a case's folders
// on disk: the offline mirror's status, opening an original from the mirror,
// and the mirror's whole life with the relocation of a project folder. The
// HTTP side is a small Python script, so the test speaks to the program
// exactly as a browser page does.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace km {
namespace {

void run_browser_script(const char* name) {
  test::run_serve_script(std::filesystem::path("tests/folders/scripts") / name);
}

// Mirror status of a real mirror (pipes, sockets, links and stubs in it) and
// opening a document's original from the mirror once its project folder is
// gone, with a recording opener in place of the desktop's.
TEST(BrowserHost, MirrorStatusAndOpeningAnOriginal) { run_browser_script("case_folders_round.py"); }

// An offline mirror taken along, worked in, synced back, released (refused
// while an exported document exists only there) and the case relocated,
// with pipes in both folders.
TEST(BrowserHost, OfflineMirrorRoundAndRelocation) { run_browser_script("mirror_round.py"); }

}  // namespace
}  // namespace km
