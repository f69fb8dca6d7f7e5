// Opening a file in the application the desktop associates with it, the way
// a file manager's double click does: the desktop's opener program is started
// with the file as its one argument and is not waited for.
#pragma once

#include <chrono>
#include <filesystem>

#include "util/error.h"

namespace km::platform {

// The desktop's opener on Debian (package xdg-utils).
inline constexpr const char* kDesktopOpenProgram = "/usr/bin/xdg-open";
// Names another opener program; tests set it to a recorder of their own.
inline constexpr const char* kDesktopOpenProgramVar = "KESTRELMOUND_OPEN_PROGRAM";

// Returns the opener program: the variable above when it is set to an
// absolute path, else kDesktopOpenProgram.
std::filesystem::path desktop_open_program();

// Starts `program` with `file` as its only argument (no shell; standard
// input from /dev/null, output and errors inherited) and returns without
// waiting; the child is reaped in the background when it ends. `file` must
// be an absolute path, so it can never read as an option. Fails with the
// system's error text when the program cannot be started.
[[nodiscard]] Result<void> open_with_desktop(const std::filesystem::path& program,
                                             const std::filesystem::path& file);

// How long the checked open waits for the opener to give up: an opener with
// no desktop to hand the file to ("xdg-open: no method available") ends at
// once with a failure, one that found a program is still running or ended
// well by then.
inline constexpr std::chrono::milliseconds kDesktopOpenCheckWindow{1500};

// Starts the opener as open_with_desktop does, then waits up to `window`:
// fails with the last line of the opener's standard error (or its exit status) when it
// ended with a failure within that time; otherwise it is left running, its
// standard error passed on to the back end's own.
[[nodiscard]] Result<void> open_with_desktop_checked(const std::filesystem::path& program,
                                                     const std::filesystem::path& file,
                                                     std::chrono::milliseconds window = kDesktopOpenCheckWindow);

}  // namespace km::platform
