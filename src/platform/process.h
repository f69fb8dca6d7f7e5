// The one process module: every side process of the back end (engine
// scripts, core.cli jobs, the chat agent, the MCP service, the court worker,
// local model servers) is started, fed, read, waited for and killed here.
// Its own file because the rules below must hold for every child at once.
//
// Rules every child gets: argv only, never a shell; its own process group, so
// a kill reaches its grandchildren; standard input written on its own thread
// while standard output and error are drained, so a large document cannot
// deadlock; SIGPIPE ignored in this process (a dead child cannot kill the
// back end) and reset to its default in the child; no descriptor of ours
// leaks into it.
//
//   auto cmd = km::platform::build_sidecar_command(python);
//   cmd.args = {"-m", "core.cli", "--config-stdin"};
//   cmd.working_dir = vault_root;
//   auto out = km::platform::run(cmd, {.stdin_document = doc});
//   if (!out) return km::fail(out.error().text);
//   if (!out->status.success()) ...
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.h"

namespace km::platform {

// ---------------------------------------------------------------------------
// Describing a child

// What one standard stream of the child is connected to.
enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe the caller takes from the Child
  kInherit,  // the back end's own stream
};

// A child not yet started: program, arguments and how it runs.
struct Command {
  // The program; a path with a "/" is run as given, a bare name is looked up
  // on PATH (only tests use that: every side process names its program).
  std::filesystem::path program;
  // The arguments after argv[0] (argv[0] is the program as given).
  std::vector<std::string> args;
  // The child's working folder; none keeps the back end's.
  std::optional<std::filesystem::path> working_dir;
  // Variables set (or replaced) on top of the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the inherited environment.
  std::vector<std::string> env_remove;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;

  // Sets (or replaces) one variable.
  Command& set_env(std::string name, std::string value);
};

// Python's UTF-8 switches: every Python child speaks UTF-8 on its streams,
// whatever the user's locale. The scripts under resources/runtime rely on it.
inline constexpr const char* kPythonUtf8Var = "PYTHONUTF8";
inline constexpr const char* kPythonIoEncodingVar = "PYTHONIOENCODING";

// Returns a command for `program` (always the application's Python
// interpreter) with PYTHONUTF8=1 and PYTHONIOENCODING=utf-8 added to the
// inherited environment; arguments, working folder and streams are the
// caller's. Cannot fail.
Command build_sidecar_command(const std::filesystem::path& program);

// ---------------------------------------------------------------------------
// How a child ended

struct ExitStatus {
  // The exit code when the child exited, else -1.
  int code = -1;
  // The signal that ended it, else 0.
  int signal = 0;
  // Returns whether it exited with code 0.
  bool success() const { return signal == 0 && code == 0; }
  // Returns the exit code, or the negated signal number for a death by
  // signal (SIGKILL gives -9): the signed form user texts show, where a
  // plain -1 would hide which signal it was.
  int signed_code() const { return signal != 0 ? -signal : code; }
  bool operator==(const ExitStatus&) const = default;
};

// Returns "exit code 3" / "killed by signal 9" for messages.
std::string describe(const ExitStatus& status);

// ---------------------------------------------------------------------------
// The streams of a running child

// The write end of the child's standard input. Closing it (or destroying it)
// is the child's end of input.
class StdinPipe {
 public:
  StdinPipe() = default;
  explicit StdinPipe(int fd) : fd_(fd) {}
  StdinPipe(StdinPipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StdinPipe& operator=(StdinPipe&& other) noexcept;
  ~StdinPipe() { close(); }
  bool is_open() const { return fd_ >= 0; }
  void close();
  // Writes all of `bytes`, blocking until the child has taken them (for a
  // writer thread of its own that streams frames). Fails with
  // "子进程已关闭标准输入" when the child stopped reading, or the system's text.
  [[nodiscard]] Result<void> write_all(std::string_view bytes);
  // Returns the descriptor and gives up ownership.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The read end of the child's standard output or error.
class OutputPipe {
 public:
  OutputPipe() = default;
  explicit OutputPipe(int fd) : fd_(fd) {}
  OutputPipe(OutputPipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OutputPipe& operator=(OutputPipe&& other) noexcept;
  ~OutputPipe() { close(); }
  bool is_open() const { return fd_ >= 0; }
  void close();
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes one document to a child's standard input on a thread of its own,
// then closes the pipe. A child that exits (or closes its input) before it has
// read everything stops the writer without harm. Destroying the feeder stops
// a writer that is still blocked and waits for its thread. When its thread
// cannot be created the constructor closes the pipe and throws
// std::system_error.
class StdinFeeder {
 public:
  StdinFeeder(StdinPipe pipe, std::string document);
  StdinFeeder(const StdinFeeder&) = delete;
  StdinFeeder& operator=(const StdinFeeder&) = delete;
  ~StdinFeeder();
  // Stops a writer that is still blocked (the child has gone, or the caller
  // gives up); finish() then reports the document as incomplete.
  void cancel();
  // Waits for the writer; returns success when the whole document was
  // written, else the reason ("子进程已关闭标准输入" when the child stopped
  // reading, or the system's error text).
  [[nodiscard]] Result<void> finish();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Reads a child's output stream to its end on a thread of its own and keeps
// it (used for standard error while standard output is read line by line),
// or, with `keep_last` above 0, only its last `keep_last` bytes (a service
// that runs for hours). Destroying it stops the reader and waits for its
// thread. When its thread cannot be created the constructor closes the pipe
// and throws std::system_error.
class OutputCollector {
 public:
  explicit OutputCollector(OutputPipe pipe, std::size_t keep_last = 0);
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;
  ~OutputCollector();
  // Waits for the end of the stream; returns everything read.
  std::string finish();
  // Returns what was read once the stream ended, or what was read so far
  // when it has not ended within `limit` (a descendant of the child may
  // hold the pipe open); the reader goes on in the second case.
  std::string text_within(std::chrono::milliseconds limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Reads a child's output one line at a time (event streams). Lines end at
// "\n"; a "\r" before it is removed; a last line without "\n" is returned too.
// With `max_line_bytes` above 0 a line longer than that is skipped whole
// (its bytes are dropped as they arrive, reading resumes after its "\n"), so
// a child that never ends a line cannot grow the buffer without limit.
class LineReader {
 public:
  explicit LineReader(OutputPipe pipe, std::size_t max_line_bytes = 0)
      : pipe_(std::move(pipe)), max_line_(max_line_bytes) {}
  // Returns the next line, nullopt at the end of the stream, or the system's
  // error text. Blocks until a line or the end arrives.
  [[nodiscard]] Result<std::optional<std::string>> next_line();
  // Returns how many over-long lines were skipped so far.
  std::size_t skipped_lines() const { return skipped_; }

 private:
  OutputPipe pipe_;
  std::string buffer_;
  bool eof_ = false;
  std::size_t max_line_ = 0;
  // The current line is over-long: its bytes are dropped up to its "\n".
  bool skipping_ = false;
  std::size_t skipped_ = 0;
};

// ---------------------------------------------------------------------------
// A running child

// One started child process, the leader of its own process group. Kill and
// wait may be called from different threads. The group is signalled only
// while the child has not been reaped, so a recycled process id is never hit.
// Destroying a Child that was not waited for leaves the process running and
// reaps it in the background once it ends (no zombie stays behind).
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Takes the pipe ends; each can be taken once (later calls give a closed pipe).
  StdinPipe take_stdin() { return std::move(stdin_); }
  OutputPipe take_stdout() { return std::move(stdout_); }
  OutputPipe take_stderr() { return std::move(stderr_); }

  // Sends SIGKILL to the child's whole process group, unless it has been
  // reaped already. Returns whether a signal was sent; never fails.
  bool kill();
  // Sends `sig` to the whole group the same way (a polite SIGTERM, for example).
  bool signal_group(int sig);

  // Waits for the child to end and reaps it; returns its status, or the
  // system's error text. Later calls return the same status.
  [[nodiscard]] Result<ExitStatus> wait();
  // Waits at most `timeout`; nullopt when the child is still running.
  [[nodiscard]] Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Returns the status if the child has ended (reaping it), else nullopt.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();

 private:
  friend Result<std::unique_ptr<Child>> spawn(const Command& command);
  Child() = default;
  // Reaps the child when it has exited; call with mu_ held.
  Result<bool> reap_if_exited_locked();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
  StdinPipe stdin_;
  OutputPipe stdout_;
  OutputPipe stderr_;
};

// Returns the first executable regular file called `name` in the folders of
// $PATH, absolute; none when $PATH has none (or `name` holds a "/"). Empty and
// relative entries are skipped, so the answer never depends on the working
// folder. For desktop tools that live in different places per distribution.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Starts `command`. Fails with the system's error text (a missing program
// gives "No such file or directory").
[[nodiscard]] Result<std::unique_ptr<Child>> spawn(const Command& command);

// ---------------------------------------------------------------------------
// Running a child to completion

struct RunOptions {
  // Written to standard input on its own thread and then closed; none gives
  // the child /dev/null as its input.
  std::optional<std::string> stdin_document;
  // The group is killed when the child has not ended by then.
  std::optional<std::chrono::milliseconds> timeout;
};

struct RunOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  // The child was killed because the timeout passed.
  bool timed_out = false;
  // The child stopped reading before the whole document was written.
  bool stdin_incomplete = false;
};

// The step of a run that failed, for callers whose texts tell a child that
// never started from one whose output or end could not be collected.
enum class RunStep {
  kStart,    // the child could not be started
  kWait,     // reading its output or waiting for its exit failed
  kStreams,  // the child started, but no thread could serve its streams: it
             // was killed and waited for, and its pipes are closed
};

struct RunError {
  RunStep step = RunStep::kStart;
  std::string text;  // the system's error text
};

// Runs `command` with standard output and error captured (its stream modes
// for those two are taken as pipes), feeds the document, waits for the end.
// Fails with the failing step and the system's error text when the child
// cannot be started, read or waited for; a child's own failure is in `status`.
[[nodiscard]] std::expected<RunOutput, RunError> run_steps(Command command, const RunOptions& options = {});

// The same with the step dropped: one text for every failure.
[[nodiscard]] Result<RunOutput> run(Command command, const RunOptions& options = {});

// The text of a stream thread (feeder or collector) that could not be
// created: "无法创建读写线程: {reason}".
std::string stream_thread_failure_text(std::string_view reason);

// Kills and waits for a child whose stream threads could not be created, so
// it is never left running behind a pipe nobody serves. Never fails.
void abandon_child(Child& child);

// Makes the `nth` stream thread (StdinFeeder, OutputCollector) started from
// now on fail as if the system refused it (1: the next one), so the paths
// that handle a refused thread can be driven by tests. Process-wide; 0 turns
// it off.
void refuse_nth_stream_thread_for_testing(int nth);

// Ignores SIGPIPE for the whole process (idempotent). It runs when a program
// that links this module is loaded, and again in spawn, so no writer to a
// closed pipe or socket can end the back end.
void ignore_sigpipe_process_wide();

}  // namespace km::platform
