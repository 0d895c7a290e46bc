// FlowControl: the worker's byte budget for object data in flight.
//
// Every transfer claims budget for its object before it starts (Check) and
// gives exactly that claim back when it ends (Reset). A claim is the smaller
// of the object's size and maxMultiSize, the most part data one transfer
// holds at once; an unknown size (-1) claims nothing. A claim larger than the
// whole budget takes the whole budget when nothing else is claimed, so one
// large transfer always runs alone rather than never. A budget of 0 makes
// every claim 0 and limits nothing.
//
// The total follows configuration reloads (setTotalQuota). Lowering it below
// what is claimed leaves the available budget negative until enough
// transfers end; claims already made are never revoked.
//
// Threads: every member may be called from any thread. The lock guards only
// the two counters and is never held while sleeping or logging; a short
// claim waits by polling every pollInterval (200 ms in production).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::mig_worker {

inline constexpr std::chrono::milliseconds kBudgetPollInterval{200};

class FlowControl {
 public:
  // A budget of `total_bytes` (0 or more) with claims capped at
  // `max_multi_size` bytes.
  FlowControl(int64_t total_bytes, int64_t max_multi_size,
              std::chrono::milliseconds poll_interval = kBudgetPollInterval);
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  // Claims budget for an object of `object_size` bytes, waiting while the
  // budget is short; returns the amount claimed (0 for size -1).
  int64_t Check(int64_t object_size) FL_EXCLUDES(mutex_);
  // Gives back `claimed`, the value a Check returned.
  void Reset(int64_t claimed) FL_EXCLUDES(mutex_);
  // Resizes the budget to `total_bytes`. Never fails.
  Status setTotalQuota(int64_t total_bytes) FL_EXCLUDES(mutex_);

  // True while a claim may be admitted without waiting for another to end:
  // some of the budget is unclaimed, or nothing is claimed (which covers a
  // budget of 0, which limits nothing).
  bool HasRoom() const FL_EXCLUDES(mutex_);
  // How often a short claim looks again.
  std::chrono::milliseconds pollInterval() const { return pollInterval_; }

  int64_t totalBandWidth() const FL_EXCLUDES(mutex_);
  int64_t availableBandWidth() const FL_EXCLUDES(mutex_);
  int64_t maxMultiSize() const { return maxMultiSize_; }

 private:
  const int64_t maxMultiSize_;
  const std::chrono::milliseconds pollInterval_;
  mutable Mutex mutex_;
  int64_t totalBandWidth_ FL_GUARDED_BY(mutex_);
  int64_t availableBandWidth_ FL_GUARDED_BY(mutex_);
};

// BlockSize x MultiMaxConcurrency, saturated at the int64 maximum.
int64_t MaxMultiSize(int64_t block_size, int64_t multi_max_concurrency);

}  // namespace fl::mig_worker
