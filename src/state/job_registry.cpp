// The job registry and the job handles' child slots.
#include "state/job_registry.h"

#include <system_error>

namespace km::state {

void kill_job(JobHandle& job) {
  // The flag first: a runner that stores a child after this sees it and
  // kills the child itself.
  job.cancelled_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(job.mu_);
  if (job.child_) job.child_->kill();
}

void set_job_child(JobHandle& job, std::unique_ptr<platform::Child> child) {
  std::unique_ptr<platform::Child> previous;
  {
    std::lock_guard lock(job.mu_);
    previous = std::exchange(job.child_, std::move(child));
  }
  // Released outside the lock: its handles close, the process runs on.
  previous.reset();
}

std::unique_ptr<platform::Child> take_job_child(JobHandle& job) {
  std::lock_guard lock(job.mu_);
  return std::move(job.child_);
}

bool job_has_child(JobHandle& job) {
  std::lock_guard lock(job.mu_);
  return job.child_ != nullptr;
}

std::expected<JobChildOutcome, JobChildError> run_job_child(
    JobHandle& job, platform::Command command, std::optional<std::string> stdin_document,
    const std::function<void(std::string_view line)>& on_line) {
  command.stdin_mode = stdin_document ? platform::Stdio::kPipe : platform::Stdio::kNull;
  command.stdout_mode = platform::Stdio::kPipe;
  command.stderr_mode = platform::Stdio::kPipe;
  auto started = platform::spawn(command);
  if (!started) return std::unexpected(JobChildError{platform::RunStep::kStart, started.error().text});
  std::unique_ptr<platform::Child> child = std::move(*started);
  std::optional<platform::StdinFeeder> feeder;
  std::optional<platform::OutputCollector> error_reader;
  try {
    if (stdin_document) feeder.emplace(child->take_stdin(), std::move(*stdin_document));
    error_reader.emplace(child->take_stderr());
  } catch (const std::system_error& e) {
    // Without its threads the child would wait on its input for ever.
    if (feeder) feeder->cancel();
    platform::abandon_child(*child);
    feeder.reset();
    return std::unexpected(JobChildError{platform::RunStep::kStreams, platform::stream_thread_failure_text(e.what())});
  }
  platform::OutputCollector& errors = *error_reader;

  JobChildOutcome outcome;
  {
    platform::LineReader lines(child->take_stdout());
    set_job_child(job, std::move(child));
    // A cancel between the start and the store found an empty slot.
    if (job.cancelled()) kill_job(job);

    // Read to the end even after a cancel: the kill closes the stream soon,
    // and a child is never left blocked on a full pipe before the wait.
    while (true) {
      auto line = lines.next_line();
      if (!line) {
        // Closing our end (when `lines` goes) turns the child's later writes
        // into errors instead of a block; its exit still decides the outcome.
        outcome.read_error = line.error().text;
        break;
      }
      if (!*line) break;
      if (!job.cancelled() && on_line) on_line(**line);
    }
  }

  std::unique_ptr<platform::Child> done = take_job_child(job);
  if (!done) {
    outcome.cancelled = true;
    outcome.child_lost = true;
    if (feeder) feeder->cancel();
    outcome.stderr_text = errors.finish();
    return outcome;
  }
  auto status = done->wait();
  // A child whose end could not be learnt may still hold standard error
  // open; it is not left running behind a failed item.
  if (!status) done->kill();
  if (feeder) {
    feeder->cancel();
    outcome.stdin_incomplete = !feeder->finish().has_value();
  }
  outcome.stderr_text = errors.finish();
  if (!status) return std::unexpected(JobChildError{platform::RunStep::kWait, status.error().text});
  outcome.status = *status;
  outcome.cancelled = job.cancelled();
  return outcome;
}

std::shared_ptr<JobHandle> JobRegistry::register_job(std::string id) {
  auto handle = std::make_shared<JobHandle>();
  std::lock_guard lock(mu_);
  jobs_.insert_or_assign(std::move(id), handle);
  return handle;
}

bool JobRegistry::cancel_job(std::string_view id) {
  std::shared_ptr<JobHandle> handle = find(id);
  if (!handle) return false;
  kill_job(*handle);
  return true;
}

std::shared_ptr<JobHandle> JobRegistry::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

bool JobRegistry::remove_job(std::string_view id, const JobHandle& job) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.get() != &job) return false;
  jobs_.erase(it);
  return true;
}

std::size_t JobRegistry::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace km::state
