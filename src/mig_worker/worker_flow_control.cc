/*
 * Keeps a total and an available byte count under one mutex; their difference is what running
 * transfers hold. Check subtracts a claim, sleeping and retrying while it does not fit, and Reset
 * adds it back. Reset needs the value Check returned, not the object's size, because the claim may
 * have been cut down.
 */
#include "mig_worker/worker_flow_control.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "log/log.h"

namespace fl::mig_worker {

FlowControl::FlowControl(int64_t total_bytes, int64_t max_multi_size,
                         std::chrono::milliseconds poll_interval)
    : maxMultiSize_(max_multi_size),
      pollInterval_(poll_interval),
      totalBandWidth_(total_bytes),
      availableBandWidth_(total_bytes) {}

int64_t FlowControl::Check(int64_t object_size) {
  if (object_size == -1) return 0;
  int64_t need = std::min(maxMultiSize_, object_size);
  // A negative claim would enlarge the available budget when subtracted, so it becomes 0.
  if (need < 0) need = 0;
  while (true) {
    int64_t left = 0;
    {
      MutexLock l(mutex_);
      // Nothing is claimed: a claim above the whole budget takes all of it.
      // Judged on every pass, so a claim that came while others were held
      // runs once they end instead of waiting for more than the budget.
      if (need > availableBandWidth_ && availableBandWidth_ == totalBandWidth_) {
        // With a total of 100 and a need of 150, the claim shrinks to 100 and leaves 0 available.
        need = std::max<int64_t>(availableBandWidth_, 0);
      }
      if (availableBandWidth_ - need >= 0) {
        availableBandWidth_ -= need;
        return need;
      }
      // Copied under the lock so that the log line can use it after the lock is released.
      left = availableBandWidth_;
    }
    log::WorkerLogger().Debug("bandwidth is insufficient, the task apply for %dB, but there are only %dB left",
                              need, left);
    std::this_thread::sleep_for(pollInterval_);
  }
}

void FlowControl::Reset(int64_t claimed) {
  MutexLock l(mutex_);
  availableBandWidth_ += claimed;
}

Status FlowControl::setTotalQuota(int64_t total_bytes) {
  int64_t old = 0;
  {
    MutexLock l(mutex_);
    old = totalBandWidth_;
    if (total_bytes != old) {
      // Shifting by the difference keeps running claims counted: with 80 of 100 claimed, 20 are
      // available, and a new total of 50 makes that -30.
      availableBandWidth_ += total_bytes - old;
      totalBandWidth_ = total_bytes;
    }
  }
  if (total_bytes == old) {
    log::WorkerLogger().Debug("bandwidth not changed, now is %d B", old);
  } else {
    log::WorkerLogger().Info("client bandwidth is changed %d to %d success!", old, total_bytes);
  }
  return Status::OK();
}

bool FlowControl::HasRoom() const {
  MutexLock l(mutex_);
  return availableBandWidth_ > 0 || availableBandWidth_ == totalBandWidth_;
}

int64_t FlowControl::totalBandWidth() const {
  MutexLock l(mutex_);
  return totalBandWidth_;
}

int64_t FlowControl::availableBandWidth() const {
  MutexLock l(mutex_);
  return availableBandWidth_;
}

int64_t MaxMultiSize(int64_t block_size, int64_t multi_max_concurrency) {
  if (block_size <= 0 || multi_max_concurrency <= 0) return 0;
  // Tested by division because the product itself could overflow, which is undefined for signed
  // integers. The check above keeps the divisor positive.
  if (block_size > std::numeric_limits<int64_t>::max() / multi_max_concurrency) {
    return std::numeric_limits<int64_t>::max();
  }
  return block_size * multi_max_concurrency;
}

}  // namespace fl::mig_worker
