// AgentGenerator: the update loop. Each pass counts every record's finished
// transfers in line order up to the first unfinished one, reports counts,
// failed objects and the checkpoint in one update call, and applies the
// answer (next slice, refreshed URL, dispatch-done flag).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

#include "agent/task_generator.h"
#include "common/metrics.h"
#include "log/log.h"
#include "utils/strformat.h"

namespace fl::agent {
namespace {

log::Logger& Log() { return log::AgentLogger(); }

// Overflow needs two operands of the same sign, so the sign of `b` alone tells which end was
// passed: the 64-bit maximum plus 1 stays at the maximum, and the minimum plus -1 stays at the
// minimum.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

}  // namespace

// stop_ is tested again after the pass so that a stop arriving during the request skips the pause;
// one arriving during the pause ends the loop at the `while` test.
void AgentGenerator::TaskUpdateLoop() {
  while (!stop_.load()) {
    UpdateOnce();
    if (stop_.load()) break;
    Pause(options_.update_pause);
  }
}

// A failed update is only logged. The counts sent are running totals and the failed names stay in
// UnsentFailed, so the next pass sends everything again.
void AgentGenerator::UpdateOnce() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<UpdateTaskReqItem> items = updateDispatchCheckPoint();
  if (!items.empty()) {
    if (Status st = taskUpdate(items); !st.ok()) {
      Log().Error("query server update task err: %s", st).IgnoreError();
    }
  }
  Log().Info("end of a round of update tasks in %f seconds",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// Copies what the request needs out of the records, so that taskUpdate can talk to the server with
// no lock held. The lock order is mu_ first, then a record's buffer lock; taskUpdate follows the
// same order.
std::vector<UpdateTaskReqItem> AgentGenerator::updateDispatchCheckPoint() {
  std::vector<UpdateTaskReqItem> items;
  MutexLock l(mu_);
  items.reserve(dispatchMap_.size());
  for (const auto& [id, rec] : dispatchMap_) {
    UpdateTaskReqItem item;
    item.name = rec->Name;
    item.taskId = rec->TaskId;
    MutexLock bl(rec->TaskBuffer.Mu);
    DispatchCheckPoint& cp = rec->DispcheckPoint;
    ProcessedCount& pc = cp.DispatchProcessedCount;
    std::deque<std::shared_ptr<common::TransferTask>>& done = rec->TaskBuffer.HasDoneTask;
    // Counting stops at the first unfinished transfer, so the reported offset has no unfinished
    // line before it. With offsets 10 (copied), 20 (failed), 30 (running) and 40 (copied), this
    // pass counts two and reports offset 20; the one at 40 waits for the one at 30.
    while (!done.empty()) {
      const common::TransferTask& t = *done.front();
      common::TransferState s = task_manager_->ReadTransferState(t);
      // This status means only that the transfer has ended; whether the object was copied is told
      // by `Failed`, tested next.
      if (s.Status != common::TASK_STATUS_SUCCESS) break;
      if (!s.Failed) {
        pc.TotalFinishedCount = SaturatingAdd(pc.TotalFinishedCount, 1);
        metrics::TransferCounted(id, /*failed=*/false);
        Log().Debug("[task:%s] %s migration success", id, t.SrcObjectName);
      } else {
        pc.TotalFailCount = SaturatingAdd(pc.TotalFailCount, 1);
        metrics::TransferCounted(id, /*failed=*/true);
        rec->UnsentFailed.push_back(FailedTaskItem{t.SrcObjectName, t.ObjectSize, s.ErrorInfo});
        Log().Info("[task:%s] %s migration failed: %s", id, t.SrcObjectName, s.ErrorInfo);
      }
      pc.TotalObjectBytes = SaturatingAdd(pc.TotalObjectBytes, t.ObjectSize);
      // Failures count towards completion too: with 100 objects in total, 97 finished and 3 failed
      // end the task. `cp.DispatchDone` can be overwritten by a server answer, so the update
      // reports the snapshot's flag.
      if (SaturatingAdd(pc.TotalFinishedCount, pc.TotalFailCount) == pc.TotalObjectCount) {
        cp.DispatchDone = true;
        rec->SnapShotCheckPoint.DispatchDone = true;
      }
      rec->SnapShotCheckPoint.DispatchOffset = t.Offset;
      // `t` refers into the front element, and this may release the last reference to it, so the
      // pop has to follow every use of `t`.
      done.pop_front();
    }
    // The transfers leave the done list once counted, so their names are
    // kept apart until an update carrying them is accepted.
    item.failedTasks = rec->UnsentFailed;
    Log().Debug("[task:%s] dispatch checkpoint update success", id);
    item.finishedCount = pc.TotalFinishedCount;
    item.failedCount = pc.TotalFailCount;
    item.totalBytes = pc.TotalObjectBytes;
    item.offset = rec->SnapShotCheckPoint.DispatchOffset;
    metrics::CheckpointOffset(id, item.offset);
    item.sliceDispatchDone = cp.CurrentSliceDispatchDone;
    item.dispatchDone = rec->SnapShotCheckPoint.DispatchDone;
    // A new URL is asked for in two cases: the current one has been marked invalid, or the current
    // slice is fully dispatched and the next one is due.
    item.needUpdateListUrl = !rec->IsListFileURLValid || cp.CurrentSliceDispatchDone;
    Log().Info("[task:%s] update task info [TotalObjectCount: %d, TotalFinishedCount: %d, "
               "TotalFailCount: %d, Offset: %d, CurrentSliceDispatchDone: %t, "
               "CurrentSliceReadDone: %t, DispatchDone: %t]",
               id, pc.TotalObjectCount, pc.TotalFinishedCount, pc.TotalFailCount, item.offset,
               cp.CurrentSliceDispatchDone, cp.CurrentSliceReadDone,
               rec->SnapShotCheckPoint.DispatchDone);
    items.push_back(std::move(item));
  }
  return items;
}

// Sends the items without holding mu_, then locks and applies the answer. Each early return leaves
// the records untouched, which keeps the failed names for another try. Tasks may have been dropped
// or rebuilt while the request ran, so records are looked up again by id.
Status AgentGenerator::taskUpdate(const std::vector<UpdateTaskReqItem>& items) {
  std::shared_ptr<const AgentClient> c = client();
  if (c == nullptr) return Status::Error("agent client not initialised");
  Result<AgentUpdateResBody> res =
      c->agentUpdataTask(EncodeAgentUpdateReqConfig(items, agentToken()));
  if (!res.ok()) return Log().Error("query server update task info err: %s", res.status());
  if (res->StatusCode != common::AGENT_STATUS_OK) {
    return Status::Error(Sprintf("query server update ret status code is: %s, message: %s",
                                 common::AgentStatusName(res->StatusCode), res->Message));
  }
  MutexLock l(mu_);
  // Accepted: the failed names it carried are delivered. Names counted
  // since then stay for the next update.
  for (const UpdateTaskReqItem& sent : items) {
    if (sent.failedTasks.empty()) continue;
    auto it = dispatchMap_.find(sent.taskId);
    if (it == dispatchMap_.end()) continue;
    MigrationTaskInfo& rec = *it->second;
    MutexLock bl(rec.TaskBuffer.Mu);
    // New failures are appended at the back, so the names just delivered are the first ones: with
    // 3 sent and 2 counted since, the first 3 of 5 go. The minimum keeps the erase in range when
    // the record was rebuilt meanwhile and holds fewer names.
    const size_t n = std::min(sent.failedTasks.size(), rec.UnsentFailed.size());
    rec.UnsentFailed.erase(rec.UnsentFailed.begin(),
                           rec.UnsentFailed.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (const UpdateResItem& ans : res->Result) {
    auto it = dispatchMap_.find(ans.TaskId);
    if (it == dispatchMap_.end()) continue;
    MigrationTaskInfo& rec = *it->second;
    MutexLock bl(rec.TaskBuffer.Mu);
    if (ans.NextUrlValid) {
      std::string name = PlainFileName(ans.NextSliceFileName);
      if (name.empty()) {
        // No usable name: one of our own, as for a listed task without one.
        Result<std::string> base = GenFileNameFromUrl(ans.NextSliceFileUrl);
        std::string b = base.ok() ? PlainFileName(*base) : std::string();
        if (b.empty()) b = GenMigrationTaskFileName(rec);
        name = b + "_" + NewSuffix();
      }
      // A finished slice makes the answer the next slice, so reading restarts at offset 0 and the
      // name index, whose offsets point into the old slice, is emptied. Otherwise the answer only
      // refreshes the URL of the slice in progress, and its position has to survive.
      if (rec.DispcheckPoint.CurrentSliceDispatchDone) {
        rec.DispcheckPoint.CurrentSliceReadDone = false;
        rec.DispcheckPoint.Offset = 0;
        rec.SnapShotCheckPoint.DispatchOffset = 0;
        rec.DispcheckPoint.CurrentSliceDispatchDone = false;
        rec.SliceNames.Clear();
      }
      // A slice under a new name makes the old file useless: remove it so
      // the data directory holds only current slices.
      if (name != rec.LocalTaskFileName) {
        RemoveLocalFile(rec.TaskId, rec.LocalTaskFileName).IgnoreError();
      }
      rec.LocalTaskFileName = std::move(name);
      rec.ListFileSliceURL = ans.NextSliceFileUrl;
      rec.IsListFileURLValid = true;
      Log().Info("[task:%s] update next slice url: %s, local file name: %s", rec.TaskId,
                 UrlForLog(rec.ListFileSliceURL), rec.LocalTaskFileName);
    }
    // Taken from each answer, with or without a new URL; it replaces the value that the counting
    // pass may have set.
    rec.DispcheckPoint.DispatchDone = ans.DispatchDone;
  }
  return Status::OK();
}

}  // namespace fl::agent
