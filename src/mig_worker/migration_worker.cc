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
               [this](const std::string& id, uint32_t logid) { return renewLease(id, logid); }),
      runners_(static_cast<size_t>(std::max<int64_t>(opts_.Slots->Cap(), 1))) {}

MigrationWorker::~MigrationWorker() {
  {
    MutexLock l(mu_);
    closing_ = true;
  }
  Stop();
  WaitTransfers();
}

namespace {

// A call that got no answer from the task server (as opposed to an answer
// refusing it).
bool Unanswered(const Status& st) {
  return st.IsCode(ErrorCode::kShutdown) || st.IsCode(ErrorCode::kDeadlineExceeded) ||
         st.IsCode(ErrorCode::kUnavailable);
}

}  // namespace

bool MigrationWorker::renewLease(const std::string& id, uint32_t logid) {
  if (Status st = migrationClient_->renewTask(common::MIGRATION_TASK_TYPE, id); !st.ok()) {
    log::WorkerLogger().Error("[logid:%d] renew task error: %s", logid, st).IgnoreError();
    metrics::RpcError("renewTask");
    return false;
  }
  return true;
}

Status MigrationWorker::reportOutcome(const common::CompleteTaskRequest& req,
                                      common::CompleteTaskResponse* resp, SteadyTime lease_start,
                                      uint32_t logid) {
  const SteadyTime lease_end = lease_start + opts_.LeaseTime;
  std::chrono::milliseconds wait = std::max(opts_.NotifyRetryFirst, std::chrono::milliseconds(1));
  for (;;) {
    Status st = migrationClient_->notifyTask(req, resp);
    if (st.ok() || !Unanswered(st)) return st;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= lease_end) return st;
    const auto pause_for = std::min<std::chrono::steady_clock::duration>(wait, lease_end - now);
    log::WorkerLogger()
        .Warn("[logid:%d] notify task error: %s, trying again in %d ms", logid, st,
              std::chrono::duration_cast<std::chrono::milliseconds>(pause_for).count())
        .IgnoreError();
    metrics::RpcError("notifyTask");
    std::unique_lock<std::mutex> l(mu_.native());
    mu_.AssertHeld();
    if (stop_cv_.wait_for(l, pause_for,
                          [this]() FL_NO_THREAD_SAFETY_ANALYSIS { return closing_; })) {
      return st;
    }
    wait = std::min(wait * 2, std::max(opts_.NotifyRetryMax, wait));
  }
}

void MigrationWorker::Stop() {
  {
    // Under the lock so that a wait that has just checked the flag cannot
    // miss the wake-up.
    MutexLock l(mu_);
    stopped_.store(true);
  }
  stop_cv_.notify_all();
  room_cv_.notify_all();
}

void MigrationWorker::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  stop_cv_.wait_for(l, d, [this] { return stopped_.load(); });
}

void MigrationWorker::WaitTransfers() {
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  idle_cv_.wait(l, [this]() FL_NO_THREAD_SAFETY_ANALYSIS { return running_ == 0; });
}

int64_t MigrationWorker::RunningTransfers() const {
  MutexLock l(mu_);
  return running_;
}

int64_t MigrationWorker::reserveSlots() {
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  for (;;) {
    if (stopped_.load()) return 0;
    // A transfer fetched while the budget is used up would only wait.
    if (opts_.Budget->HasRoom()) {
      int64_t got = 0;
      while (got < opts_.MaxTasks && opts_.Slots->TryAcquire()) ++got;
      if (got > 0) return got;
    }
    // Woken when a transfer ends (it frees a slot and budget) or by Stop;
    // the time limit covers a budget raised by a reload.
    room_cv_.wait_for(l, opts_.Budget->pollInterval());
  }
}

void MigrationWorker::Run() {
  for (;;) {
    const int64_t want = reserveSlots();
    if (want == 0) break;
    const SteadyTime asked = std::chrono::steady_clock::now();
    std::vector<common::TaskInfo> tasks = migrationClient_->getTask(want);
    const int64_t n = static_cast<int64_t>(tasks.size());
    for (int64_t i = n; i < want; ++i) opts_.Slots->Release();
    const std::chrono::milliseconds interval =
        n < 1 ? opts_.RPCFreeRequestInterval : opts_.RPCRequestInterval;
    rpcRequestInterval_.store(interval.count());
    log::WorkerLogger().Info("migration-worker request %d tasks, get %d tasks actually", want, n);
    // Every fetched transfer is leased to this worker: its lease is kept
    // from now on, also while it waits for the budget, and it is started
    // even after Stop.
    std::vector<Fetched> fetched(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      fetched[i].logid = getNewLogid();
      fetched[i].leased_at = asked;
      Result<LeaseRenewer::Ticket> t = renewer_.Add(tasks[i].TaskId, fetched[i].logid, asked);
      if (t.ok()) {
        fetched[i].ticket = *t;
      } else {
        log::WorkerLogger().Error("[logid:%d] %s", fetched[i].logid, t.status()).IgnoreError();
      }
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
      // More than asked for: these wait for a slot like any other.
      if (static_cast<int64_t>(i) >= want) opts_.Slots->Acquire();
      const int64_t claimed = opts_.Budget->Check(tasks[i].ObjectSize);
      metrics::BudgetBytes(opts_.Budget->totalBandWidth() - opts_.Budget->availableBandWidth(),
                           opts_.Budget->totalBandWidth());
      startTransfer(std::move(tasks[i]), claimed, fetched[i]);
    }
    pause(interval);
  }
  log::WorkerLogger().Info("worker stoped");
}

void MigrationWorker::startTransfer(common::TaskInfo task, int64_t claimed, Fetched fetched) {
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
      w->room_cv_.notify_one();
      if (w->running_ == 0) w->idle_cv_.notify_all();
    }
  };
  const std::optional<LeaseRenewer::Ticket> ticket = fetched.ticket;
  Status st = runners_.Submit(
      [this, claimed, fetched = std::move(fetched), task = std::move(task)]() mutable {
        Release release{this, claimed};
        try {
          doTransfer(std::move(task), fetched);
        } catch (const std::exception& e) {
          log::WorkerLogger().Error("transfer ended by exception: %s", e.what()).IgnoreError();
        } catch (...) {
          log::WorkerLogger().Error("transfer ended by an unknown exception").IgnoreError();
        }
      });
  if (!st.ok()) {
    // Not started: the transfer stays leased at the task server, no longer
    // renewed, until its lease expires and it is handed out again.
    log::WorkerLogger().Error("%s", st).IgnoreError();
    if (ticket) renewer_.Finish(*ticket);
    Release release{this, claimed};
  }
}

void MigrationWorker::doTask(common::TaskInfo task) {
  Fetched f;
  f.logid = getNewLogid();
  f.leased_at = std::chrono::steady_clock::now();
  if (Result<LeaseRenewer::Ticket> t = renewer_.Add(task.TaskId, f.logid, f.leased_at); t.ok()) {
    f.ticket = *t;
  } else {
    log::WorkerLogger().Error("[logid:%d] %s", f.logid, t.status()).IgnoreError();
  }
  doTransfer(std::move(task), f);
}

void MigrationWorker::doTransfer(common::TaskInfo task, const Fetched& fetched) {
  const auto start = std::chrono::steady_clock::now();
  const uint32_t logid = fetched.logid;

  WorkerErrorCodeType code = INIT_TASK_INSTANCE_ERROR;
  std::string outcome;
  // Ends the lease renewal (waiting for one in flight) however the
  // transfer ends.
  struct Lease {
    LeaseRenewer* renewer;
    std::optional<LeaseRenewer::Ticket> ticket;
    void Finish() {
      if (ticket) renewer->Finish(*ticket);
      ticket.reset();
    }
    ~Lease() { Finish(); }
  } lease{&renewer_, fetched.ticket};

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
      outcome = run.status().ToString();
    } else {
      TaskResult r = (*run)->Run();
      code = r.Code;
      outcome = r.Err.ok() ? "success" : r.Err.ToString();
    }
  }

  // No renewal starts any more: the lease start is final (one in flight
  // may still end; it only makes the lease longer than counted here).
  SteadyTime lease_start = fetched.leased_at;
  if (lease.ticket) lease_start = std::max(lease_start, renewer_.Signal(*lease.ticket));

  common::CompleteTaskRequest req;
  req.TaskType = common::MIGRATION_TASK_TYPE;
  req.TaskId = task.TaskId;
  req.RetCode = NotifyRetCode(code);
  req.ErrInfo = outcome;
  req.ClientIP = opts_.ClientIP;
  common::CompleteTaskResponse resp;
  if (Status st = reportOutcome(req, &resp, lease_start, logid); !st.ok()) {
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
