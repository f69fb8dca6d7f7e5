// The blocking worker pool: threads are started when a job finds no idle
// thread (up to the cap) and end after an idle spell above the minimum. The
// threads are detached and counted, so shrinking needs no joining; the
// destructor waits until the count is zero.
#include "lib/router/worker_pool.h"

#include <system_error>
#include <utility>

namespace km::lib {

WorkerPool::WorkerPool(Options options) : options_(options) {
  if (options_.max_threads == 0) options_.max_threads = 1;
  if (options_.min_threads > options_.max_threads) options_.min_threads = options_.max_threads;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return threads_ == 0; });
}

bool WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return true;
  }
  if (threads_ < options_.max_threads) {
    ++threads_;
    try {
      std::thread([this] { run_worker(); }).detach();
    } catch (const std::system_error&) {
      --threads_;  // no thread to be had: a running one takes the job later
      if (threads_ == 0) {
        queue_.pop_back();
        return false;
      }
    }
  }
  wake_.notify_one();
  return true;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::run_worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job captured outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke = wake_.wait_for(lock, options_.idle_timeout,
                                     [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke && threads_ > options_.min_threads) break;
  }
  --threads_;
  all_done_.notify_all();
}

}  // namespace km::lib
