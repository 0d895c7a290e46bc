/*
 * Carries transfer jobs on a bounded set of kept threads and renews leases from one timer thread.
 * A job takes one of two paths: Submit puts it straight into an idle runner's own slot, or queues
 * it in jobs_, which Loop drains before a runner may go idle or end. Leases live in leases_, while
 * timetable_ orders the pending renewals by due time. The renewal loop takes an entry out, calls
 * the callback with the lock released, and puts the entry back unless the lease was stopped
 * meanwhile. Finish relies on the in_flight flag to know when the lease may be erased.
 */
#include "mig_worker/migration_worker_threads.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "log/log.h"

namespace fl::mig_worker {

// A bound of 0 is raised to 1; otherwise Submit would queue jobs that no thread ever takes and
// still return OK.
TransferRunners::TransferRunners(size_t max_threads)
    : max_threads_(max_threads < 1 ? 1 : max_threads) {}

TransferRunners::~TransferRunners() {
  std::vector<std::thread> threads;
  std::vector<Runner*> idle;
  {
    MutexLock l(mu_);
    stopping_ = true;
    // Taken out of the members so that the joins run without mu_, which Loop needs to see
    // stopping_. The Runner objects stay in runners_ until the joins are over.
    threads.swap(threads_);
    idle.swap(idle_);
  }
  // Woken without a job, an idle runner ends; the busy ones run what is
  // queued first.
  for (Runner* r : idle) r->Wake();
  for (std::thread& t : threads) t.join();
}

Status TransferRunners::Submit(std::function<void()> job) {
  Runner* r = nullptr;
  {
    MutexLock l(mu_);
    if (idle_.empty()) {
      jobs_.push_back(std::move(job));
      // Every queued job needs a runner; one that frees up takes it, or a
      // new one while there may be more.
      if (threads_.size() < max_threads_) {
        try {
          auto runner = std::make_unique<Runner>();
          Runner* self = runner.get();
          // The new thread blocks on mu_ until Submit returns, then looks in jobs_ like any other
          // runner. If a busy runner took the job first, it goes idle.
          threads_.emplace_back([this, self] { Loop(self); });
          runners_.push_back(std::move(runner));
        } catch (const std::system_error& e) {
          if (threads_.empty()) {
            // mu_ has been held since the push, so the last entry is still this job.
            jobs_.pop_back();
            return Status::Error(ErrorCode::kResourceExhausted,
                                 std::string("cannot start a transfer runner: ") + e.what());
          }
          // The runners there are take it when one frees up.
          log::WorkerLogger()
              .Warn("cannot start another transfer runner (%d run): %s", threads_.size(), e.what())
              .IgnoreError();
        }
      }
      return Status::OK();
    }
    // The runner idle longest ago stays asleep; the latest one is warmest.
    r = idle_.back();
    idle_.pop_back();
    // Written without the runner's own mutex: popping it from idle_ under mu_ leaves this call as
    // the only writer, and Wake and Sleep order the write before the runner's read.
    r->job = std::move(job);
  }
  r->Wake();
  return Status::OK();
}

size_t TransferRunners::Threads() const {
  MutexLock l(mu_);
  return threads_.size();
}

void TransferRunners::Loop(Runner* self) {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock l(mu_);
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        // Listed before it sleeps, so a Wake may come first; the woken flag keeps it from being
        // lost.
        idle_.push_back(self);
      }
    }
    if (!job) {
      // Submit sets the job before it wakes this runner; the destructor
      // wakes it without one.
      self->Sleep();
      job = std::move(self->job);
      // A moved-from std::function has an unspecified value, so it is cleared; a stale one would
      // make the destructor's wake look like a job.
      self->job = nullptr;
      if (!job) return;
    }
    try {
      job();
    } catch (const std::exception& e) {
      log::WorkerLogger()
          .Error("transfer runner: job ended by exception: %s", e.what())
          .IgnoreError();
    } catch (...) {
      log::WorkerLogger().Error("transfer runner: job ended by an unknown exception").IgnoreError();
    }
  }
}

namespace {

// Bounded so that adding it to a clock reading cannot overflow.
constexpr std::chrono::milliseconds kMaxRenewInterval{int64_t{10} * 365 * 24 * 3600 * 1000};

}  // namespace

LeaseRenewer::LeaseRenewer(std::chrono::milliseconds interval, RenewFn renew)
    : interval_(std::clamp(interval, std::chrono::milliseconds(0), kMaxRenewInterval)),
      renew_(std::move(renew)) {}

LeaseRenewer::~LeaseRenewer() {
  std::thread t;
  {
    MutexLock l(mu_);
    stopping_ = true;
    // Left non-joinable when no lease was ever added.
    t.swap(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

Result<LeaseRenewer::Ticket> LeaseRenewer::Add(std::string id, uint32_t logid,
                                               Clock::time_point leased_at) {
  MutexLock l(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& e) {
      return Status::Error(ErrorCode::kResourceExhausted,
                           std::string("cannot start the lease renewal thread: ") + e.what());
    }
  }
  const Ticket t = next_++;
  Lease& lease = leases_[t];
  lease.id = std::move(id);
  lease.logid = logid;
  lease.began = leased_at;
  lease.due = leased_at + interval_;
  timetable_.emplace(lease.due, t);
  // Only a lease due before the thread wakes by itself needs it woken.
  if (lease.due < wakes_at_) cv_.notify_one();
  return t;
}

void LeaseRenewer::StopLocked(Ticket t) {
  auto it = leases_.find(t);
  if (it == leases_.end() || it->second.stopped) return;
  // During a renewal the timetable entry is already gone, so the erase finds nothing and this flag
  // is what stops Loop from scheduling another.
  it->second.stopped = true;
  timetable_.erase({it->second.due, t});
}

LeaseRenewer::Clock::time_point LeaseRenewer::Signal(Ticket t) {
  MutexLock l(mu_);
  StopLocked(t);
  auto it = leases_.find(t);
  return it == leases_.end() ? Clock::time_point::min() : it->second.began;
}

void LeaseRenewer::Finish(Ticket t) {
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  StopLocked(t);
  auto it = leases_.find(t);
  if (it == leases_.end()) return;
  if (it->second.in_flight) {
    ++waiting_finishers_;
    done_cv_.wait(l, [&]() FL_NO_THREAD_SAFETY_ANALYSIS { return !it->second.in_flight; });
    --waiting_finishers_;
  }
  leases_.erase(it);
}

size_t LeaseRenewer::Leases() const {
  MutexLock l(mu_);
  return leases_.size();
}

void LeaseRenewer::Loop() {
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  while (!stopping_) {
    if (timetable_.empty()) {
      wakes_at_ = Clock::time_point::max();
      cv_.wait(l);
      wakes_at_ = Clock::time_point::min();
      continue;
    }
    // A copy, since the entry is erased below while t is still needed.
    const auto [due, t] = *timetable_.begin();
    if (due > Clock::now()) {
      wakes_at_ = due;
      cv_.wait_until(l, due);
      wakes_at_ = Clock::time_point::min();
      continue;
    }
    timetable_.erase(timetable_.begin());
    Lease& lease = leases_.at(t);  // stays put: Finish waits while in flight
    lease.in_flight = true;
    l.unlock();
    // Read before the call, so a slow answer never makes the lease look younger than it is.
    const Clock::time_point sent = Clock::now();
    bool accepted = false;
    try {
      accepted = renew_(lease.id, lease.logid);
    } catch (const std::exception& e) {
      log::WorkerLogger()
          .Error("[logid:%d] renew task error: %s", lease.logid, e.what())
          .IgnoreError();
    } catch (...) {
      log::WorkerLogger()
          .Error("[logid:%d] renew task error: unknown exception", lease.logid)
          .IgnoreError();
    }
    l.lock();
    lease.in_flight = false;
    if (accepted && lease.began < sent) lease.began = sent;
    if (!lease.stopped) {
      // With a 10 s interval, a lease begun at 0 s whose accepted renewal runs from 10 s to 12 s
      // has began = 10 s and is next due at 22 s.
      lease.due = Clock::now() + interval_;
      timetable_.emplace(lease.due, t);
    }
    if (waiting_finishers_ > 0) done_cv_.notify_all();
  }
}

}  // namespace fl::mig_worker
