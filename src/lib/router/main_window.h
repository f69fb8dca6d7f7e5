// The main window as the back end's commands see it: its title by interface
// language, and the one thing they change on it (the title). The shell
// installs its window once it exists; until then, and in tests without a
// window, titling is skipped. Its own file because the setup hook and the
// settings commands both title the window.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace km::lib {

// Window titles by interface language; the shell's first paint and the
// front end's language switch show them.
inline constexpr const char* kTitleEnglish = "kESTRELmOUND";
inline constexpr const char* kTitleJapanese = "kESTRELmOUND / ケストレルマウンド";
inline constexpr const char* kTitleChinese = "kESTRELmOUND / 隼丘";

// Returns the title for a language code (trimmed, ASCII case ignored): "en"
// English, "ja" or "jp" Japanese, anything else Chinese.
std::string window_title_for_language(std::string_view code);

// The window labelled "main".
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Sets the title; returns false when the window refused it.
  virtual bool set_title(const std::string& title) = 0;
};

// Makes `window` the main window; null means there is none.
void install_main_window(std::shared_ptr<MainWindow> window);

// Returns the main window, or null when none is installed.
std::shared_ptr<MainWindow> main_window();

}  // namespace km::lib
