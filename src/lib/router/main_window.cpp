// Window titles and the slot of the main window.
#include "lib/router/main_window.h"

#include <mutex>
#include <utility>

#include "util/text.h"

namespace km::lib {

namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<MainWindow> window;
};

Slot& slot() {
  // Built on the first call, which C++ makes thread-safe, so the slot is usable even during
  // another file's static initialisation.
  static Slot s;
  return s;
}

}  // namespace

std::string window_title_for_language(std::string_view code) {
  // Trimming and lowering make " EN " match "en"; the match is on the whole code, so "en-US" gets
  // the Chinese title.
  const std::string lang = text::ascii_lower(text::trim(code));
  if (lang == "en") return kTitleEnglish;
  if (lang == "ja" || lang == "jp") return kTitleJapanese;
  return kTitleChinese;
}

void install_main_window(std::shared_ptr<MainWindow> window) {
  std::lock_guard lock(slot().mu);
  // If the slot held the last reference to the previous window, that window is destroyed here
  // under the lock, so its destructor must not call back into this slot.
  slot().window = std::move(window);
}

std::shared_ptr<MainWindow> main_window() {
  std::lock_guard lock(slot().mu);
  // The copy is made under the lock and shares ownership, so a caller's window stays alive even if
  // another thread replaces it; calls on the window itself run outside this lock.
  return slot().window;
}

}  // namespace km::lib
