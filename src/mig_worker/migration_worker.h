// MigrationWorker: the worker role's fetch loop and the flow of one transfer.
//
// Run fetches up to MaxTasks transfers from the task server at a time and
// hands each to a transfer runner once the byte budget (FlowControl) has
// admitted its object and a slot of the running-transfer semaphore
// (MaxConcurrencyCh) is free. A transfer (doTask) decrypts its keys,
// completes its record, builds and runs its migration task while its lease
// is renewed, reports the outcome, writes its access record, and gives its
// slot and budget claim back. Stop only ends the fetch loop; started
// transfers run to their end.
//
// Threads: Run on one thread; Stop from any thread. Transfers run on a set
// of at most MaxConcurrency runner threads, made as needed and kept (one
// transfer per runner at a time, since each holds a slot); one renewal
// thread renews the leases of all running transfers (migration_worker_threads.h).
// Each transfer works on its own copy of the TaskInfo; the renewal thread
// reads only the id. All threads share the one MigrationClient, which takes
// concurrent calls. The destructor waits until every transfer this worker
// started has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/task.h"
#include "mig_worker/credentials.h"
#include "mig_worker/migration_client.h"
#include "mig_worker/migration_task.h"
#include "mig_worker/migration_worker_threads.h"
#include "mig_worker/process_globals.h"
#include "mig_worker/worker_flow_control.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::mig_worker {

// The worker role as the process entry sees it.
class Worker {
 public:
  virtual ~Worker() = default;
  // The fetch loop; returns after Stop.
  virtual void Run() = 0;
  // Ends the fetch loop after its current pass; returns at once.
  virtual void Stop() = 0;
};

// One built migration run, as a transfer drives it.
class TransferRun {
 public:
  virtual ~TransferRun() = default;
  virtual TaskResult Run() = 0;
};

// The task steps of a transfer: completing its record (completeTaskInfo)
// and building its run (NewTask), which may update the record (the object's
// size an HTTP source declares) before the report and the access record use
// it. The production steps are DefaultTaskSteps.
struct TaskSteps {
  std::function<void(common::TaskInfo&)> complete;
  std::function<Result<std::unique_ptr<TransferRun>>(common::TaskInfo&, uint32_t logid)>
      build;
};

// completeTaskInfo and NewTask with the worker's process-wide settings and
// its shared part buffers.
TaskSteps DefaultTaskSteps();

struct WorkerOptions {
  std::chrono::milliseconds RenewTaskInterval{0};
  std::chrono::milliseconds RPCRequestInterval{0};
  std::chrono::milliseconds RPCFreeRequestInterval{0};
  int64_t MaxTasks = 1;
  std::string ClientIP = "0.0.0.0";
  ConcurrencySlots* Slots = nullptr;  // MaxConcurrencyCh; required
  FlowControl* Budget = nullptr;      // the byte budget; required
  std::shared_ptr<const TransferKey> Key;  // null: encrypted keys cannot be read
  TaskSteps Steps;
};

class MigrationWorker final : public Worker {
 public:
  MigrationWorker(WorkerOptions options, std::shared_ptr<MigrationClient> client);
  ~MigrationWorker() override;
  MigrationWorker(const MigrationWorker&) = delete;
  MigrationWorker& operator=(const MigrationWorker&) = delete;

  void Run() override;
  void Stop() override;

  // One transfer on the calling thread: everything but the release of its
  // slot and budget claim, which the runner that Run hands it to does after
  // it.
  void doTask(common::TaskInfo task);

  // Blocks until no transfer of this worker runs.
  void WaitTransfers() FL_EXCLUDES(mu_);
  // Transfers running now (handed to a runner and not yet released).
  int64_t RunningTransfers() const FL_EXCLUDES(mu_);
  // Runner threads made so far (at most the slot count).
  size_t RunnerThreads() const { return runners_.Threads(); }

 private:
  // Hands `task` to a runner; it holds a slot and `claimed` budget.
  void startTransfer(common::TaskInfo task, int64_t claimed) FL_EXCLUDES(mu_);
  // Sleeps `d` or until Stop.
  void pause(std::chrono::milliseconds d) FL_EXCLUDES(mu_);

  const WorkerOptions opts_;
  const std::shared_ptr<MigrationClient> migrationClient_;
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> rpcRequestInterval_{0};

  mutable Mutex mu_;
  std::condition_variable cv_;  // waits on mu_.native()
  int64_t running_ FL_GUARDED_BY(mu_) = 0;

  LeaseRenewer renewer_;
  // Last: destroyed (its idle threads joined) first.
  TransferRunners runners_;
};

// Opens the task-server client at Worker.MigrationServer and builds the
// worker from the process-wide configuration and objects (StaticVarInit must
// have run).
Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker();

// A transfer's log id: the low 12 bits of the process id in bits 20-31,
// OR-ed with 32 random bits. Not unique.
uint32_t getNewLogid();

}  // namespace fl::mig_worker
