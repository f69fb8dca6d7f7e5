// The blocking worker pool of the asynchronous commands: a small set of
// threads of our own that run submitted jobs, growing on demand (a job may
// block for a long time on a download or a child process) up to a cap, and
// shrinking back when threads stay idle.
//
//   WorkerPool pool({.max_threads = 16});
//   pool.submit([] { ... });   // runs on a pool thread
//   pool.shutdown(std::chrono::seconds(2));  // an exit never waits longer
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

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
  // Runs every job already queued, then waits for the threads to end; after
  // a shutdown that gave up, returns at once instead.
  ~WorkerPool();

  // Queues `job`; returns false (and drops it) once the pool is shutting down.
  // A job must not throw: the caller wraps it (the router turns a failure
  // into the answer of its command).
  bool submit(std::function<void()> job);

  // Stops taking jobs and waits at most `grace` for the threads to finish
  // the jobs already queued. Returns true when every thread has ended; false
  // when a job is still running, which then finishes on its own (the threads
  // keep what they share alive) while the caller goes on, e.g. to exit.
  bool shutdown(std::chrono::milliseconds grace);

  // Returns the number of live threads (for tests and benchmarks).
  std::size_t thread_count() const;

 private:
  // What the threads share; each thread holds it, so a pool that gave up
  // waiting may go away before its last thread does.
  struct Shared {
    Options options;
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable all_done;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
    bool abandoned = false;
  };
  static void run_worker(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace km::lib
