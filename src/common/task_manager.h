// TaskManager: the agent's in-process store of transfers between the
// list-file dispatch and the workers. The dispatch offers transfers
// (AddTask), which pass the online limit, the admission quota (FlowControl)
// and the queue bound; the task server hands them out as leases (GetTask),
// renews leases (RenewTask) and records outcomes (CompleteTask); a check pass
// every 10 seconds retires finished transfers and puts failed or expired
// ones back at the FRONT of the queue while re-queues remain.
//
// There is one pool per task type (TYPE_MAX, i.e. one). The pools hold
// std::shared_ptr references to TransferTask records that are OWNED by their
// migration task's list-file buffer; the manager never creates or frees a
// record's content, it only keeps it alive while queued or leased.
//
// Threads: every public method may be called from any thread. Each pool's
// mutex guards its queue, online map and running-migration set, and the
// state fields (Status, CurRetryTime, TaskSendtime, TaskLastestSendTime,
// ErrorInfo) of every transfer ever offered to the pool. Other threads (the
// progress reporter) read those fields only through ReadTransferState, which
// takes the pool mutex.
//
// Lock order in the agent, outermost first:
//   1. the generator's mutex (dispatch map),
//   2. a migration task's buffer lock,
//   3. a task pool's mutex (TaskPool::mu),
//   4. the flow-control mutex (inside FlowControl).
// AddTask is called with (2) held and takes (3) then (4).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/errors.h"
#include "common/flow_control.h"
#include "common/quota_cfg.h"
#include "common/task.h"
#include "common/transfer_codes.h"
#include "utils/clock.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::common {

// Seconds between two check passes of the check loop.
inline constexpr int64_t kTaskCheckIntervalSeconds = 10;

// One task type's transfers.
struct TaskPool {
  Mutex mu;
  // Leased transfers, plus finished or failed ones not yet removed by the
  // next check pass; keyed by TaskId. A key views the TaskId of the record
  // its entry holds (constant once buffered), so a lease copies no id.
  std::unordered_map<std::string_view, std::shared_ptr<TransferTask>> onlineTasks FL_GUARDED_BY(mu);
  // Transfers waiting to be handed out; the front goes first.
  std::deque<std::shared_ptr<TransferTask>> taskQueue FL_GUARDED_BY(mu);
  // Entries of onlineTasks that are leased (Status RUNNING). Finished or
  // failed ones wait in the map for the next check pass but no longer hold
  // a worker, so the online limit does not count them.
  int64_t leased FL_GUARDED_BY(mu) = 0;
  // Queue bound: 2 x the online limit. Constant after Init.
  int64_t maxTaskNum = 0;
  // Ids of the migration tasks currently listed for this agent.
  std::unordered_set<std::string> runningMigrations FL_GUARDED_BY(mu);
};

// The state fields of one transfer, read together.
struct TransferState {
  TaskStatus Status = TASK_STATUS_READY;
  int32_t CurRetryTime = 0;
  int32_t MaxRetryTime = 0;
  int64_t TaskSendtime = 0;
  int64_t TaskLastestSendTime = 0;
  std::string ErrorInfo;
  bool Failed = false;  // finished as failed (TransferTask::Failed)
};

// One transfer that has finished as failed, as the failure observer gets
// it: the transfer's names and size, why it failed and what is known of
// its last attempt.
struct FailedTransfer {
  enum class Reason {
    kReported,      // a worker reported its last allowed attempt as failed
    kLeaseExpired,  // its last lease expired without a report
    kTaskDeleted,   // its migration task was no longer listed at hand-out
    kRefused,       // the dispatch refused its line; never offered
  };
  Reason reason = Reason::kReported;
  std::string MigTaskInfoId;
  std::string TaskId;
  std::string SrcBucketName;
  std::string SrcObjectName;
  std::string SrcObjectUrl;
  std::string DstBucketName;
  std::string DstPrefix;
  std::string DstObjectName;
  int64_t ObjectSize = 0;
  bool ErrTask = false;
  int32_t RetCode = 0;    // the worker's return code (kReported only)
  std::string ErrorInfo;  // the final error text
  int32_t Attempts = 0;   // hand-outs to a worker, the last one included
  std::string ClientIP;   // the worker of the last attempt; "" when unknown
};

// Who makes a task-manager call: the task-server connection it came on.
// A lease belongs to the connection it was handed out on, so that a late
// report or renewal from an earlier holder of the same transfer is told
// apart from the current holder's. A worker whose connection broke dials a
// new one; leases of a closed connection are taken over by the first
// connection from the same host that reports or renews them.
struct LeaseCaller {
  uint64_t connection = 0;  // 0: a caller inside the process, on no connection
  std::string host;         // the connection's peer address without the port
};

// The host part of an "ip:port" or "[ip6]:port" peer address.
std::string PeerHost(const std::string& peer);

// Called once per transfer that finishes as failed, after the pool lock is
// released, on the thread that decided it (a task server thread or the
// check loop). Must not call back into the task manager's pool functions.
using FailureObserver = std::function<void(const FailedTransfer&)>;

class TaskManager {
 public:
  // Use NewTaskManager. `clock` must outlive the manager.
  TaskManager(int online_task_max_num, const QuotaCfg& quota, Clock* clock);
  // Stops and joins the check loop if it runs.
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Creates the TYPE_MAX pools (empty, queue bound 2 x the online limit) and
  // prints "type %d max task num: %d" per pool to standard output. Called by
  // NewTaskManager; always succeeds.
  Status Init();

  // Starts the check loop on its own thread: one check pass at once, then
  // one every kTaskCheckIntervalSeconds. A second Start while the loop runs
  // does nothing.
  void Start();
  // Sets the stop flag, wakes the loop from its pause and joins it. Safe to
  // call when the loop is not running.
  void Stop();

  // Offers transfer `t` (not null) to the pool of its Type. Refusals, in
  // this order: CODE_TASK_POOL_FULL "task poll full, online tasks num: %d,
  // max task num: %d" when more than the online limit are leased (finished
  // transfers waiting for the check pass are not counted); the
  // quota's CODE_TASK_QUOTA_REACHED with its text; CODE_TASK_POOL_FULL
  // "task pool queue size is bigger than %d" when the queue is longer than
  // its bound (the quota charge of an admitted transfer stays). On CODE_OK
  // the transfer is at the back of the queue. CODE_INVALID_TASK_TYPE for a
  // Type outside 0 <= type < TYPE_MAX.
  CodeError AddTask(std::shared_ptr<TransferTask> t);

  // Hands out up to `max_num` transfers from the front of pool 0's queue,
  // leasing each (RUNNING, in the online map). Transfers whose migration
  // task is not in the running set are retired on the way (finished,
  // counted as failed, "the migrate task has been deleted") and not
  // returned. The result's size is the count.
  // `client_ip` is the requesting worker's address, kept on each leased
  // transfer for failure records.
  // `caller` becomes the holder of each lease.
  std::vector<std::shared_ptr<TransferTask>> GetTask(int64_t max_num,
                                                     const std::string& client_ip = {},
                                                     const LeaseCaller& caller = {});

  // Takes back transfers handed out by GetTask whose hand-out never reached
  // a worker (the reply could not be written): each one still leased
  // (RUNNING under the same record) leaves the online map and goes back to
  // the FRONT of its queue, READY, in the given order, without using up a
  // re-queue. Transfers that have moved on meanwhile are left alone.
  void ReturnTasks(const std::vector<std::shared_ptr<TransferTask>>& tasks);

  // Records a worker's outcome. CODE_INVALID_TASK_TYPE or
  // CODE_INVALID_TASK_ID with their messages; CODE_OK with an empty
  // message otherwise. The transfer stays in the online map until the next
  // check pass. A report from anyone but the holder of the transfer's
  // current lease (see LeaseCaller) is answered like one for an unknown
  // transfer and changes nothing.
  CodeMessage CompleteTask(const CompleteTaskRequest& req, const LeaseCaller& caller = {});

  // Restarts the lease of a transfer in the online map.
  // CODE_INVALID_TASK_TYPE "task type %d invalid in renew task" or
  // CODE_INVALID_TASK_ID "tranfer_id %s not found in online task", the
  // latter also when `caller` does not hold the lease.
  CodeMessage RenewTask(int32_t task_type, const std::string& task_id,
                        const LeaseCaller& caller = {});

  // Marks the leases held by task-server connection `connection` as
  // orphaned: the worker's next connection from the same host may take
  // them over.
  void ConnectionClosed(uint64_t connection);

  // Replaces every pool's set of running migration tasks by `ids`.
  void UpdateMigrationMap(const std::vector<std::string>& ids);

  // "task queue len is %d, online tasks len is %d, and the online task max
  // num is %d" for pool 0.
  std::string GetTaskPoolInfo() const;

  // Whether pool 0 has room for a batch of new transfers: at most the online
  // limit leased and the queue drained to at most half its bound. The
  // dispatch waits for this after a CODE_TASK_POOL_FULL refusal, so that it
  // offers again while the queue still feeds the workers, and then moves
  // many transfers rather than one.
  bool HasRoom() const;

  // Replaces the total quota of task type 0 when any field differs; an
  // equal quota changes nothing.
  Status UploadFlowControl(const QuotaCfg& quota);
  // The total quota of task type 0 (all zero without an entry).
  QuotaCfg GetFlowControl() const;

  // One check pass over every pool's online map: finished transfers leave
  // the map, ready ones (failed or expired with re-queues left) move to the
  // front of the queue, running ones stay.
  void DoCheck();

  // The state fields of `t`, read under its pool's mutex so that they are
  // consistent with each other. For the progress reporter and other threads
  // that do not hold the pool mutex.
  TransferState ReadTransferState(const TransferTask& t) const;

  // Installs the observer of transfers finishing as failed (replacing any
  // earlier one; an empty function removes it). Thread-safe.
  void SetFailureObserver(FailureObserver observer);

  // Finishes transfer `t`, which the dispatch refused and never offers, as
  // failed with `error`: its state becomes finished (SUCCESS, Failed, no
  // retry left) so the progress reporter counts it, and the failure
  // observer gets it (Reason::kRefused, no attempt). Call before `t` is
  // shared with any other thread.
  void FailUnoffered(TransferTask& t, std::string error);

  int onlineTaskMaxNum() const { return onlineTaskMaxNum_; }
  FlowControl& flowControl() { return *defaultFlowControl_; }

 private:
  TaskPool* pool(TaskType type) const;
  void TaskCheckLoop();
  // Passes each record to the failure observer, if one is installed.
  // Called without any pool lock held.
  void NotifyFailed(const std::vector<FailedTransfer>& failed);

  // Constant after construction / Init.
  Clock* const clock_;
  const int onlineTaskMaxNum_;
  std::unique_ptr<FlowControl> defaultFlowControl_;
  std::vector<std::unique_ptr<TaskPool>> taskPoolary_;

  mutable Mutex observer_mu_;
  std::shared_ptr<const FailureObserver> failureObserver_ FL_GUARDED_BY(observer_mu_);

  // Check loop control.
  Mutex loop_mu_;
  std::condition_variable_any loop_cv_;
  bool stop_ FL_GUARDED_BY(loop_mu_) = true;
  Mutex start_mu_;
  std::thread loop_thread_ FL_GUARDED_BY(start_mu_);
};

// A task manager with online limit `online_task_max_num` and admission
// quota `quota`, initialised (pools created); the check loop is not started.
std::unique_ptr<TaskManager> NewTaskManager(int online_task_max_num, const QuotaCfg& quota,
                                            Clock* clock = SystemClock());

// The agent's process-wide task manager; nullptr until set.
TaskManager* DefaultTaskManager();
// Installs the process-wide task manager once at start-up; it is never
// destroyed. Error "default task manager already set" on a second call.
Status SetDefaultTaskManager(std::unique_ptr<TaskManager> manager);

}  // namespace fl::common
