// MigrationWorker: the worker role's fetch loop and the flow of one transfer.
//
// Run leases only what can start: it asks the task server for at most as
// many transfers as there are free slots of the running-transfer semaphore
// (MaxConcurrencyCh), up to MaxTasks, taking those slots before it asks,
// and it does not ask while the byte budget (FlowControl) is used up. Each
// fetched transfer's lease is renewed from the fetch until the transfer
// ends, so one that waits for the budget keeps its lease. The loop claims
// budget for each fetched transfer in list order and hands it to a transfer
// runner. A transfer (doTask) decrypts its keys, completes its record,
// builds and runs its migration task, reports the outcome, writes its
// access record, and gives its slot and budget claim back. Stop ends the
// fetch loop and its waits for a free slot or budget; transfers already
// fetched are still started and run to their end.
//
// Threads: Run on one thread; Stop from any thread. Transfers run on a set
// of at most MaxConcurrency runner threads, made as needed and kept (one
// transfer per runner at a time, since each holds a slot); one renewal
// thread renews the leases of all fetched transfers, waking only when a
// renewal is due (migration_worker_threads.h). Each transfer works on its
// own copy of the TaskInfo; the renewal thread reads only the id. All
// threads share the one MigrationClient, which takes concurrent calls. The
// destructor waits until every transfer this worker started has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  // The task server's lease length (Agent.TaskExpireTime). A report that
  // gets no answer is sent again, with growing pauses from NotifyRetryFirst
  // up to NotifyRetryMax, until the lease has run out; counted from the
  // fetch or the latest renewal the task server accepted. 0: sent once.
  std::chrono::milliseconds LeaseTime{0};
  std::chrono::milliseconds NotifyRetryFirst{1000};
  std::chrono::milliseconds NotifyRetryMax{30000};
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

  // One transfer on the calling thread, its lease renewed from now on:
  // everything but the release of its slot and budget claim, which the
  // runner that Run hands it to does after it.
  void doTask(common::TaskInfo task);

  // Blocks until no transfer of this worker runs.
  void WaitTransfers() FL_EXCLUDES(mu_);
  // Transfers running now (handed to a runner and not yet released).
  int64_t RunningTransfers() const FL_EXCLUDES(mu_);
  // Runner threads made so far (at most the slot count).
  size_t RunnerThreads() const { return runners_.Threads(); }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // What a transfer brings from its fetch: its log id, when the fetch was
  // sent (its lease began no earlier), and its lease's renewal ticket
  // (none when renewal could not be started).
  struct Fetched {
    uint32_t logid = 0;
    SteadyTime leased_at;
    std::optional<LeaseRenewer::Ticket> ticket;
  };
  // Waits until a slot is free and the budget is not used up, then takes
  // up to MaxTasks free slots and returns how many; 0 after Stop.
  int64_t reserveSlots() FL_EXCLUDES(mu_);
  // Hands `task` to a runner; it holds a slot and `claimed` budget.
  void startTransfer(common::TaskInfo task, int64_t claimed, Fetched fetched) FL_EXCLUDES(mu_);
  // The transfer itself (doTask) for a fetched transfer.
  void doTransfer(common::TaskInfo task, const Fetched& fetched) FL_EXCLUDES(mu_);
  // Renews the lease of `id`; true when the task server accepted it.
  bool renewLease(const std::string& id, uint32_t logid);
  // Sends the report of a transfer whose lease began (or was last renewed)
  // at `lease_start`, again and again while it gets no answer and the lease
  // lasts.
  Status reportOutcome(const common::CompleteTaskRequest& req, common::CompleteTaskResponse* resp,
                       SteadyTime lease_start, uint32_t logid) FL_EXCLUDES(mu_);
  // Sleeps `d` or until Stop.
  void pause(std::chrono::milliseconds d) FL_EXCLUDES(mu_);

  const WorkerOptions opts_;
  const std::shared_ptr<MigrationClient> migrationClient_;
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> rpcRequestInterval_{0};

  mutable Mutex mu_;
  // Each waits on mu_.native(): pauses and report retries for Stop and the
  // destructor; the fetch loop for a free slot or budget; WaitTransfers for
  // the last transfer to end.
  std::condition_variable stop_cv_;
  std::condition_variable room_cv_;
  std::condition_variable idle_cv_;
  int64_t running_ FL_GUARDED_BY(mu_) = 0;
  bool closing_ FL_GUARDED_BY(mu_) = false;  // the destructor runs: no more report retries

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
