// The job registry: every long job (import batch, case analysis, chat) is
// registered under its id with a handle holding a cancel flag and its current
// child process, so that a cancel command on any thread can stop it.
//
// The runner's side of the cancel protocol:
//   auto child = km::platform::spawn(cmd);           // streams taken out first
//   km::state::set_job_child(*job, std::move(*child));
//   if (job->cancelled()) km::state::kill_job(*job);  // a cancel during start
//   ... read the child's output, checking job->cancelled() ...
//   auto done = km::state::take_job_child(*job);      // only to wait for it
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace km::state {

// One job's shared record; the registry and the runner each hold it.
class JobHandle {
 public:
  // Returns whether the job was cancelled (set once, never cleared).
  bool cancelled() const { return cancelled_.load(std::memory_order_seq_cst); }

 private:
  friend void kill_job(JobHandle& job);
  friend void set_job_child(JobHandle& job, std::unique_ptr<platform::Child> child);
  friend std::unique_ptr<platform::Child> take_job_child(JobHandle& job);
  friend bool job_has_child(JobHandle& job);

  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::unique_ptr<platform::Child> child_;
};

// Sets the cancel flag, then kills the process group of the child in the
// slot, if any; the child stays in the slot. Never fails.
void kill_job(JobHandle& job);
// Puts `child` in the slot. A child already there is released without being
// killed: its handles close and it is reaped in the background when it ends.
void set_job_child(JobHandle& job, std::unique_ptr<platform::Child> child);
// Returns the child in the slot (nullptr when empty) and empties the slot.
std::unique_ptr<platform::Child> take_job_child(JobHandle& job);
// Returns whether a child is in the slot.
bool job_has_child(JobHandle& job);

// ---------------------------------------------------------------------------
// Running one child of a job

// How a job's child ended.
struct JobChildOutcome {
  platform::ExitStatus status;
  std::string stderr_text;
  // The job was cancelled while (or before) the child ran.
  bool cancelled = false;
  // The slot was found empty after the output ended: someone else took the
  // child out, so it was not waited for here (`cancelled` is set too).
  bool child_lost = false;
  // The child stopped reading before the whole input document was written.
  bool stdin_incomplete = false;
  // Reading standard output failed with this system text: the reading ended
  // there, but the child was still waited for and its status is valid.
  std::optional<std::string> read_error;
};

// A failed run_job_child: the step that failed (kWait: the child ran, but
// waiting for its exit failed; a read failure is no error, see `read_error`)
// and the system's text, so a runner can tell a child that never ran from one
// whose end could not be learnt.
struct JobChildError {
  platform::RunStep step = platform::RunStep::kStart;
  std::string text;  // the system's error text
};

// Runs `command` as the job's current child by the cancel protocol: starts
// it, stores it in the slot, kills it at once when the job was cancelled in
// the meantime, feeds `stdin_document` (none: the child's input is empty) on
// its own thread, hands each standard-output line to `on_line` while the job
// is not cancelled, reads standard output to its end (lines after a cancel
// are dropped, never left unread), collects standard error, then takes the
// child out and waits for it. A read failure only ends the reading (see
// `read_error`). Fails when the child cannot be started or waited for, with
// the failing step and the system's text.
[[nodiscard]] std::expected<JobChildOutcome, JobChildError> run_job_child(
    JobHandle& job, platform::Command command, std::optional<std::string> stdin_document,
    const std::function<void(std::string_view line)>& on_line);

// Job id -> handle, under one lock that is held only for one insertion,
// removal or look-up (never while a process is killed or waited for).
class JobRegistry {
 public:
  // Returns a new handle stored under `id`, replacing an entry of that id
  // (its older handle stays valid for its runner but no cancel reaches it).
  std::shared_ptr<JobHandle> register_job(std::string id);
  // Returns whether `id` is registered; when it is, kills that job.
  bool cancel_job(std::string_view id);
  // Returns the handle registered under `id`, or nullptr.
  std::shared_ptr<JobHandle> find(std::string_view id) const;
  // Removes the entry of `id` when it still holds `job` (a newer job under
  // the same id keeps its entry). Returns whether an entry was removed.
  bool remove_job(std::string_view id, const JobHandle& job);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<JobHandle>, std::less<>> jobs_;
};

}  // namespace km::state
