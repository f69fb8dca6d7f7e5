// The blocking worker pool: threads are started when a job finds no idle
// thread (up to the cap) and end after an idle spell above the minimum. The
// threads are detached and counted, so shrinking needs no joining; stopping
// waits until the count is zero, or for a bounded time in `shutdown`.
#include "lib/router/worker_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace km::lib {

WorkerPool::WorkerPool(Options options) : shared_(std::make_shared<Shared>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  if (options.min_threads > options.max_threads) options.min_threads = options.max_threads;
  shared_->options = options;
}

WorkerPool::~WorkerPool() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  if (s.abandoned) return;
  s.stopping = true;
  s.wake.notify_all();
  s.all_done.wait(lock, [&s] { return s.threads == 0; });
}

bool WorkerPool::shutdown(std::chrono::milliseconds grace) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.wake.notify_all();
  const bool ended = s.all_done.wait_for(lock, grace, [&s] { return s.threads == 0; });
  if (!ended) s.abandoned = true;
  return ended;
}

bool WorkerPool::submit(std::function<void()> job) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (s.stopping) return false;
  s.queue.push_back(std::move(job));
  if (s.idle >= s.queue.size()) {
    s.wake.notify_one();
    return true;
  }
  if (s.threads < s.options.max_threads) {
    ++s.threads;
    try {
      std::thread([shared = shared_] { run_worker(shared); }).detach();
    } catch (const std::system_error&) {
      --s.threads;  // no thread to be had: a running one takes the job later
      if (s.threads == 0) {
        s.queue.pop_back();
        return false;
      }
    }
  }
  s.wake.notify_one();
  return true;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

void WorkerPool::run_worker(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (!s.queue.empty()) {
      auto job = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job captured outside the lock
      lock.lock();
      continue;
    }
    if (s.stopping) break;
    ++s.idle;
    const bool woke = s.wake.wait_for(lock, s.options.idle_timeout, [&s] { return s.stopping || !s.queue.empty(); });
    --s.idle;
    if (!woke && s.threads > s.options.min_threads) break;
  }
  --s.threads;
  s.all_done.notify_all();
}

}  // namespace km::lib
