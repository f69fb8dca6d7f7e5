// The blocking worker pool of the asynchronous commands: a small set of
// threads of our own that run submitted jobs, growing on demand (a job may
// block for a long time on a download or a child process) up to a cap, and
// shrinking back when threads stay idle.
//
//   WorkerPool pool({.max_threads = 16});
//   pool.submit([] { ... });   // runs on a pool thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace km::lib {

class WorkerPool {
 public:
  struct Options {
    // Threads kept alive while idle.
    std::size_t min_threads = 2;
    // No more threads than this run at once; later jobs wait in the queue.
    std::size_t max_threads = 32;
    // An idle thread above `min_threads` ends after this long.
    std::chrono::milliseconds idle_timeout{10000};
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs every job already queued, then joins the threads.
  ~WorkerPool();

  // Queues `job`; returns false (and drops it) once the pool is shutting down.
  // A job must not throw: the caller wraps it (the router turns a failure
  // into the answer of its command).
  bool submit(std::function<void()> job);

  // Returns the number of live threads (for tests and benchmarks).
  std::size_t thread_count() const;

 private:
  void run_worker();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace km::lib
