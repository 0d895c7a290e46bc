// FlowControl: the task manager's admission quotas. Limits how many
// transfers and how many bytes enter the task manager per second, measured
// over a repeating window of FlowcontrolInterval seconds: by the k-th second
// of a window at most k seconds' worth of transfers and bytes has been
// admitted (one object larger than the whole allowance so far may pass).
//
// Threads: Check runs on the dispatch threads while they hold a task pool's
// mutex; setTotalQuota runs on the configuration reload thread. The
// flow-control mutex guards every entry's quota, totals and window start; it
// is innermost in the agent's lock order (after the task pool mutex) and is
// held only inside these calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/quota_cfg.h"
#include "common/task.h"
#include "common/transfer_codes.h"
#include "utils/clock.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::common {

// Quota state of one task type.
struct TaskTypeQuota {
  QuotaCfg totalQuota;         // the quota in force
  QuotaCfg totalAddUp;         // admitted in the current window (Qps, Bandwidth)
  int64_t baseTimesecond = 0;  // start of the current window, Unix seconds
};

class FlowControl {
 public:
  // One entry, for MIGRATION_TASK_TYPE, with `quota` in force, zero totals
  // and a window starting now. `clock` must outlive the object.
  FlowControl(const QuotaCfg& quota, Clock* clock);
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  // Admits or refuses transfer `t` (its Type and ObjectSize). Admission
  // charges one transfer and ObjectSize bytes to the current window and
  // answers CODE_OK. Refusals charge nothing and answer
  // CODE_TASK_QUOTA_REACHED with "reach quota" (a zero Qps or Bandwidth),
  // "task qps reach quota" or "task bandwith reach quota". A type without
  // an entry is not limited.
  CodeError Check(const TransferTask& t) FL_EXCLUDES(mu_);

  // The first Unix second at which Check would admit `t` if nothing else
  // were admitted meanwhile: now when it would pass at once, a later second
  // of the current window once its allowance has grown enough, or the start
  // of the next window. nullopt when it never would (a zero or negative Qps
  // or Bandwidth). Charges nothing. The dispatch uses it to offer a refused
  // transfer again as soon as the allowance allows, rather than at a fixed
  // pace that would leave allowance unused.
  std::optional<int64_t> EarliestAdmission(const TransferTask& t) const FL_EXCLUDES(mu_);

  // Replaces all three fields of the quota of `type`, keeping the window
  // start and totals; applies from the next Check. Error "no such task type
  // %d" for a type without an entry.
  Status setTotalQuota(const QuotaCfg& quota, TaskType type) FL_EXCLUDES(mu_);

  // The clock of the windows.
  Clock* clock() const { return clock_; }

  // The quota in force for `type`; nullopt for a type without an entry.
  std::optional<QuotaCfg> TotalQuota(TaskType type) const FL_EXCLUDES(mu_);
  // A copy of the whole state of `type` (quota, totals, window start).
  std::optional<TaskTypeQuota> State(TaskType type) const FL_EXCLUDES(mu_);

 private:
  // Position of `type`'s entry in quotas_, or -1; needs no lock.
  int IndexOf(TaskType type) const;

  // Constant after construction: which task types have an entry, and where.
  Clock* const clock_;
  const std::map<TaskType, size_t> index_;

  mutable Mutex mu_;
  std::vector<TaskTypeQuota> quotas_ FL_GUARDED_BY(mu_);  // one entry per index_ key
};

// A FlowControl for `quota` (Qps, Bandwidth in bytes per second, window in
// seconds) reading time from `clock`.
std::unique_ptr<FlowControl> NewFlowControl(const QuotaCfg& quota, Clock* clock = SystemClock());

}  // namespace fl::common
