#pragma once
// The threads that run request handlers away from the server's event loop, so that a
// handler which blocks (a database query, a run it waits for, an upload it reads)
// never holds up the other connections.
//
// Threads are made when work finds none idle and stay while work keeps coming; one
// idle for `idleFor` ends, down to `keep` threads kept warm. At most `max` run at once;
// work beyond that waits, in order, for a thread to come free. Handlers may wait for
// a long time (a run of a command), so the bound is high: it only keeps a flood of
// requests from making a thread each.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qmt::http {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  WorkerPool(std::size_t keep, std::size_t max, std::chrono::milliseconds idleFor = std::chrono::seconds(30))
      : keep_(keep), max_(max), idleFor_(idleFor) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker thread. After Stop the job is dropped (destroyed unrun).
  void Run(Job job);
  // Drops the work still waiting, lets the running jobs finish and waits for every
  // thread to end. Later Run calls drop their job.
  void Stop();

  // Threads that exist now (tests and benchmarks).
  std::size_t ThreadCount() const;

 private:
  void work();

  const std::size_t keep_;
  const std::size_t max_;
  const std::chrono::milliseconds idleFor_;
  mutable std::mutex mu_;
  std::condition_variable wake_;   // work queued or stopping
  std::condition_variable ended_;  // a thread ended
  std::deque<Job> jobs_;           // guarded by mu_
  std::size_t threads_ = 0;        // guarded by mu_
  std::size_t idle_ = 0;           // guarded by mu_: threads waiting for work
  bool stopping_ = false;          // guarded by mu_
};

}  // namespace qmt::http
