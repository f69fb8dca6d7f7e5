// The job registry and the job handles' child slots.
#include "state/job_registry.h"

namespace km::state {

void kill_job(JobHandle& job) {
  // The flag first: a runner that stores a child after this sees it and
  // kills the child itself.
  job.cancelled_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(job.mu_);
  if (job.child_) job.child_->kill();
}

void set_job_child(JobHandle& job, std::unique_ptr<sidecar::Child> child) {
  std::unique_ptr<sidecar::Child> previous;
  {
    std::lock_guard lock(job.mu_);
    previous = std::exchange(job.child_, std::move(child));
  }
  // Released outside the lock: its handles close, the process runs on.
  previous.reset();
}

std::unique_ptr<sidecar::Child> take_job_child(JobHandle& job) {
  std::lock_guard lock(job.mu_);
  return std::move(job.child_);
}

bool job_has_child(JobHandle& job) {
  std::lock_guard lock(job.mu_);
  return job.child_ != nullptr;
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
