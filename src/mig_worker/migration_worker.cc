#include "mig_worker/migration_worker.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "common/metrics.h"
#include "log/log.h"
#include "mig_worker/access_log.h"
#include "mig_worker/configure.h"
#include "mig_worker/transfer_codes.h"

namespace fl::mig_worker {

uint32_t getNewLogid() {
  // One process-wide generator, seeded once from the random device:
  // splitmix64 over an atomic counter.
  static std::atomic<uint64_t> state{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  uint64_t z = state.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) +
               0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  const uint64_t draw63 = z >> 1;  // a 63-bit draw
  const uint32_t rnd = static_cast<uint32_t>(draw63 >> 31);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  return ((pid & 0xfffu) << 20) | rnd;
}

MigrationWorker::MigrationWorker(WorkerOptions options, std::shared_ptr<MigrationClient> client)
    : opts_(std::move(options)),
      migrationClient_(std::move(client)),
      renewer_(opts_.RenewTaskInterval,
               [this](const std::string& id, uint32_t logid) {
                 if (Status st = migrationClient_->renewTask(common::MIGRATION_TASK_TYPE, id);
                     !st.ok()) {
                   log::WorkerLogger().Error("[logid:%d] renew task error: %s", logid, st).IgnoreError();
                   metrics::RpcError("renewTask");
                 }
               }),
      runners_(static_cast<size_t>(std::max<int64_t>(opts_.Slots->Cap(), 1))) {}

MigrationWorker::~MigrationWorker() {
  Stop();
  WaitTransfers();
}

void MigrationWorker::Stop() {
  {
    // Under the lock so that a pause that has just checked the flag cannot
    // miss the wake-up.
    MutexLock l(mu_);
    stopped_.store(true);
  }
  cv_.notify_all();
}

void MigrationWorker::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  cv_.wait_for(l, d, [this] { return stopped_.load(); });
}

void MigrationWorker::WaitTransfers() {
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  cv_.wait(l, [this]() FL_NO_THREAD_SAFETY_ANALYSIS { return running_ == 0; });
}

int64_t MigrationWorker::RunningTransfers() const {
  MutexLock l(mu_);
  return running_;
}

void MigrationWorker::Run() {
  while (!stopped_.load()) {
    std::vector<common::TaskInfo> tasks = migrationClient_->getTask(opts_.MaxTasks);
    const int64_t n = static_cast<int64_t>(tasks.size());
    const std::chrono::milliseconds interval =
        n < 1 ? opts_.RPCFreeRequestInterval : opts_.RPCRequestInterval;
    rpcRequestInterval_.store(interval.count());
    log::WorkerLogger().Info("migration-worker request %d tasks, get %d tasks actually",
                             opts_.MaxTasks, n);
    // Every fetched transfer is started, even after Stop: the task server
    // has leased them to this worker.
    for (common::TaskInfo& t : tasks) {
      const int64_t claimed = opts_.Budget->Check(t.ObjectSize);
      metrics::BudgetBytes(opts_.Budget->totalBandWidth() - opts_.Budget->availableBandWidth(),
                           opts_.Budget->totalBandWidth());
      opts_.Slots->Acquire();
      startTransfer(std::move(t), claimed);
    }
    pause(interval);
  }
  log::WorkerLogger().Info("worker stoped");
}

void MigrationWorker::startTransfer(common::TaskInfo task, int64_t claimed) {
  {
    MutexLock l(mu_);
    ++running_;
  }
  metrics::RunningTransfersAdd(1);
  // Gives the slot, then the budget claim back however the transfer ends,
  // and marks it gone last: nothing of this worker is touched after.
  struct Release {
    MigrationWorker* w;
    int64_t claimed;
    ~Release() {
      w->opts_.Slots->Release();
      w->opts_.Budget->Reset(claimed);
      metrics::RunningTransfersAdd(-1);
      metrics::BudgetBytes(
          w->opts_.Budget->totalBandWidth() - w->opts_.Budget->availableBandWidth(),
          w->opts_.Budget->totalBandWidth());
      MutexLock l(w->mu_);
      --w->running_;
      w->cv_.notify_all();
    }
  };
  Status st = runners_.Submit([this, claimed, task = std::move(task)]() mutable {
    Release release{this, claimed};
    try {
      doTask(std::move(task));
    } catch (const std::exception& e) {
      log::WorkerLogger().Error("transfer ended by exception: %s", e.what()).IgnoreError();
    } catch (...) {
      log::WorkerLogger().Error("transfer ended by an unknown exception").IgnoreError();
    }
  });
  if (!st.ok()) {
    // Not started: the transfer stays leased at the task server until its
    // lease expires and it is handed out again.
    log::WorkerLogger().Error("%s", st).IgnoreError();
    Release release{this, claimed};
  }
}

void MigrationWorker::doTask(common::TaskInfo task) {
  const auto start = std::chrono::steady_clock::now();
  const uint32_t logid = getNewLogid();

  WorkerErrorCodeType code = INIT_TASK_INSTANCE_ERROR;
  std::string outcome;
  // Ends the lease renewal (waiting for one in flight) however doTask ends.
  struct Lease {
    LeaseRenewer* renewer;
    std::optional<LeaseRenewer::Ticket> ticket;
    void Finish() {
      if (ticket) renewer->Finish(*ticket);
      ticket.reset();
    }
    ~Lease() { Finish(); }
  } lease{&renewer_, std::nullopt};

  if (Status st = TransferTaskRsaDecrypt(&task, opts_.Key.get()); !st.ok()) {
    log::WorkerLogger().Warn("[logid:%d] ak or sk rsa decrypt error: %s", logid, st).IgnoreError();
    outcome = "ak/sk decrypt failed";
  } else {
    opts_.Steps.complete(task);
    log::WorkerLogger().Info(
        "[logid:%d] get a new transfer task, tasktype: %s, src_endpoind: %s, dst_bucket: %s, "
        "dst_object: %s",
        logid, DataSourceTypeName(task.SrcType), task.SrcEndpoint, task.DstBucketName,
        task.DstObjectName);
    Result<std::unique_ptr<TransferRun>> run = opts_.Steps.build(task, logid);
    if (!run.ok()) {
      log::WorkerLogger()
          .Warn("[logid:%d] init task occurs an error: %s", logid, run.status())
          .IgnoreError();
      outcome = run.status().message();
    } else {
      if (Result<LeaseRenewer::Ticket> t = renewer_.Add(task.TaskId, logid); t.ok()) {
        lease.ticket = *t;
      } else {
        log::WorkerLogger().Error("[logid:%d] %s", logid, t.status()).IgnoreError();
      }
      TaskResult r = (*run)->Run();
      code = r.Code;
      outcome = r.Err.ok() ? "success" : r.Err.message();
      if (lease.ticket) renewer_.Signal(*lease.ticket);
    }
  }

  common::CompleteTaskRequest req;
  req.TaskType = common::MIGRATION_TASK_TYPE;
  req.TaskId = task.TaskId;
  req.RetCode = NotifyRetCode(code);
  req.ErrInfo = outcome;
  req.ClientIP = opts_.ClientIP;
  common::CompleteTaskResponse resp;
  if (Status st = migrationClient_->notifyTask(req, &resp); !st.ok()) {
    log::WorkerLogger().Error("[logid:%d] notify task error: %s", logid, st).IgnoreError();
    metrics::RpcError("notifyTask");
  } else {
    log::WorkerLogger().Info("[logid:%d] task: %s complete, response code is: %d", logid,
                             task.TaskId, resp.Code);
  }

  printAccessLog(logid, task, code, start, outcome);
  metrics::ObjectDone(static_cast<int32_t>(code));
  if (code == TAV_OK) metrics::BytesCopied(task.ObjectSize);

  lease.Finish();
}

}  // namespace fl::mig_worker
