// A stand-in for the application's Python interpreter in job tests: a shell
// script that appends one record per run to a log (every argument, the
// working folder, the UTF-8 switches, PYTHONPATH, whether standard input is
// connected to nothing or a pipe, and its exact bytes) and then plays the
// tool's part with a shell body the test gives.
//
//   write_recording_interpreter(dir / "python", dir / "calls.log", "echo '{}'; exit 0");
#pragma once

#include <filesystem>
#include <string>

#include "test_support/files.h"

namespace km::test {

// One record of the log, as the script writes it:
//   arg <each argument>
//   cwd <folder>
//   PYTHONUTF8=<v> PYTHONIOENCODING=<v> PYTHONPATH=<v or <unset>>
//   stdin <null|pipe> [<bytes>]
//   --
inline void write_recording_interpreter(const std::filesystem::path& script, const std::filesystem::path& log,
                                        const std::string& body) {
  write_file(script,
             "#!/bin/sh\n"
             "{ for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
             "  printf 'cwd %s\\nPYTHONUTF8=%s PYTHONIOENCODING=%s PYTHONPATH=%s\\n' \"$(pwd)\" \"$PYTHONUTF8\" "
             "\"$PYTHONIOENCODING\" \"${PYTHONPATH-<unset>}\"\n"
             "  case \"$(readlink /proc/$$/fd/0)\" in /dev/null) s=null;; pipe:*) s=pipe;; *) s=other;; esac\n"
             "  printf 'stdin %s [' \"$s\"; cat; printf ']\\n--\\n'; } >> '" +
                 log.string() + "'\n" + body + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

}  // namespace km::test
