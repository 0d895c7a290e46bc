#include "common/flow_control.h"

#include <algorithm>
#include <limits>

#include "utils/strformat.h"

namespace fl::common {
namespace {

// k x per_second, saturated: a huge configured quota must not wrap around
// into a negative allowance.
int64_t Allowance(int64_t k, int64_t per_second) {
  int64_t out = 0;
  if (__builtin_mul_overflow(k, per_second, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Smallest k >= 1 with k x per_second >= need (per_second > 0).
int64_t SecondsFor(int64_t need, int64_t per_second) {
  if (need <= per_second) return 1;
  return need / per_second + (need % per_second != 0 ? 1 : 0);
}

}  // namespace

FlowControl::FlowControl(const QuotaCfg& quota, Clock* clock)
    : clock_(clock), index_{{MIGRATION_TASK_TYPE, 0}} {
  TaskTypeQuota q;
  q.totalQuota = quota;
  q.baseTimesecond = clock_->NowUnix();
  MutexLock l(mu_);
  quotas_.push_back(q);
}

int FlowControl::IndexOf(TaskType type) const {
  auto it = index_.find(type);
  return it == index_.end() ? -1 : static_cast<int>(it->second);
}

CodeError FlowControl::Check(const TransferTask& t) {
  const int i = IndexOf(t.Type);
  if (i < 0) return {};
  const int64_t size = t.ObjectSize;

  MutexLock l(mu_);
  TaskTypeQuota& q = quotas_[static_cast<size_t>(i)];
  if (q.totalQuota.Qps == 0 || q.totalQuota.Bandwidth == 0) {
    return {CODE_TASK_QUOTA_REACHED, Status::Error("reach quota")};
  }
  const int64_t now = clock_->NowUnix();
  int64_t elapsed = now - q.baseTimesecond;
  // A wall clock stepped backwards would otherwise leave the window with a
  // zero or negative allowance until the clock caught up again; start a new
  // window instead.
  if (elapsed >= q.totalQuota.FlowcontrolInterval || elapsed < 0) {
    q.baseTimesecond = now;
    q.totalAddUp.Qps = 0;
    q.totalAddUp.Bandwidth = 0;
    elapsed = 0;
  }
  const int64_t k = elapsed + 1;
  const int64_t allowed_qps = Allowance(k, q.totalQuota.Qps);
  const int64_t allowed_bytes = Allowance(k, q.totalQuota.Bandwidth);

  if (q.totalAddUp.Qps + 1 > allowed_qps) {
    return {CODE_TASK_QUOTA_REACHED, Status::Error("task qps reach quota")};
  }
  // An object at least as large as the whole allowance so far could never
  // pass the plain test; it is let through once the window has no bytes
  // charged beyond the allowance.
  const bool over = size < allowed_bytes
                        ? SaturatingAdd(q.totalAddUp.Bandwidth, size) > allowed_bytes
                        : q.totalAddUp.Bandwidth >= allowed_bytes;
  if (over) return {CODE_TASK_QUOTA_REACHED, Status::Error("task bandwith reach quota")};

  q.totalAddUp.Qps += 1;
  q.totalAddUp.Bandwidth = SaturatingAdd(q.totalAddUp.Bandwidth, size);
  return {};
}

std::optional<int64_t> FlowControl::EarliestAdmission(const TransferTask& t) const {
  const int i = IndexOf(t.Type);
  const int64_t now = clock_->NowUnix();
  if (i < 0) return now;
  const int64_t size = t.ObjectSize;

  MutexLock l(mu_);
  const TaskTypeQuota& q = quotas_[static_cast<size_t>(i)];
  const int64_t qps = q.totalQuota.Qps;
  const int64_t bw = q.totalQuota.Bandwidth;
  if (qps <= 0 || bw <= 0) return std::nullopt;
  const int64_t elapsed = now - q.baseTimesecond;
  const int64_t interval = q.totalQuota.FlowcontrolInterval;
  // Check would start a new window now: a fresh window admits any transfer.
  if (elapsed >= interval || elapsed < 0) return now;
  const int64_t used_qps = q.totalAddUp.Qps;
  const int64_t used_bytes = q.totalAddUp.Bandwidth;

  // The second k of the window (counted from 1) from which the count fits.
  int64_t k = std::max(elapsed + 1, SecondsFor(SaturatingAdd(used_qps, 1), qps));
  // Bytes, by Check's two rules. An object at least as large as the
  // allowance k x bw passes once fewer than k x bw bytes are charged, i.e.
  // for k in (used_bytes / bw, size / bw]; any other needs
  // used_bytes + size <= k x bw, which stays true once reached.
  const int64_t oversized_from = std::max(k, used_bytes / bw + 1);
  if (size >= 0 && oversized_from <= size / bw) {
    k = oversized_from;
  } else {
    k = std::max(k, SecondsFor(SaturatingAdd(used_bytes, std::max<int64_t>(size, 0)), bw));
  }
  // Past the window's last second the next window admits it at its start.
  if (k > interval) return SaturatingAdd(q.baseTimesecond, interval);
  return SaturatingAdd(q.baseTimesecond, k - 1);
}

Status FlowControl::setTotalQuota(const QuotaCfg& quota, TaskType type) {
  const int i = IndexOf(type);
  if (i < 0) return Status::Error(Sprintf("no such task type %d", type));
  MutexLock l(mu_);
  quotas_[static_cast<size_t>(i)].totalQuota = quota;
  return Status::OK();
}

std::optional<QuotaCfg> FlowControl::TotalQuota(TaskType type) const {
  const int i = IndexOf(type);
  if (i < 0) return std::nullopt;
  MutexLock l(mu_);
  return quotas_[static_cast<size_t>(i)].totalQuota;
}

std::optional<TaskTypeQuota> FlowControl::State(TaskType type) const {
  const int i = IndexOf(type);
  if (i < 0) return std::nullopt;
  MutexLock l(mu_);
  return quotas_[static_cast<size_t>(i)];
}

std::unique_ptr<FlowControl> NewFlowControl(const QuotaCfg& quota, Clock* clock) {
  return std::make_unique<FlowControl>(quota, clock);
}

}  // namespace fl::common
