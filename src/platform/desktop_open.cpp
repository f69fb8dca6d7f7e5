// The desktop opener through the one process module.
#include "platform/desktop_open.h"

#include <cstdlib>

#include "platform/process.h"

namespace km::platform {

std::filesystem::path desktop_open_program() {
  const char* given = std::getenv(kDesktopOpenProgramVar);
  if (given != nullptr && given[0] == '/') return std::filesystem::path(given);
  return std::filesystem::path(kDesktopOpenProgram);
}

Result<void> open_with_desktop(const std::filesystem::path& program, const std::filesystem::path& file) {
  // An absolute path begins with "/", never with "-".
  if (!file.is_absolute()) return fail("not an absolute path: " + file.string());
  Command cmd;
  cmd.program = program;
  cmd.args = {file.string()};
  cmd.stdin_mode = Stdio::kNull;
  cmd.stdout_mode = Stdio::kInherit;
  cmd.stderr_mode = Stdio::kInherit;
  auto child = spawn(cmd);
  if (!child) return std::unexpected(child.error());
  // Dropping the child leaves it running; the process module reaps it.
  return {};
}

}  // namespace km::platform
