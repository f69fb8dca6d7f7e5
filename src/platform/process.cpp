// Starting, feeding, reading, waiting for and killing child processes.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "util/files.h"

// Starts child processes with posix_spawn and moves their standard streams through pipes. spawn
// returns a Child that holds the process id and our pipe ends; run_steps drives one command to its
// end under an optional timeout, and callers with longer-lived children use StdinFeeder,
// OutputCollector and LineReader on the pipes instead. Each helper thread owns and closes its
// descriptor and is woken through a self-pipe. Child's lock guards the reaped flag, so a signal
// goes to the process group only while the child's id is still reserved.
extern char** environ;

namespace km::platform {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// How long output is still read after a timed-out child was killed; a
// descendant that left the group could otherwise hold the pipe open forever.
constexpr std::chrono::milliseconds kDrainAfterKill{2000};
// The text a feeder reports when the child stopped reading its input.
constexpr const char* kStdinClosedText = "子进程已关闭标准输入";

std::string sys_text(int err) { return files::errno_text(err); }

// Countdown to a simulated thread failure, 0 when off. It is atomic because streams may be started
// from several threads.
std::atomic<int> g_refused_stream_threads{0};

// Starts a stream thread; on failure closes `fd` (nobody else owns it once
// released from its pipe) and throws, as std::thread itself does.
template <typename F>
std::thread start_stream_thread(int fd, F&& body) {
  try {
    // A successful exchange leaves `left` at the value before the decrement, so exactly one caller
    // sees 1 and fails. With the counter at 2, the first start lowers it to 1 and goes on; the
    // second lowers it to 0 and throws.
    int left = g_refused_stream_threads.load();
    while (left > 0 && !g_refused_stream_threads.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::forward<F>(body));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves `fd` to a number above the standard streams (keeping close-on-exec),
// so that duplicating it onto 0, 1 or 2 in the child always clears the flag.
int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // dup2 onto the same number does nothing and would leave close-on-exec set. Pipe ends can land
  // on 0 to 2 when this process itself runs with a standard stream closed.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Returns a close-on-exec pipe whose ends are both above 2.
Result<std::pair<int, int>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys_text(errno));
  fds[0] = lift_fd(fds[0]);
  fds[1] = lift_fd(fds[1]);
  // Either move can fail on its own, so both ends go through close_fd, which passes over the one
  // that is already -1.
  if (fds[0] < 0 || fds[1] < 0) {
    int err = errno;
    close_fd(fds[0]);
    close_fd(fds[1]);
    return fail(sys_text(err));
  }
  return std::pair{fds[0], fds[1]};
}

ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Returns a descriptor that becomes readable when the process exits, or -1 where the system offers
// none; Child::wait_for then falls back to short sleeps.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    int lifted = static_cast<int>(fd);
    ::fcntl(lifted, F_SETFD, FD_CLOEXEC);
    return lifted;
  }
#endif
  (void)pid;
  return -1;
}

// Waits for the child to exit without reaping it, so that its id (and the
// group it leads) stays reserved until the reap under the Child's lock.
// Returns 0, or the errno of the failure.
int wait_exited_no_reap(pid_t pid) {
  while (true) {
    siginfo_t info{};
    // WNOWAIT leaves the exited child as a zombie. Reaping here, outside the lock, would let the
    // system reuse the id while signal_group still takes it for ours.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A self-pipe that wakes a blocked helper thread.
struct Waker {
  int read_fd = -1;
  int write_fd = -1;
  Waker() {
    // Without a pipe both ends stay -1: wake does nothing and poll_with_waker watches only its own
    // descriptor.
    if (auto p = make_pipe()) {
      read_fd = p->first;
      write_fd = p->second;
      ::fcntl(write_fd, F_SETFL, O_NONBLOCK);
    }
  }
  ~Waker() {
    close_fd(read_fd);
    close_fd(write_fd);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake() const {
    // The byte is never read back, so one wake keeps the waker fired for every later poll. The
    // write end does not block, so repeated wakes cannot hang the caller.
    if (write_fd >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(write_fd, &c, 1);
    }
  }
};

// Polls `fd` for `events` and the waker; returns the fd's revents, 0 when the
// waker fired, or -errno.
int poll_with_waker(int fd, short events, const Waker& waker) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {waker.read_fd, POLLIN, 0}};
    int n = ::poll(fds, waker.read_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // The waker is looked at first, so a cancel wins even while the stream stays ready and a busy
    // child cannot delay it.
    if (waker.read_fd >= 0 && (fds[1].revents & POLLIN)) return 0;
    if (fds[0].revents != 0) return fds[0].revents;
  }
}

// Builds the child's environment: ours, minus removals and overrides, plus
// the overrides in order.
std::vector<std::string> child_environment(const Command& c) {
  std::set<std::string, std::less<>> drop(c.env_remove.begin(), c.env_remove.end());
  // Overridden names are dropped from the inherited list as well, so each appears once in the
  // result. A name both removed and overridden ends up set, since the overrides are appended last.
  for (const auto& [name, value] : c.env) drop.insert(name);
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without '=' counts as a name in full, because substr with npos takes the whole
    // entry.
    std::string_view name = entry.substr(0, eq);
    if (drop.contains(name)) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : c.env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

Command& Command::set_env(std::string name, std::string value) {
  // A repeated name replaces the value in its old position, so set_env never adds a second entry
  // for it.
  for (auto& [n, v] : env) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command build_sidecar_command(const std::filesystem::path& program) {
  Command c;
  c.program = program;
  c.set_env(kPythonUtf8Var, "1");
  c.set_env(kPythonIoEncodingVar, "utf-8");
  return c;
}

std::string describe(const ExitStatus& status) {
  // Signal 0 stands for a normal exit, so a non-zero signal decides the text and the exit code is
  // then left out.
  if (status.signal != 0) return "killed by signal " + std::to_string(status.signal);
  return "exit code " + std::to_string(status.code);
}

// With SIGPIPE ignored, writing to a pipe whose reader has gone returns EPIPE, which the writers
// here turn into an error text; by default the signal would end the whole process. An ignored
// signal stays ignored across exec, so spawn sets it back to the default for the child.
void ignore_sigpipe_process_wide() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// Every program that links the process module ignores SIGPIPE from its start,
// before any child or socket exists.
[[maybe_unused]] const bool kSigpipeIgnoredAtLoad = (ignore_sigpipe_process_wide(), true);

// ---------------------------------------------------------------------------
// Pipes

StdinPipe& StdinPipe::operator=(StdinPipe&& other) noexcept {
  // Closing first on a self-move would throw away the very descriptor that is to be kept.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void StdinPipe::close() { close_fd(fd_); }

// Blocks until the child has taken every byte and cannot be cancelled; StdinFeeder is the variant
// that can. After a failure part of the bytes may already have been delivered, and the pipe stays
// open until it is closed separately.
Result<void> StdinPipe::write_all(std::string_view bytes) {
  if (fd_ < 0) return fail("标准输入未打开");
  while (!bytes.empty()) {
    ssize_t w = ::write(fd_, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno == EPIPE ? std::string(kStdinClosedText) : sys_text(errno));
    }
    // A pipe may accept fewer bytes than offered, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OutputPipe::close() { close_fd(fd_); }

// ---------------------------------------------------------------------------
// StdinFeeder

struct StdinFeeder::Shared {
  Waker waker;
  Result<void> result;
};

StdinFeeder::StdinFeeder(StdinPipe pipe, std::string document) : shared_(std::make_shared<Shared>()) {
  // From here the number belongs to the thread, or to start_stream_thread if no thread can be
  // started; the pipe object no longer closes it.
  int fd = pipe.release();
  thread_ = start_stream_thread(fd, [shared = shared_, fd, doc = std::move(document)]() mutable {
    if (fd < 0) {
      shared->result = fail("标准输入未打开");
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t off = 0;
    Result<void> result;
    while (off < doc.size()) {
      int ev = poll_with_waker(fd, POLLOUT, shared->waker);
      if (ev == 0) {
        result = fail("写入标准输入已中止");
        break;
      }
      if (ev < 0) {
        result = fail(sys_text(-ev));
        break;
      }
      // An error without POLLOUT means the read end is gone. When both are reported, the write
      // below finds out and returns EPIPE.
      if ((ev & (POLLERR | POLLHUP)) && !(ev & POLLOUT)) {
        result = fail(kStdinClosedText);
        break;
      }
      std::size_t n = std::min(kChunk, doc.size() - off);
      ssize_t w = ::write(fd, doc.data() + off, n);
      if (w < 0) {
        // The descriptor is non-blocking, so a full pipe gives EAGAIN and the loop returns to the
        // poll, where a cancel can reach it.
        if (errno == EINTR || errno == EAGAIN) continue;
        result = fail(errno == EPIPE ? std::string(kStdinClosedText) : sys_text(errno));
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    ::close(fd);
    shared->result = std::move(result);
  });
}

StdinFeeder::~StdinFeeder() {
  // Leaving without finish abandons the rest of the document: the thread is woken first, since a
  // join alone would wait as long as the child does not read.
  if (thread_.joinable()) {
    shared_->waker.wake();
    thread_.join();
  }
}

// Only asks the thread to stop; finish still has to be called to join it and fetch the result. A
// document already written in full keeps its success.
void StdinFeeder::cancel() { shared_->waker.wake(); }

Result<void> StdinFeeder::finish() {
  if (thread_.joinable()) thread_.join();
  return shared_->result;
}

// ---------------------------------------------------------------------------
// OutputCollector

struct OutputCollector::Shared {
  Waker waker;
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;
  std::string text;
};

OutputCollector::OutputCollector(OutputPipe pipe, std::size_t keep_last) : shared_(std::make_shared<Shared>()) {
  int fd = pipe.release();
  thread_ = start_stream_thread(fd, [shared = shared_, fd, keep_last] {
    if (fd >= 0) {
      std::string buf(kChunk, '\0');
      while (true) {
        int ev = poll_with_waker(fd, POLLIN, shared->waker);
        // Covers both a fired waker (0) and a poll error (negative). Either ends the collection
        // and keeps the text gathered so far.
        if (ev <= 0) break;
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          break;
        }
        if (n == 0) break;
        std::lock_guard lock(shared->mu);
        shared->text.append(buf.data(), static_cast<std::size_t>(n));
        // Keeps the newest bytes, counted in bytes; 0 keeps everything. With a limit of 100, 90
        // bytes held and 30 arriving make 120, and the first 20 are erased.
        if (keep_last > 0 && shared->text.size() > keep_last) {
          shared->text.erase(0, shared->text.size() - keep_last);
        }
      }
      ::close(fd);
    }
    std::lock_guard lock(shared->mu);
    // Set on every path out of the thread, a missing descriptor included, so that text_within does
    // not sit out its full limit for a stream that is already over.
    shared->ended = true;
    shared->ended_cv.notify_all();
  });
}

// Returns a copy of what has arrived when the stream ends or the limit passes, whichever comes
// first. The collector keeps running, so a later call can return more.
std::string OutputCollector::text_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  shared_->ended_cv.wait_for(lock, limit, [&] { return shared_->ended; });
  return shared_->text;
}

OutputCollector::~OutputCollector() {
  if (thread_.joinable()) {
    shared_->waker.wake();
    thread_.join();
  }
}

std::string OutputCollector::finish() {
  if (thread_.joinable()) thread_.join();
  // No lock is needed after the join. The text is moved out, so finish is meant to be called once.
  return std::move(shared_->text);
}

// ---------------------------------------------------------------------------
// LineReader

Result<std::optional<std::string>> LineReader::next_line() {
  while (true) {
    auto nl = buffer_.find('\n');
    // The tail of an oversized line ends at this newline. It was counted when the skipping began,
    // so it is only discarded here.
    if (nl != std::string::npos && skipping_) {
      buffer_.erase(0, nl + 1);
      skipping_ = false;
      continue;
    }
    // An unfinished line is dropped as soon as it passes the limit, which bounds the memory a
    // child that never ends its line can take. With a limit of 10, 12 bytes without a newline
    // count one skipped line, and further pieces are discarded without counting again.
    if (nl == std::string::npos && max_line_ > 0 && buffer_.size() > max_line_) {
      if (!skipping_) ++skipped_;
      skipping_ = true;
      buffer_.clear();
    }
    if (nl != std::string::npos) {
      // A line that arrived whole, newline included, never passed through the skipping state and
      // is measured here.
      if (max_line_ > 0 && nl > max_line_) {
        ++skipped_;
        buffer_.erase(0, nl + 1);
        continue;
      }
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (eof_ || !pipe_.is_open()) {
      // The output ended inside an oversized line; its remainder must not be returned as if it
      // were a last line.
      if (skipping_) {
        buffer_.clear();
        skipping_ = false;
      }
      // Otherwise a last line without a newline is still delivered, and the following call finds
      // the buffer empty and reports the end.
      if (buffer_.empty()) return std::optional<std::string>();
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    char buf[kChunk];
    ssize_t n = ::read(pipe_.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_text(errno));
    }
    if (n == 0) {
      eof_ = true;
      pipe_.close();
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// Child

Child::~Child() {
  std::lock_guard lock(mu_);
  if (!reaped_ && pid_ > 0) {
    (void)reap_if_exited_locked();
    if (!reaped_) {
      // Released without a kill: it keeps running, and is reaped when it ends.
      pid_t pid = pid_;
      // The thread takes the id by value because the Child is gone by the time it runs. Its
      // waitpid keeps the ended process from staying behind as a zombie.
      std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  close_fd(pidfd_);
}

// The caller must hold mu_. WNOHANG keeps the lock short: false means the child is still running,
// and once it is reaped later calls return true without asking the system.
Result<bool> Child::reap_if_exited_locked() {
  if (reaped_) return true;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status_from_wait(st);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return fail(sys_text(errno));
  }
}

bool Child::signal_group(int sig) {
  std::lock_guard lock(mu_);
  // After the reap the id may belong to an unrelated process, so nothing is sent. The lock keeps
  // another thread from reaping between this check and the signal.
  if (reaped_ || pid_ <= 0) return false;
  // The group id is the child's id, reserved while the child is unreaped.
  return ::kill(-pid_, sig) == 0;
}

bool Child::kill() { return signal_group(SIGKILL); }

Result<ExitStatus> Child::wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  // Blocks without the lock, so that another thread can still call kill or try_wait while this one
  // waits.
  int err = wait_exited_no_reap(pid_);
  std::lock_guard lock(mu_);
  // Checked before `err`: if another thread reaped the child in the meantime, waitid may have
  // failed with ECHILD although the exit status is known.
  if (reaped_) return status_;
  if (err != 0) return fail(sys_text(err));
  auto done = reap_if_exited_locked();
  if (!done) return fail(done.error().text);
  if (!*done) return fail("等待子进程失败");
  return status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  std::lock_guard lock(mu_);
  auto done = reap_if_exited_locked();
  if (!done) return fail(done.error().text);
  if (!*done) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(status_);
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  while (true) {
    // Asked before the clock, so a zero timeout still makes one check and an exit right at the
    // deadline is not missed.
    auto now_status = try_wait();
    if (!now_status || *now_status) return now_status;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      // An interrupted or finished poll goes round again; the status comes from try_wait and the
      // remaining time is computed afresh.
      if (n < 0 && errno != EINTR) return fail(sys_text(errno));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 5) * 1000));
    }
  }
}

// ---------------------------------------------------------------------------
// spawn

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries of PATH are passed over, so the result does not depend on the
    // current folder.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      // Folders commonly carry the execute bit too, so access alone would accept a folder of that
      // name.
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<std::unique_ptr<Child>> spawn(const Command& command) {
  ignore_sigpipe_process_wide();

  int child_in = -1, child_out = -1, child_err = -1;  // the child's ends
  int our_in = -1, our_out = -1, our_err = -1;        // ours
  // Can run at any point, since close_fd ignores -1 and resets what it closes; no descriptor is
  // closed twice.
  auto cleanup = [&] {
    close_fd(child_in);
    close_fd(child_out);
    close_fd(child_err);
    close_fd(our_in);
    close_fd(our_out);
    close_fd(our_err);
  };
  if (command.stdin_mode == Stdio::kPipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error().text);
    child_in = p->first;
    our_in = p->second;
  }
  if (command.stdout_mode == Stdio::kPipe) {
    auto p = make_pipe();
    if (!p) {
      cleanup();
      return fail(p.error().text);
    }
    our_out = p->first;
    child_out = p->second;
  }
  if (command.stderr_mode == Stdio::kPipe) {
    auto p = make_pipe();
    if (!p) {
      cleanup();
      return fail(p.error().text);
    }
    our_err = p->first;
    child_err = p->second;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // For a pipe, dup2 yields a copy without close-on-exec, which is what lets the stream survive
  // the exec. A mode other than kPipe and kNull adds no action, so the child inherits our stream.
  auto stream = [&](Stdio mode, int child_fd, int target, int null_flags) {
    if (mode == Stdio::kPipe) {
      posix_spawn_file_actions_adddup2(&actions, child_fd, target);
    } else if (mode == Stdio::kNull) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
    }
  };
  stream(command.stdin_mode, child_in, 0, O_RDONLY);
  stream(command.stdout_mode, child_out, 1, O_WRONLY);
  stream(command.stderr_mode, child_err, 2, O_WRONLY);
  // Whatever else is open in the back end (sockets, databases, other
  // children's pipes) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string dir;
  if (command.working_dir && !command.working_dir->empty()) {
    dir = command.working_dir->string();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group numbered by its own id, which signal_group
  // relies on to reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // A blocked signal stays blocked across exec, so a mask inherited from the calling thread could
  // make the child deaf to SIGTERM.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  // A relative path would be looked up from the child's working folder.
  std::string program = command.program.string();
  // A bare name without a slash is left alone, as posix_spawnp looks it up on PATH below.
  if (program.find('/') != std::string::npos && command.program.is_relative()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(command.program, ec);
    if (!ec) program = abs.string();
  }
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_s, which must not change or go away before the spawn call; envp
  // depends on env_s in the same way.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = program.find('/') != std::string::npos
               ? ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the child's ends have to go: while we held a write end, reading the child's
  // output would never reach its end.
  close_fd(child_in);
  close_fd(child_out);
  close_fd(child_err);
  if (rc != 0) {
    cleanup();
    return fail(sys_text(rc));
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->pidfd_ = open_pidfd(pid);
  child->stdin_ = StdinPipe(std::exchange(our_in, -1));
  child->stdout_ = OutputPipe(std::exchange(our_out, -1));
  child->stderr_ = OutputPipe(std::exchange(our_err, -1));
  return child;
}

// ---------------------------------------------------------------------------
// run

std::expected<RunOutput, RunError> run_steps(Command command, const RunOptions& options) {
  // Without a document the child reads from /dev/null and sees the end at once, instead of waiting
  // on our own input.
  command.stdin_mode = options.stdin_document ? Stdio::kPipe : Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  auto started = spawn(command);
  if (!started) return std::unexpected(RunError{RunStep::kStart, started.error().text});
  Child& child = **started;

  // The document is written on its own thread while this one reads. Doing one after the other
  // could deadlock once both pipes are full: the child blocked on its output, we on its input.
  std::optional<StdinFeeder> feeder;
  try {
    if (options.stdin_document) feeder.emplace(child.take_stdin(), *options.stdin_document);
  } catch (const std::system_error& e) {
    abandon_child(child);
    return std::unexpected(RunError{RunStep::kStreams, stream_thread_failure_text(e.what())});
  }

  RunOutput out;
  OutputPipe so = child.take_stdout();
  OutputPipe se = child.take_stderr();
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  if (options.timeout) deadline = clock::now() + *options.timeout;
  char buf[kChunk];
  while (so.is_open() || se.is_open()) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
      if (left.count() <= 0) {
        // The first expiry kills the group and grants a second, shorter deadline for output still
        // in the pipes. With a 5 s timeout the kill comes at 5 s and reading stops at 7 s at the
        // latest.
        if (!out.timed_out) {
          out.timed_out = true;
          child.kill();
          deadline = clock::now() + kDrainAfterKill;
          continue;
        }
        break;  // killed, and a descendant still holds the pipes: stop reading
      }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd fds[2];
    int n = 0;
    if (so.is_open()) fds[n++] = {so.fd(), POLLIN, 0};
    if (se.is_open()) fds[n++] = {se.fd(), POLLIN, 0};
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      child.kill();
      (void)child.wait();
      return std::unexpected(RunError{RunStep::kWait, sys_text(err)});
    }
    for (int i = 0; i < n; ++i) {
      // Any event leads to a read, a hang-up included: bytes left in the pipe come out first, and
      // only then does read return 0 and close it.
      if (fds[i].revents == 0) continue;
      OutputPipe& pipe = fds[i].fd == so.fd() ? so : se;
      std::string& text = &pipe == &so ? out.stdout_text : out.stderr_text;
      ssize_t got = ::read(pipe.fd(), buf, sizeof buf);
      if (got > 0) {
        text.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe.close();
      }
    }
  }
  so.close();
  se.close();

  // A child may close its output and go on running: the timeout holds for
  // its end too.
  if (deadline && !out.timed_out) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
    // A deadline that passed during the last read is raised to 0, which still leaves one check for
    // a child that has just ended.
    auto ended = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (ended && !ended->has_value()) {
      out.timed_out = true;
      child.kill();
    }
  }
  auto status = child.wait();
  if (feeder) {
    // The child has ended: a writer still blocked (a descendant holds the
    // pipe without reading) has nobody left to write for.
    feeder->cancel();
    // Also true when the child exited without reading all its input. This is reported beside the
    // status and does not fail the run.
    out.stdin_incomplete = !feeder->finish().has_value();
  }
  if (!status) return std::unexpected(RunError{RunStep::kWait, status.error().text});
  out.status = *status;
  return out;
}

std::string stream_thread_failure_text(std::string_view reason) {
  return "无法创建读写线程: " + std::string(reason);
}

void abandon_child(Child& child) {
  // Its pipes close with it (or were closed by the refused thread), so a
  // child blocked on its input sees the end and the kill is only the backstop.
  child.take_stdin().close();
  child.take_stdout().close();
  child.take_stderr().close();
  // The wait is bounded only because the kill comes first; it also reaps the child, so no zombie
  // is left.
  child.kill();
  (void)child.wait();
}

void refuse_nth_stream_thread_for_testing(int nth) { g_refused_stream_threads.store(nth < 0 ? 0 : nth); }

Result<RunOutput> run(Command command, const RunOptions& options) {
  auto ran = run_steps(std::move(command), options);
  // Keeps only the text; callers that need to know which step failed use run_steps.
  if (!ran) return fail(std::move(ran.error().text));
  return std::move(*ran);
}

}  // namespace km::platform
