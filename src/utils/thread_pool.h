// ThreadPool: a set of helper threads kept for the life of the pool, for
// work that is split into numbered pieces (the parts of an upload, the
// records of a dispatch round) and run a few at a time.
//
// Starting threads for every batch costs a thread creation per piece of
// work, and a creation that fails (EAGAIN under a pids limit) must not end
// the process. So the pool starts its threads when a batch first needs
// them, up to `max_threads`, and keeps them. A thread that cannot be started
// is reported and the batch runs with the threads there are: the calling
// thread always takes part in its own batch, so a batch completes even when
// the pool has no thread at all.
//
// A piece that throws is caught: the batch goes on with the other pieces
// and returns an error naming the exception; no exception leaves the
// pool and no thread of it ends by one.
//
// Threads: every member function may be called from any thread, several
// batches at once (they share the pool's threads). The destructor waits for
// the helper threads to finish what they run; it must not be called while a
// batch is in progress, nor from a piece.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl {

// Starts a thread running `fn`. Fails (kResourceExhausted) when the system
// refuses a thread.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> fn)>;

// The default ThreadStarter: std::thread, with its std::system_error turned
// into an error.
Result<std::thread> StartThread(std::function<void()> fn);

class ThreadPool {
 public:
  // Called with the error of a thread that could not be started (from the
  // thread whose batch wanted it, without the pool's lock held).
  using StartFailure = std::function<void(const Status&)>;

  explicit ThreadPool(size_t max_threads, ThreadStarter starter = StartThread,
                      StartFailure on_start_failure = nullptr);
  ~ThreadPool() FL_EXCLUDES(mu_);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs piece(0) ... piece(n - 1), each once, at most `width` at the same
  // time: on the calling thread and on up to width - 1 of the pool's
  // threads. Pieces start in index order. Returns when every piece has
  // ended: OK, or an error naming the lowest-numbered piece that threw (the
  // others still ran). A width below 1 counts as 1.
  Status ParallelFor(size_t n, size_t width, const std::function<void(size_t)>& piece)
      FL_EXCLUDES(mu_);

  // Threads started so far (never above max_threads).
  size_t Threads() const FL_EXCLUDES(mu_);
  size_t max_threads() const { return max_threads_; }

 private:
  struct Batch;
  // Queues `helpers` helper jobs for `batch` and starts threads for them
  // while allowed; returns the start failures to report.
  std::vector<Status> AddHelpers(const std::shared_ptr<Batch>& batch, size_t helpers)
      FL_EXCLUDES(mu_);
  void Loop() FL_EXCLUDES(mu_);

  const size_t max_threads_;
  const ThreadStarter starter_;
  const StartFailure on_start_failure_;
  mutable Mutex mu_;
  std::condition_variable cv_;  // waits on mu_.native()
  std::deque<std::function<void()>> jobs_ FL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ FL_GUARDED_BY(mu_);
  size_t idle_ FL_GUARDED_BY(mu_) = 0;  // threads waiting for a job
  bool stopping_ FL_GUARDED_BY(mu_) = false;
};

}  // namespace fl
