#include "utils/thread_pool.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

namespace fl {

Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Status::Error(ErrorCode::kResourceExhausted,
                         std::string("cannot start a thread: ") + e.what());
  }
}

// One ParallelFor call, shared by its caller and its helper jobs. A helper
// job that starts after every piece was taken finds nothing left and ends
// without touching `piece`, so the batch may outlive its caller's frame.
struct ThreadPool::Batch {
  std::mutex mu;
  std::condition_variable done;
  size_t n = 0;
  const std::function<void(size_t)>* piece = nullptr;
  size_t next = 0;     // guarded by mu
  size_t active = 0;   // pieces running now; guarded by mu
  Status first_error;  // of the lowest piece that threw; guarded by mu
  size_t first_error_piece = 0;

  // Takes pieces until none is left.
  void Run() {
    std::unique_lock<std::mutex> l(mu);
    while (next < n) {
      const size_t i = next++;
      ++active;
      l.unlock();
      Status failed;
      try {
        (*piece)(i);
      } catch (const std::exception& e) {
        failed = Status::Error(ErrorCode::kInternal, "piece " + std::to_string(i) +
                                                         " ended by an exception: " + e.what());
      } catch (...) {
        failed = Status::Error(ErrorCode::kInternal,
                               "piece " + std::to_string(i) + " ended by an unknown exception");
      }
      l.lock();
      if (!failed.ok() && (first_error.ok() || i < first_error_piece)) {
        first_error = std::move(failed);
        first_error_piece = i;
      }
      --active;
    }
    if (active == 0) done.notify_all();
  }
};

ThreadPool::ThreadPool(size_t max_threads, ThreadStarter starter, StartFailure on_start_failure)
    : max_threads_(max_threads),
      starter_(starter ? std::move(starter) : ThreadStarter(StartThread)),
      on_start_failure_(std::move(on_start_failure)) {}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> threads;
  {
    MutexLock l(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

Status ThreadPool::ParallelFor(size_t n, size_t width, const std::function<void(size_t)>& piece) {
  if (n == 0) return Status::OK();
  auto batch = std::make_shared<Batch>();
  batch->n = n;
  batch->piece = &piece;
  const size_t runners = std::min(n, width < 1 ? size_t{1} : width);
  if (runners > 1 && max_threads_ > 0) {
    for (const Status& failure : AddHelpers(batch, runners - 1)) {
      if (on_start_failure_) on_start_failure_(failure);
    }
  }
  batch->Run();
  std::unique_lock<std::mutex> l(batch->mu);
  batch->done.wait(l, [&] { return batch->next >= batch->n && batch->active == 0; });
  return batch->first_error;
}

std::vector<Status> ThreadPool::AddHelpers(const std::shared_ptr<Batch>& batch, size_t helpers) {
  std::vector<Status> failures;
  {
    MutexLock l(mu_);
    for (size_t h = 0; h < helpers; ++h) jobs_.push_back([batch] { batch->Run(); });
    // Every queued job beyond the idle threads wants a thread of its own.
    while (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      Result<std::thread> t = starter_([this] { Loop(); });
      if (!t.ok()) {
        // The threads there are (and the caller) do the work; a later batch
        // tries again.
        failures.push_back(t.status());
        break;
      }
      threads_.push_back(std::move(t).value());
      ++idle_;  // counted as idle until it takes its first job
    }
  }
  cv_.notify_all();
  return failures;
}

size_t ThreadPool::Threads() const {
  MutexLock l(mu_);
  return threads_.size();
}

void ThreadPool::Loop() {
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  --idle_;  // AddHelpers counted this thread as idle before it ran
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      cv_.wait(l);
      --idle_;
    }
    if (jobs_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    try {
      job();
    } catch (...) {
      // Batch::Run catches what a piece throws; nothing else runs here.
    }
    job = nullptr;  // its captures go before the lock is taken again
    l.lock();
  }
}

}  // namespace fl
