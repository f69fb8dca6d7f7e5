// Faults a test can cause in a running child's plumbing from the parent's
// side, so the runner's handling of a failed wait or a failed read is shown
// with the real process code instead of a stand-in.
//
//   reap_behind_its_back(pid);             // the runner's wait then fails
//   break_our_read_end_of_stdout(pid);     // the runner's next read fails
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace km::test {

// Waits for the child `pid` of this process to end and reaps it, so its
// owner's own wait finds no child any more (ECHILD). Returns whether it reaped.
inline bool reap_behind_its_back(pid_t pid) {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// Finds this process's descriptor of the pipe that is the standard output of
// the child `pid` and puts a folder's descriptor in its place, so the next
// read(2) of it fails with EISDIR. Returns whether it found the descriptor.
inline bool break_our_read_end_of_stdout(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec);
  if (ec) return false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) != target || link_ec) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    const bool ok = ::dup2(folder, fd) == fd;
    ::close(folder);
    return ok;
  }
  return false;
}

}  // namespace km::test
