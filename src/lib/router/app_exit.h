// The one door through which the back end asks the shell to end the
// program (the updater, once the hand-over script runs). The shell installs
// its handler for the window and for the browser host; both go through
// their normal exit path, so the exit handler still runs.
#pragma once

#include <functional>

namespace km::lib {

// Makes `handler` the process's exit request; empty removes it.
void install_app_exit(std::function<void(int code)> handler);

// Asks the shell to exit with `code`; false when no shell installed a
// handler (tests, or before the window exists).
bool request_app_exit(int code);

}  // namespace km::lib
