// The production wiring of the worker: the migration task steps and the
// worker built from the process-wide configuration and objects. Kept apart
// from the loop so that the loop can be built and exercised with other task
// steps.
#include <algorithm>
#include <utility>

#include "log/log.h"
#include "mig_worker/configure.h"
#include "mig_worker/migration_worker.h"

namespace fl::mig_worker {

namespace {

// Floors of the fetch loop's settings. Without them an absent
// RPCRequestMaxTasks asks for nothing and an absent RPCFreeRequestInterval
// asks again at once: a loop that keeps the task server and the log busy
// while there is no work. A fetch that returned transfers may be followed
// by the next at once (RPCRequestInterval 0 stays allowed).
constexpr int64_t kMinRequestTasks = 1;
constexpr int64_t kMinFreeRequestIntervalMs = 100;

// The migration Task behind the worker's TransferRun.
class TaskRun final : public TransferRun {
 public:
  explicit TaskRun(std::unique_ptr<Task> task) : task_(std::move(task)) {}
  TaskResult Run() override { return task_->Run(); }

 private:
  std::unique_ptr<Task> task_;
};

}  // namespace

TaskSteps DefaultTaskSteps() {
  TaskSteps s;
  s.complete = [](common::TaskInfo& info) { completeTaskInfo(info); };
  s.build = [](common::TaskInfo& info,
               uint32_t logid) -> Result<std::unique_ptr<TransferRun>> {
    TaskSettings settings = TaskSettings::FromProcessGlobals();
    settings.PartBuffers = PartBufferPool();
    settings.PartRunners = PartRunnerPool();
    FL_ASSIGN_OR_RETURN(std::unique_ptr<Task> task, NewTask(info, logid, std::move(settings)));
    return std::unique_ptr<TransferRun>(new TaskRun(std::move(task)));
  };
  return s;
}

Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker() {
  const Configure& cfg = Cfg();
  FL_ASSIGN_OR_RETURN(std::unique_ptr<MigrationClient> client,
                      NewMigrationClient(cfg.Worker.MigrationServer, cfg.Worker.SecurityToken,
                                         ClientLocalIP()));
  WorkerOptions o;
  o.RenewTaskInterval = std::chrono::milliseconds(std::max<int64_t>(cfg.Worker.RenewTaskInterval, 0));
  o.RPCRequestInterval =
      std::chrono::milliseconds(std::max<int64_t>(cfg.Worker.RPCRequestInterval, 0));
  o.RPCFreeRequestInterval = std::chrono::milliseconds(
      std::max<int64_t>(cfg.Worker.RPCFreeRequestInterval, kMinFreeRequestIntervalMs));
  o.MaxTasks = std::max<int64_t>(cfg.Worker.MaxTasks, kMinRequestTasks);
  if (o.MaxTasks != cfg.Worker.MaxTasks) {
    log::WorkerLogger().Info("Worker.RPCRequestMaxTasks %d is below %d: asking for %d transfers",
                             cfg.Worker.MaxTasks, kMinRequestTasks, o.MaxTasks);
  }
  if (o.RPCFreeRequestInterval.count() != cfg.Worker.RPCFreeRequestInterval) {
    log::WorkerLogger().Info(
        "Worker.RPCFreeRequestInterval %d is below %d: pausing %d ms after an empty or failed "
        "fetch",
        cfg.Worker.RPCFreeRequestInterval, kMinFreeRequestIntervalMs,
        o.RPCFreeRequestInterval.count());
  }
  // Bounded so that adding it to a clock reading cannot overflow.
  constexpr int64_t kMaxLeaseSeconds = int64_t{10} * 365 * 24 * 3600;
  o.LeaseTime =
      std::chrono::seconds(std::clamp<int64_t>(cfg.Worker.TaskExpireTime, 0, kMaxLeaseSeconds));
  o.ClientIP = ClientLocalIP();
  o.Slots = MaxConcurrencyCh();
  o.Budget = DefaultFlowControl();
  o.Key = DefaultTransferKey();
  o.Steps = DefaultTaskSteps();
  return std::make_unique<MigrationWorker>(std::move(o),
                                           std::shared_ptr<MigrationClient>(std::move(client)));
}

}  // namespace fl::mig_worker
