// The threads of the worker loop: the transfer runners that carry the
// transfers, and the one lease-renewal thread that renews the leases of all
// fetched transfers.
//
// A thread per transfer and another per lease made the worker start and
// tear down two threads for every object; with thousands of small objects a
// second that churn (stack set-up and release, the allocator's per-thread
// caches, scheduler wake-ups) cost more than the copies. Runners are made
// on demand up to a bound and kept; leases are kept on a timetable served by
// one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::mig_worker {

// Runs submitted jobs on at most `max_threads` threads. A thread is started
// when a job arrives and no runner is free, and is kept for later jobs until
// the set is destroyed. A job goes straight to an idle runner, which alone
// is woken (no shared wait for all runners); while none is idle, jobs queue
// and a runner that finishes takes the next one itself, without sleeping.
// Queued jobs start in submission order.
//
// Threads: Submit from any thread. The destructor runs the jobs still
// queued, then joins every runner; it must not be called from a runner.
class TransferRunners {
 public:
  explicit TransferRunners(size_t max_threads);
  ~TransferRunners() FL_EXCLUDES(mu_);
  TransferRunners(const TransferRunners&) = delete;
  TransferRunners& operator=(const TransferRunners&) = delete;

  // Queues `job`. Fails (and drops the job, which has not run) only when no
  // runner exists and none can be started. A job that throws is caught and
  // logged on the worker log; its runner carries on.
  Status Submit(std::function<void()> job) FL_EXCLUDES(mu_);

  // Runner threads started so far.
  size_t Threads() const FL_EXCLUDES(mu_);

 private:
  // An idle runner sleeps on its own condition; Submit wakes exactly the
  // one it handed a job to. (A semaphore would spin and yield first.)
  struct Runner {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
    // Set by Submit while the runner is idle, before it is woken; read by
    // the runner after.
    std::function<void()> job;
    void Wake() {
      {
        std::lock_guard<std::mutex> l(mu);
        woken = true;
      }
      cv.notify_one();
    }
    void Sleep() {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [this] { return woken; });
      woken = false;
    }
  };
  void Loop(Runner* self) FL_EXCLUDES(mu_);

  const size_t max_threads_;
  mutable Mutex mu_;
  std::deque<std::function<void()>> jobs_ FL_GUARDED_BY(mu_);  // while no runner is idle
  std::vector<std::thread> threads_ FL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Runner>> runners_ FL_GUARDED_BY(mu_);
  std::vector<Runner*> idle_ FL_GUARDED_BY(mu_);  // waiting for a job, latest last
  bool stopping_ FL_GUARDED_BY(mu_) = false;
};

// Keeps the leases of fetched transfers alive from one thread, from the
// fetch until the transfer ends. A lease that began at `leased_at` is
// renewed `interval` after that, then `interval` after each of its renewals
// has ended, until it is stopped; a transfer shorter than the interval is
// never renewed. Renewals of different leases are made one after another in
// the order they fall due; a renewal that fails is the callback's to log,
// and renewing goes on.
//
// The renewal thread sleeps until the earliest renewal is due and is woken
// only when a lease added falls due before that, so adding and ending
// leases costs no thread hand-off while no renewal is due.
//
// Threads: every method from any thread. The renewal thread is started with
// the first lease and ends with the destructor, which waits for a renewal
// in flight and drops leases still held.
class LeaseRenewer {
 public:
  using Ticket = uint64_t;
  using Clock = std::chrono::steady_clock;
  // Renews the lease of transfer `id`; `logid` is the transfer's log id.
  // Returns true when the task server accepted the renewal.
  using RenewFn = std::function<bool(const std::string& id, uint32_t logid)>;

  LeaseRenewer(std::chrono::milliseconds interval, RenewFn renew);
  ~LeaseRenewer() FL_EXCLUDES(mu_);
  LeaseRenewer(const LeaseRenewer&) = delete;
  LeaseRenewer& operator=(const LeaseRenewer&) = delete;

  // Starts keeping the lease of `id`, which began at `leased_at`. Fails when
  // the renewal thread cannot be started; the lease is then not renewed at
  // all and needs no Finish.
  Result<Ticket> Add(std::string id, uint32_t logid, Clock::time_point leased_at) FL_EXCLUDES(mu_);
  // No renewal of `t` starts after this returns; one already in flight may
  // still run to its end. Returns when the lease last began: `leased_at`,
  // or when the latest accepted renewal was sent. Returns at once.
  Clock::time_point Signal(Ticket t) FL_EXCLUDES(mu_);
  // Signal, then waits for a renewal of `t` in flight and forgets `t`.
  // After it returns the callback is never called for `t` again.
  void Finish(Ticket t) FL_EXCLUDES(mu_);

  // Leases held now (added and not finished).
  size_t Leases() const FL_EXCLUDES(mu_);

 private:
  struct Lease {
    std::string id;
    uint32_t logid = 0;
    Clock::time_point due;
    Clock::time_point began;  // leased_at, or the send of the latest accepted renewal
    bool stopped = false;
    bool in_flight = false;
  };
  void Loop() FL_EXCLUDES(mu_);
  void StopLocked(Ticket t) FL_REQUIRES(mu_);

  const std::chrono::milliseconds interval_;
  const RenewFn renew_;
  mutable Mutex mu_;
  std::condition_variable cv_;       // the renewal thread waits here
  std::condition_variable done_cv_;  // Finish waits here for a renewal to end
  std::map<Ticket, Lease> leases_ FL_GUARDED_BY(mu_);
  // Leases not stopped, by due time.
  std::set<std::pair<Clock::time_point, Ticket>> timetable_ FL_GUARDED_BY(mu_);
  // When the renewal thread wakes up by itself: time_point::max() while it
  // waits without a limit, time_point::min() while it is not waiting (it
  // looks at the timetable before it waits again).
  Clock::time_point wakes_at_ FL_GUARDED_BY(mu_) = Clock::time_point::min();
  int waiting_finishers_ FL_GUARDED_BY(mu_) = 0;
  Ticket next_ FL_GUARDED_BY(mu_) = 1;
  bool stopping_ FL_GUARDED_BY(mu_) = false;
  std::thread thread_ FL_GUARDED_BY(mu_);
};

}  // namespace fl::mig_worker
