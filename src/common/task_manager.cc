#include "common/task_manager.h"

#include <chrono>
#include <cstdio>

#include "common/metrics.h"
#include "utils/strformat.h"

namespace fl::common {

namespace {

FailedTransfer FailureRecord(const TransferTask& t, FailedTransfer::Reason reason,
                             int32_t attempts) {
  FailedTransfer f;
  f.reason = reason;
  f.MigTaskInfoId = t.MigTaskInfoId;
  f.TaskId = t.TaskId;
  f.SrcBucketName = t.SrcBucketName;
  f.SrcObjectName = t.SrcObjectName;
  f.SrcObjectUrl = t.SrcObjectUrl;
  f.DstBucketName = t.DstBucketName;
  f.DstPrefix = t.DstPrefix;
  f.DstObjectName = t.DstObjectName;
  f.ObjectSize = t.ObjectSize;
  f.ErrTask = t.ErrTask;
  f.ErrorInfo = t.ErrorInfo;
  f.Attempts = attempts;
  f.ClientIP = t.LastClientIP;
  return f;
}

// Whether `caller` holds the current lease of `t`; a caller from the host of
// an orphaned lease takes it over. Under the pool mutex.
bool HeldBy(TransferTask& t, const LeaseCaller& caller) {
  if (t.LeaseConnection == caller.connection) return true;
  if (t.LeaseOrphaned && caller.connection != 0 && !caller.host.empty() &&
      caller.host == t.LeaseHost) {
    t.LeaseConnection = caller.connection;
    t.LeaseOrphaned = false;
    return true;
  }
  return false;
}

}  // namespace

std::string PeerHost(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  std::string host = colon == std::string::npos ? peer : peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

TaskManager::TaskManager(int online_task_max_num, const QuotaCfg& quota, Clock* clock)
    : clock_(clock),
      onlineTaskMaxNum_(online_task_max_num),
      defaultFlowControl_(NewFlowControl(quota, clock)) {}

TaskManager::~TaskManager() { Stop(); }

Status TaskManager::Init() {
  taskPoolary_.clear();
  for (TaskType type = 0; type < TYPE_MAX; ++type) {
    auto p = std::make_unique<TaskPool>();
    p->maxTaskNum = 2 * static_cast<int64_t>(onlineTaskMaxNum_);
    std::fputs(Sprintf("type %d max task num: %d\n", type, p->maxTaskNum).c_str(), stdout);
    taskPoolary_.push_back(std::move(p));
  }
  std::fflush(stdout);
  return Status::OK();
}

TaskPool* TaskManager::pool(TaskType type) const {
  if (type < 0 || type >= TYPE_MAX || static_cast<size_t>(type) >= taskPoolary_.size()) {
    return nullptr;
  }
  return taskPoolary_[static_cast<size_t>(type)].get();
}

void TaskManager::Start() {
  MutexLock sl(start_mu_);
  if (loop_thread_.joinable()) {
    {
      MutexLock l(loop_mu_);
      if (!stop_) return;  // already running
    }
    loop_thread_.join();
  }
  {
    MutexLock l(loop_mu_);
    stop_ = false;
  }
  loop_thread_ = std::thread([this] { TaskCheckLoop(); });
}

void TaskManager::Stop() {
  {
    MutexLock l(loop_mu_);
    stop_ = true;
  }
  loop_cv_.notify_all();
  MutexLock sl(start_mu_);
  if (loop_thread_.joinable()) loop_thread_.join();
}

void TaskManager::TaskCheckLoop() {
  for (;;) {
    {
      MutexLock l(loop_mu_);
      if (stop_) return;
    }
    DoCheck();
    MutexLock l(loop_mu_);
    // The pause ends early only when Stop is called, so a stopping agent
    // does not wait out the interval.
    loop_cv_.wait_for(loop_mu_, std::chrono::seconds(kTaskCheckIntervalSeconds), [this] {
      loop_mu_.AssertHeld();
      return stop_;
    });
  }
}

CodeError TaskManager::AddTask(std::shared_ptr<TransferTask> t) {
  if (!t) return {CODE_INVALID_TASK_TYPE, Status::Error("nil transfer in add task")};
  TaskPool* p = pool(t->Type);
  if (p == nullptr) {
    // Only type 0 exists; a record with another type has no pool to go to.
    return {CODE_INVALID_TASK_TYPE,
            Status::Error(Sprintf("task type %d invalid in add task", t->Type))};
  }
  // The counters are updated once the pool lock is released.
  CodeError quota;
  std::string queued_for;
  {
    MutexLock l(p->mu);
    const int64_t online = p->leased;
    if (online > onlineTaskMaxNum_) {
      return {CODE_TASK_POOL_FULL,
              Status::Error(Sprintf("task poll full, online tasks num: %d, max task num: %d",
                                    online, onlineTaskMaxNum_))};
    }
    quota = defaultFlowControl_->Check(*t);
    if (quota.code != CODE_TASK_QUOTA_REACHED) {
      // The quota charge above stays even when the queue bound refuses now.
      if (static_cast<int64_t>(p->taskQueue.size()) > p->maxTaskNum) {
        return {CODE_TASK_POOL_FULL,
                Status::Error(Sprintf("task pool queue size is bigger than %d", p->maxTaskNum))};
      }
      queued_for = t->MigTaskInfoId;
      p->taskQueue.push_back(std::move(t));
    }
  }
  if (quota.code == CODE_TASK_QUOTA_REACHED) {
    metrics::QuotaRefused(quota.error.message());
    return quota;
  }
  metrics::TransferQueued(queued_for);
  return {};
}

std::vector<std::shared_ptr<TransferTask>> TaskManager::GetTask(int64_t max_num,
                                                                const std::string& client_ip,
                                                                const LeaseCaller& caller) {
  std::vector<std::shared_ptr<TransferTask>> out;
  TaskPool* p = pool(MIGRATION_TASK_TYPE);
  if (p == nullptr) return out;
  const int64_t now = clock_->NowUnix();
  std::vector<FailedTransfer> retired;  // counted once the pool lock is released
  {
    MutexLock l(p->mu);
    while (static_cast<int64_t>(out.size()) < max_num && !p->taskQueue.empty()) {
      std::shared_ptr<TransferTask> t = std::move(p->taskQueue.front());
      p->taskQueue.pop_front();
      if (p->runningMigrations.count(t->MigTaskInfoId) != 0) {
        t->send(now);
        t->LastClientIP = client_ip;
        t->LeaseConnection = caller.connection;
        t->LeaseHost = caller.host;
        t->LeaseOrphaned = false;
        auto [slot, fresh] = p->onlineTasks.try_emplace(t->TaskId, t);
        if (!fresh) {
          // Ids are unique; should one come back while its entry still
          // waits for the check pass, the lease replaces that entry.
          if (slot->second->Status == TASK_STATUS_RUNNING) --p->leased;
          // The key is the id held by the record it maps to, so the entry
          // is made anew for the new record.
          p->onlineTasks.erase(slot);
          p->onlineTasks.emplace(t->TaskId, t);
        }
        ++p->leased;
        out.push_back(std::move(t));
      } else {
        // Its migration task is no longer listed: finish it as failed so the
        // progress reporter can count it and move the checkpoint past it.
        // Every earlier hand-out ended in a re-queue, so CurRetryTime
        // counts the attempts made.
        const int32_t attempts = t->CurRetryTime;
        t->CurRetryTime = t->MaxRetryTime;
        t->ErrorInfo = "the migrate task has been deleted";
        t->Failed = true;
        t->Status = TASK_STATUS_SUCCESS;
        retired.push_back(FailureRecord(*t, FailedTransfer::Reason::kTaskDeleted, attempts));
      }
    }
  }
  for (const auto& t : out) metrics::TransferLeased(t->MigTaskInfoId);
  for (const FailedTransfer& f : retired) {
    metrics::TransferRetired(f.MigTaskInfoId, /*failed=*/true);
  }
  NotifyFailed(retired);
  return out;
}

void TaskManager::ReturnTasks(const std::vector<std::shared_ptr<TransferTask>>& tasks) {
  // Back to front, so that the first of `tasks` ends up first in the queue.
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    const std::shared_ptr<TransferTask>& t = *it;
    if (t == nullptr) continue;
    TaskPool* p = pool(t->Type);
    if (p == nullptr) continue;
    MutexLock l(p->mu);
    auto online = p->onlineTasks.find(t->TaskId);
    if (online == p->onlineTasks.end() || online->second != t || t->Status != TASK_STATUS_RUNNING) {
      continue;
    }
    p->onlineTasks.erase(online);
    --p->leased;
    t->Status = TASK_STATUS_READY;
    p->taskQueue.push_front(t);
  }
}

CodeMessage TaskManager::CompleteTask(const CompleteTaskRequest& req, const LeaseCaller& caller) {
  TaskPool* p = pool(req.TaskType);
  if (p == nullptr) {
    return {CODE_INVALID_TASK_TYPE,
            Sprintf("tranfer_id: %s type: %d invalid in complete task from client: %s", req.TaskId,
                    req.TaskType, req.ClientIP)};
  }
  std::vector<FailedTransfer> failed;
  {
    MutexLock l(p->mu);
    auto it = p->onlineTasks.find(req.TaskId);
    // A report from an earlier holder whose lease expired must not touch
    // the lease of the worker copying the transfer now.
    if (it == p->onlineTasks.end() || !HeldBy(*it->second, caller)) {
      return {CODE_INVALID_TASK_ID,
              Sprintf("tranfer_id: %s not found in online task from client: %s", req.TaskId,
                      req.ClientIP)};
    }
    TransferTask& t = *it->second;
    if (t.Status == TASK_STATUS_RUNNING) --p->leased;
    if (req.RetCode == 0) {
      t.Status = TASK_STATUS_SUCCESS;
    } else if (t.CurRetryTime < t.MaxRetryTime) {
      t.CurRetryTime++;
      t.Status = TASK_STATUS_READY;
    } else {
      t.ErrorInfo = req.ErrInfo;
      t.Failed = true;
      t.Status = TASK_STATUS_SUCCESS;
      failed.push_back(FailureRecord(t, FailedTransfer::Reason::kReported, t.CurRetryTime + 1));
      failed.back().RetCode = req.RetCode;
      // The reporting worker did the last attempt, whoever leased it.
      if (!req.ClientIP.empty()) failed.back().ClientIP = req.ClientIP;
    }
  }
  NotifyFailed(failed);
  return {};
}

CodeMessage TaskManager::RenewTask(int32_t task_type, const std::string& task_id,
                                   const LeaseCaller& caller) {
  TaskPool* p = pool(task_type);
  if (p == nullptr) {
    return {CODE_INVALID_TASK_TYPE, Sprintf("task type %d invalid in renew task", task_type)};
  }
  const int64_t now = clock_->NowUnix();
  MutexLock l(p->mu);
  auto it = p->onlineTasks.find(task_id);
  if (it == p->onlineTasks.end() || !HeldBy(*it->second, caller)) {
    return {CODE_INVALID_TASK_ID, Sprintf("tranfer_id %s not found in online task", task_id)};
  }
  it->second->renew(now);
  return {};
}

void TaskManager::ConnectionClosed(uint64_t connection) {
  if (connection == 0) return;
  for (auto& p : taskPoolary_) {
    MutexLock l(p->mu);
    for (auto& [id, t] : p->onlineTasks) {
      if (t->LeaseConnection == connection) t->LeaseOrphaned = true;
    }
  }
}

void TaskManager::UpdateMigrationMap(const std::vector<std::string>& ids) {
  for (auto& p : taskPoolary_) {
    MutexLock l(p->mu);
    p->runningMigrations.clear();
    p->runningMigrations.insert(ids.begin(), ids.end());
  }
}

std::string TaskManager::GetTaskPoolInfo() const {
  TaskPool* p = pool(MIGRATION_TASK_TYPE);
  size_t queued = 0;
  size_t online = 0;
  if (p != nullptr) {
    MutexLock l(p->mu);
    queued = p->taskQueue.size();
    online = p->onlineTasks.size();
  }
  return Sprintf("task queue len is %d, online tasks len is %d, and the online task max num is %d",
                 queued, online, onlineTaskMaxNum_);
}

bool TaskManager::HasRoom() const {
  TaskPool* p = pool(MIGRATION_TASK_TYPE);
  if (p == nullptr) return false;
  MutexLock l(p->mu);
  return p->leased <= onlineTaskMaxNum_ &&
         static_cast<int64_t>(p->taskQueue.size()) <= p->maxTaskNum / 2;
}

Status TaskManager::UploadFlowControl(const QuotaCfg& quota) {
  std::optional<QuotaCfg> current = defaultFlowControl_->TotalQuota(MIGRATION_TASK_TYPE);
  if (current && *current == quota) return Status::OK();
  return defaultFlowControl_->setTotalQuota(quota, MIGRATION_TASK_TYPE);
}

QuotaCfg TaskManager::GetFlowControl() const {
  return defaultFlowControl_->TotalQuota(MIGRATION_TASK_TYPE).value_or(QuotaCfg{});
}

void TaskManager::DoCheck() {
  std::vector<FailedTransfer> expired;
  // Counted once the pool lock is released: the transfer (whose migration
  // task id never changes) and whether it was retired as failed or
  // re-queued.
  struct Counted {
    std::shared_ptr<TransferTask> t;
    bool retired;
    bool failed;
  };
  std::vector<Counted> counted;
  for (auto& p : taskPoolary_) {
    const int64_t now = clock_->NowUnix();
    MutexLock l(p->mu);
    for (auto it = p->onlineTasks.begin(); it != p->onlineTasks.end();) {
      const bool was_running = it->second->Status == TASK_STATUS_RUNNING;
      const TaskStatus status = it->second->evaluate_status(now);
      if (was_running && status != TASK_STATUS_RUNNING) --p->leased;
      if (was_running && status == TASK_STATUS_SUCCESS && it->second->Failed) {
        // Its last lease ran out: every hand-out was an attempt.
        expired.push_back(FailureRecord(*it->second, FailedTransfer::Reason::kLeaseExpired,
                                        it->second->CurRetryTime + 1));
      }
      switch (status) {
        case TASK_STATUS_SUCCESS:
          counted.push_back({it->second, true, it->second->Failed});
          it = p->onlineTasks.erase(it);
          break;
        case TASK_STATUS_READY:
          counted.push_back({it->second, false, false});
          // Re-queued transfers go before new ones.
          p->taskQueue.push_front(std::move(it->second));
          it = p->onlineTasks.erase(it);
          break;
        default:
          ++it;
          break;
      }
    }
  }
  for (const Counted& c : counted) {
    if (c.retired) {
      metrics::TransferRetired(c.t->MigTaskInfoId, c.failed);
    } else {
      metrics::TransferRequeued(c.t->MigTaskInfoId);
    }
  }
  NotifyFailed(expired);
}

void TaskManager::SetFailureObserver(FailureObserver observer) {
  auto next = observer ? std::make_shared<const FailureObserver>(std::move(observer)) : nullptr;
  MutexLock l(observer_mu_);
  failureObserver_ = std::move(next);
}

void TaskManager::NotifyFailed(const std::vector<FailedTransfer>& failed) {
  if (failed.empty()) return;
  std::shared_ptr<const FailureObserver> observer;
  {
    MutexLock l(observer_mu_);
    observer = failureObserver_;
  }
  if (!observer) return;
  for (const FailedTransfer& f : failed) (*observer)(f);
}

void TaskManager::FailUnoffered(TransferTask& t, std::string error) {
  t.ErrorInfo = std::move(error);
  t.Failed = true;
  t.CurRetryTime = t.MaxRetryTime;
  t.Status = TASK_STATUS_SUCCESS;
  NotifyFailed({FailureRecord(t, FailedTransfer::Reason::kRefused, 0)});
}

TransferState TaskManager::ReadTransferState(const TransferTask& t) const {
  auto read = [&t] {
    TransferState s;
    s.Status = t.Status;
    s.CurRetryTime = t.CurRetryTime;
    s.MaxRetryTime = t.MaxRetryTime;
    s.TaskSendtime = t.TaskSendtime;
    s.TaskLastestSendTime = t.TaskLastestSendTime;
    s.ErrorInfo = t.ErrorInfo;
    s.Failed = t.Failed;
    return s;
  };
  TaskPool* p = pool(t.Type);
  // A transfer with no pool was never accepted, so no other thread writes it.
  if (p == nullptr) return read();
  MutexLock l(p->mu);
  return read();
}

std::unique_ptr<TaskManager> NewTaskManager(int online_task_max_num, const QuotaCfg& quota,
                                            Clock* clock) {
  auto m = std::make_unique<TaskManager>(online_task_max_num, quota, clock);
  m->Init().IgnoreError();  // always succeeds
  return m;
}

namespace {
std::atomic<TaskManager*> g_default_task_manager{nullptr};
}  // namespace

TaskManager* DefaultTaskManager() { return g_default_task_manager.load(std::memory_order_acquire); }

Status SetDefaultTaskManager(std::unique_ptr<TaskManager> manager) {
  TaskManager* expected = nullptr;
  if (!g_default_task_manager.compare_exchange_strong(expected, manager.get(),
                                                      std::memory_order_acq_rel)) {
    return Status::Error("default task manager already set");
  }
  // Process-wide: lives until the process ends, so threads still using it at
  // exit never see it destroyed.
  (void)manager.release();
  return Status::OK();
}

}  // namespace fl::common
