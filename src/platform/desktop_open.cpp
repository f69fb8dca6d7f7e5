// The desktop opener through the one process module.
#include "platform/desktop_open.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/process.h"

namespace km::platform {

std::filesystem::path desktop_open_program() {
  const char* given = std::getenv(kDesktopOpenProgramVar);
  if (given != nullptr && given[0] == '/') return std::filesystem::path(given);
  return std::filesystem::path(kDesktopOpenProgram);
}

namespace {

// The opener started on one file; `stderr_mode` says whether its complaint is
// kept. An absolute path begins with "/", never with "-", so the file can
// never be read as an option.
Result<std::unique_ptr<Child>> start_opener(const std::filesystem::path& program, const std::filesystem::path& file,
                                            Stdio stderr_mode) {
  if (!file.is_absolute()) return fail("not an absolute path: " + file.string());
  Command cmd;
  cmd.program = program;
  cmd.args = {file.string()};
  cmd.stdin_mode = Stdio::kNull;
  cmd.stdout_mode = Stdio::kInherit;
  cmd.stderr_mode = stderr_mode;
  return spawn(cmd);
}

}  // namespace

Result<void> open_with_desktop(const std::filesystem::path& program, const std::filesystem::path& file) {
  auto child = start_opener(program, file, Stdio::kInherit);
  if (!child) return std::unexpected(child.error());
  // Dropping the child leaves it running; the process module reaps it.
  return {};
}

namespace {

// Reads `fd` to its end; a read error ends the reading.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The last line of an opener's complaint: xdg-open first lists every
// browser it tried and could not find, and ends with the one line that says
// why nothing opened; the whole list is noise in an answer a user reads.
std::string last_line(const std::string& text) {
  const std::string t = trimmed(text);
  const auto cut = t.find_last_of('\n');
  return trimmed(cut == std::string::npos ? t : t.substr(cut + 1));
}

}  // namespace

Result<void> open_with_desktop_checked(const std::filesystem::path& program, const std::filesystem::path& file,
                                       std::chrono::milliseconds window) {
  auto child = start_opener(program, file, Stdio::kPipe);
  if (!child) return std::unexpected(child.error());
  OutputPipe err = (*child)->take_stderr();
  auto ended = (*child)->wait_for(window);
  if (ended && *ended) {
    const std::string text = last_line(read_to_end(err.fd()));
    if ((*ended)->success()) return {};
    return fail(text.empty() ? describe(**ended) : text);
  }
  // Still running: it found something to open with. Its errors still reach
  // the log, and it never writes into a closed pipe.
  std::thread([fd = err.release()] {
    const std::string text = read_to_end(fd);
    ::close(fd);
    if (!text.empty()) (void)!::write(STDERR_FILENO, text.data(), text.size());
  }).detach();
  return {};
}

}  // namespace km::platform
