// The worker loop against a real task server and task manager over
// loopback RPC: outcomes and their reports, the key-decryption and
// task-build failures, the access record, the running-transfer limit, lease
// renewal from the fetch, fetching only what can start (free slots, budget
// not used up), the byte budget's release, and Stop.
// The migration run itself is replaced by scripted runs, so every outcome
// can be chosen; the run's own behaviour is tested with the task.
#include "mig_worker/migration_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/server.h"
#include "common/task_manager.h"
#include "common/task_service.h"
#include "log/log.h"
#include "mig_worker/access_log.h"
#include "mig_worker/rsa_testutil.h"
#include "mig_worker/transfer_codes.h"
#include "utils/clock.h"

namespace fl::mig_worker {
namespace {

using namespace std::chrono_literals;
using common::TaskInfo;
using common::TransferTask;

// The server in SetUp and the client in Start are both given this token, and kMig is both
// registered with the task manager and put in every task that Add builds, so each value has to
// stay one constant.
constexpr char kToken[] = "worker-token";
constexpr char kMig[] = "mig-42";

// Keeps log messages in memory so that tests can search them by substring. The worker's threads
// write while the test thread reads, hence the mutex on both sides.
class Lines : public log::LogWriter {
 public:
  void LogWrite(const log::LogRecord& r) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(r.message);
  }
  void Close() override {}
  // Returns copies in the order they were logged. A record counts once however often it holds the
  // text, so size() is the number of matching records.
  std::vector<std::string> With(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The real client, with its calls counted and the reports kept.
class RecordingClient final : public MigrationClient {
 public:
  explicit RecordingClient(std::unique_ptr<MigrationClient> real) : real_(std::move(real)) {}
  std::vector<TaskInfo> getTask(int64_t n) override { return real_->getTask(n); }
  Status notifyTask(const common::CompleteTaskRequest& req,
                    common::CompleteTaskResponse* resp) override {
    // The call runs before the lock is taken, so a slow or failing RPC does not hold up a test
    // that reads the counts. The request is kept whatever the status, which lets the retry tests
    // count failed attempts too.
    Status st = real_->notifyTask(req, resp);
    std::lock_guard<std::mutex> lk(mu_);
    reports_[req.TaskId].push_back(req);
    return st;
  }
  Status renewTask(common::TaskType type, const std::string& id) override {
    Status st = real_->renewTask(type, id);
    std::lock_guard<std::mutex> lk(mu_);
    // Counted after the call has returned, and also when it failed.
    ++renewals_[id];
    return st;
  }
  // Hands out a copy, so a test may use operator[] with an id that has no report: the empty entry
  // is made in the copy and does not disturb WaitReports.
  std::map<std::string, std::vector<common::CompleteTaskRequest>> reports() const {
    std::lock_guard<std::mutex> lk(mu_);
    return reports_;
  }
  int renewals(const std::string& id) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = renewals_.find(id);
    return it == renewals_.end() ? 0 : it->second;
  }

 private:
  std::unique_ptr<MigrationClient> real_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<common::CompleteTaskRequest>> reports_;
  std::map<std::string, int> renewals_;
};

// A gate that scripted runs wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // waiting is the number of runs now inside Pass, and peak the largest value it has had, which
  // shows whether a concurrency limit was ever exceeded.
  int waiting = 0, peak = 0;
  void Pass() {
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    peak = std::max(peak, waiting);
    // The one condition variable serves both directions: this wakes a test in WaitWaiting, and
    // Open wakes the runs waiting below.
    cv.notify_all();
    cv.wait(l, [this] { return open; });
    --waiting;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    // Opening is for good. A run that reaches the gate later passes straight through, so a queued
    // "block" transfer finishes without another Open.
    open = true;
    cv.notify_all();
  }
  bool WaitWaiting(int n) {
    std::unique_lock<std::mutex> l(mu);
    // Gives false after 10 seconds, so a run that never arrives fails the test instead of hanging
    // it. Call it before Open, because waiting falls again once the runs are let go.
    return cv.wait_for(l, 10s, [&] { return waiting >= n; });
  }
};

// The object name picks the outcome: "block..." waits at the gate and then succeeds, "fail..."
// returns a put error, and other names succeed at once. The "bad-init" names do not get this far,
// since the build step in Start refuses them.
class ScriptedRun final : public TransferRun {
 public:
  ScriptedRun(std::string name, Gate* gate) : name_(std::move(name)), gate_(gate) {}
  TaskResult Run() override {
    if (name_.rfind("block", 0) == 0) gate_->Pass();
    if (name_.rfind("fail", 0) == 0) {
      return {TAV_PUT_OBJECT_ERROR, Status::Error("put object failed: 503")};
    }
    return {TAV_OK, Status::OK()};
  }

 private:
  std::string name_;
  Gate* gate_;
};

class MigrationWorkerTest : public ::testing::Test {
 protected:
  // Sets up what exists before the worker does. The worker itself is made in Start, so that a test
  // can first add its transfers and choose lease_time_.
  void SetUp() override {
    rsa_ = std::make_unique<testing::TestRsaKey>(1024);
    // The manager takes its time from clock_, the same clock that Add uses for TaskCreatetime, so
    // creation times and the manager's notion of now agree.
    tm_ = common::NewTaskManager(100, common::QuotaCfg{1000000000, int64_t{1} << 50, 60}, &clock_);
    tm_->UpdateMigrationMap({kMig});
    log_ = std::make_shared<Lines>();
    access_ = std::make_shared<Lines>();
    log::WorkerLogger().AddFilter("test", log::Level::DEBUG, log_);
    log::WorkerAccessLogger().AddFilter("test", log::Level::INFO, access_);
    // Port 0 lets the system choose a free port. Start and the test that brings the agent back
    // read the real one from server_->port().
    auto s = common::ServeTaskServer("127.0.0.1", 0, kToken, tm_.get());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    server_ = std::move(*s);
  }
  // The worker goes before the server, and the process-wide loggers drop their filters last so
  // that the next test does not write into this one's. The test must have joined loop_ by now:
  // destroying a std::thread that is still joinable terminates the process.
  void TearDown() override {
    worker_.reset();
    server_.reset();
    log::WorkerLogger().ClearFilters();
    log::WorkerAccessLogger().ClearFilters();
  }

  // Makes a transfer ready to be leased and returns it so that the test can look up its state
  // later. With encryption set, the four keys are RSA-encrypted with the key pair whose private
  // half Start gives to the worker.
  std::shared_ptr<TransferTask> Add(const std::string& name, int encryption = 0,
                                    int64_t size = 1 << 20) {
    auto t = std::make_shared<TransferTask>();
    t->MigTaskInfoId = kMig;
    t->SrcType = 1;
    t->SrcBucketName = "src";
    t->SrcObjectName = name;
    t->DstBucketName = "dst";
    t->DstObjectName = name;
    t->DstPrefix = "pre/";
    t->EncryptionType = encryption;
    if (encryption != 0) {
      t->SrcAkEncrypt = rsa_->Encrypt("ak");
      t->SrcSkEncrypt = rsa_->Encrypt("sk");
      t->DstAkEncrypt = rsa_->Encrypt("dak");
      t->DstSkEncrypt = rsa_->Encrypt("dsk");
    }
    t->TaskCreatetime = clock_.NowUnix();
    t->TaskExpiretime = 600;
    t->MaxRetryTime = 1;
    t->ObjectSize = size;
    // Called once the other fields are filled and before AddTask. Tests find a transfer's reports
    // and renewals under its TaskId.
    t->Gen_transfer_id();
    EXPECT_EQ(tm_->AddTask(t).code, common::CODE_OK);
    owned_.push_back(t);
    return t;
  }

  // Call after the Adds and after setting lease_time_, which is read once here. The slots and the
  // budget are made before the worker because its options carry plain pointers to them, and the
  // fixture keeps owning both.
  void Start(int64_t max_concurrency, int64_t max_tasks = 10) {
    auto c = NewMigrationClient("127.0.0.1:" + std::to_string(server_->port()), kToken,
                                "10.9.8.7", 5s);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    client_ = std::make_shared<RecordingClient>(std::move(*c));
    slots_ = std::make_unique<ConcurrencySlots>(max_concurrency);
    // The first number is what availableBandWidth() shows when nothing runs: 4 MiB. Two running
    // transfers of the default 1 MiB leave 2 MiB.
    budget_ = std::make_unique<FlowControl>(4 << 20, 8 << 20, 5ms);
    WorkerOptions o;
    // The short pauses fit several rounds into a brief test: 150 ms have room for about seven
    // renewals 20 ms apart, and RunningLimitRenewalAndRelease asks for three.
    o.RenewTaskInterval = 20ms;
    o.LeaseTime = lease_time_;
    o.NotifyRetryFirst = 20ms;
    o.NotifyRetryMax = 80ms;
    o.RPCRequestInterval = 5ms;
    o.RPCFreeRequestInterval = 20ms;
    o.MaxTasks = max_tasks;
    o.ClientIP = "10.9.8.7";
    o.Slots = slots_.get();
    o.Budget = budget_.get();
    o.Key = TransferKey::FromPem(rsa_->Pkcs8Pem());
    // Changes the fetched copy of the task: "pre/" and "ok-1" become "pre/ok-1", the name that the
    // log and access-record checks look for.
    o.Steps.complete = [](TaskInfo& t) { t.DstObjectName = t.DstPrefix + t.DstObjectName; };
    o.Steps.build = [this](TaskInfo& t,
                           uint32_t) -> Result<std::unique_ptr<TransferRun>> {
      // Counted before the checks below, so a build that fails is counted as well.
      built_.fetch_add(1);
      if (t.SrcObjectName.rfind("bad-init", 0) == 0) {
        return Status::Error("source information error, please check again");
      }
      // Proves that decryption came before the build. With EncryptionType 1 the source key must
      // read "ak" and the destination secret "dsk"; with 0 both must be empty.
      if (t.SrcAk != (t.EncryptionType ? "ak" : "") || t.DstSk != (t.EncryptionType ? "dsk" : "")) {
        return Status::Error("keys were not decrypted");
      }
      // The run only borrows gate_, so the transfers have to end before the fixture goes. Tests
      // see to that with WaitTransfers.
      return std::unique_ptr<TransferRun>(new ScriptedRun(t.SrcObjectName, &gate_));
    };
    worker_ = std::make_unique<MigrationWorker>(std::move(o), client_);
    // Run does not return until Stop, so it needs a thread of its own.
    loop_ = std::thread([this] { worker_->Run(); });
  }
  // The order matters: once the loop has been joined no new transfer can start, and WaitTransfers
  // then waits for a fixed set. Open the gate first if a "block" run is waiting there, or this
  // does not return.
  void StopLoop() {
    worker_->Stop();
    loop_.join();
    worker_->WaitTransfers();
  }
  // Counts transfers with at least one report, not reports: a transfer reported twice still counts
  // once. Polls 1000 times at 10 ms, so it gives up after about ten seconds.
  bool WaitReports(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (client_->reports().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  FakeClock clock_;
  std::chrono::milliseconds lease_time_{0};
  std::unique_ptr<testing::TestRsaKey> rsa_;
  std::unique_ptr<common::TaskManager> tm_;
  std::vector<std::shared_ptr<TransferTask>> owned_;
  std::shared_ptr<Lines> log_, access_;
  std::unique_ptr<common::rpc::Server> server_;
  std::shared_ptr<RecordingClient> client_;
  std::unique_ptr<ConcurrencySlots> slots_;
  std::unique_ptr<FlowControl> budget_;
  std::unique_ptr<MigrationWorker> worker_;
  std::thread loop_;
  // Atomic because the build step adds to it on the worker's threads while tests read it.
  std::atomic<int> built_{0};
  Gate gate_;
};

TEST_F(MigrationWorkerTest, EveryOutcomeIsReportedOnceWithItsAccessRecord) {
  auto ok = Add("ok-1", /*encryption=*/1);
  auto fail = Add("fail-1");
  auto bad_init = Add("bad-init-1");
  auto bad_key = Add("ok-badkey", 1);
  bad_key->SrcAkEncrypt.clear();  // not a whole RSA block
  // The key was damaged before this point, so the worker cannot have fetched it whole. Four slots
  // let the four transfers run side by side.
  Start(4);
  ASSERT_TRUE(WaitReports(4));
  StopLoop();

  auto reports = client_->reports();
  // ret and err are expected in the report to the task server, err and status in the access
  // record. A success reports 0, and the three failures -1 with their own text.
  struct Want {
    std::shared_ptr<TransferTask> t;
    int32_t ret;
    std::string err, status;
  } wants[] = {
      {ok, 0, "success", "TAV_OK"},
      {fail, -1, "put object failed: 503", "TAV_PUT_OBJECT_ERROR"},
      {bad_init, -1, "source information error, please check again", "INIT_TASK_INSTANCE_ERROR"},
      {bad_key, -1, "ak/sk decrypt failed", "INIT_TASK_INSTANCE_ERROR"},
  };
  for (const Want& w : wants) {
    ASSERT_EQ(reports[w.t->TaskId].size(), 1u) << w.t->SrcObjectName;
    const auto& r = reports[w.t->TaskId][0];
    EXPECT_EQ(r.RetCode, w.ret) << w.t->SrcObjectName;
    EXPECT_EQ(r.ErrInfo, w.err);
    EXPECT_EQ(r.ClientIP, "10.9.8.7");
    // The task server took the report: no transfer is left leased.
    EXPECT_NE(tm_->ReadTransferState(*w.t).Status, common::TASK_STATUS_RUNNING)
        << w.t->SrcObjectName;
    // The space after the name closes the field, so that a longer name with the same beginning
    // would not match.
    auto lines = access_->With("src_object=" + w.t->SrcObjectName + " ");
    ASSERT_EQ(lines.size(), 1u) << w.t->SrcObjectName;
    EXPECT_NE(lines[0].find("taskid=mig-42 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" status=" + w.status + " "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" err_msg=" + w.err), std::string::npos) << lines[0];
    // The text of the key failure, "ak/sk decrypt failed", does not trip this check, because a
    // slash and not a space follows its "ak".
    EXPECT_EQ(lines[0].find("ak "), std::string::npos);  // no key material
  }
  // The key failure never reached the task steps; the others were built.
  EXPECT_EQ(built_.load(), 3);
  // Shows that the completion step had already run when the access record was written.
  EXPECT_EQ(access_->With("dst_object=pre/ok-1 dst_prefix=pre/").size(), 1u);
  EXPECT_EQ(log_->With("ak or sk rsa decrypt error: crypto/rsa: decryption error").size(), 1u);
  EXPECT_EQ(log_->With("init task occurs an error: source information error").size(), 1u);
  // The text must match the worker's message letter for letter, spelling included. The endpoint is
  // empty because Add sets none.
  EXPECT_EQ(log_->With("get a new transfer task, tasktype: " + DataSourceTypeName(1) +
                       ", src_endpoind: , dst_bucket: dst, dst_object: pre/fail-1")
                .size(),
            1u);
  EXPECT_EQ(log_->With("worker stoped").size(), 1u);
  // StopLoop has waited for the transfers, so slots and budget must be back at their starting
  // values, after failures as well as after the success.
  EXPECT_EQ(slots_->Len(), 0);
  EXPECT_EQ(budget_->availableBandWidth(), 4 << 20);
}

TEST_F(MigrationWorkerTest, RunningLimitRenewalAndRelease) {
  std::vector<std::shared_ptr<TransferTask>> ts;
  for (int i = 0; i < 3; ++i) ts.push_back(Add("block-" + std::to_string(i)));
  Start(/*max_concurrency=*/2);
  ASSERT_TRUE(gate_.WaitWaiting(2));
  // Many fetch rounds fit into this pause, so a third transfer would have had time to start if the
  // limit did not hold.
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard<std::mutex> l(gate_.mu);
    EXPECT_EQ(gate_.waiting, 2);
  }
  EXPECT_EQ(slots_->Len(), 2);
  EXPECT_EQ(worker_->RunningTransfers(), 2);
  // Only what can start is leased: the third stays with the task server
  // until a slot frees, and claims no budget.
  EXPECT_EQ(tm_->ReadTransferState(*ts[2]).Status, common::TASK_STATUS_READY);
  EXPECT_EQ(budget_->availableBandWidth(), 2 << 20);
  // Leases are renewed every 20 ms while the runs go on.
  int renewed = 0;
  // Each comparison adds 0 or 1, so renewed is a number of transfers: one for each of the two that
  // run and nothing for the one still waiting to be leased.
  for (const auto& t : ts) renewed += client_->renewals(t->TaskId) >= 3;
  EXPECT_EQ(renewed, 2);
  EXPECT_TRUE(client_->reports().empty());

  gate_.Open();
  ASSERT_TRUE(WaitReports(3));
  StopLoop();
  EXPECT_EQ(gate_.peak, 2);
  // Two runners carried the three transfers.
  EXPECT_EQ(worker_->RunnerThreads(), 2u);
  for (const auto& t : ts) {
    EXPECT_EQ(tm_->ReadTransferState(*t).Status, common::TASK_STATUS_SUCCESS);
    EXPECT_EQ(tm_->ReadTransferState(*t).CurRetryTime, 0);
  }
  // Renewals stop with the transfer.
  std::map<std::string, int> after;
  for (const auto& t : ts) after[t->TaskId] = client_->renewals(t->TaskId);
  // Three renewal intervals long, enough for a renewal that had wrongly gone on to show in the
  // counts.
  std::this_thread::sleep_for(60ms);
  for (const auto& t : ts) EXPECT_EQ(client_->renewals(t->TaskId), after[t->TaskId]);
  EXPECT_EQ(slots_->Len(), 0);
  EXPECT_EQ(budget_->availableBandWidth(), 4 << 20);
  // MaxTasks is 10 here, yet the worker asked for 2: the request is cut down to the free slots.
  EXPECT_FALSE(log_->With("migration-worker request 2 tasks, get 2 tasks actually").empty());
}

// A transfer fetched while some budget was free but too little for it
// waits for the budget with its lease renewed; nothing more is fetched
// meanwhile.
TEST_F(MigrationWorkerTest, TransferWaitingForTheBudgetKeepsItsLease) {
  auto big = Add("block-big", 0, 3 << 20);  // claims 3 of the 4 MiB
  auto next = Add("ok-next", 0, 2 << 20);   // fetched, waits for 2 MiB
  auto after = Add("ok-after", 0, 1 << 20);
  // Fetching one task at a time keeps the three apart: the first claims 3 MiB, the second is
  // fetched because 1 MiB is still free, and the third must stay behind although its 1 MiB would
  // fit.
  Start(4, /*max_tasks=*/1);
  ASSERT_TRUE(gate_.WaitWaiting(1));
  for (int i = 0; i < 500 && client_->renewals(next->TaskId) < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(client_->renewals(next->TaskId), 3);
  EXPECT_EQ(built_.load(), 1);  // still waiting, not started
  // RUNNING is the task manager's word for leased. The build count above shows that the transfer
  // itself has not begun.
  EXPECT_EQ(tm_->ReadTransferState(*next).Status, common::TASK_STATUS_RUNNING);
  EXPECT_EQ(tm_->ReadTransferState(*after).Status, common::TASK_STATUS_READY);
  gate_.Open();
  ASSERT_TRUE(WaitReports(3));
  StopLoop();
  for (const auto& t : {big, next, after}) {
    EXPECT_EQ(tm_->ReadTransferState(*t).Status, common::TASK_STATUS_SUCCESS);
  }
  EXPECT_EQ(budget_->availableBandWidth(), 4 << 20);
}

// While the budget is used up nothing is fetched, and Stop ends that wait.
TEST_F(MigrationWorkerTest, NothingIsFetchedWhileTheBudgetIsUsedUpAndStopEndsTheWait) {
  auto huge = Add("block-huge", 0, 16 << 20);  // takes the whole budget
  auto other = Add("ok-other", 0, 1 << 20);
  Start(4, /*max_tasks=*/1);
  ASSERT_TRUE(gate_.WaitWaiting(1));
  std::this_thread::sleep_for(150ms);
  // The transfer is larger than the budget, and the figure stops at 0 instead of falling to 4 - 16
  // = -12 MiB.
  EXPECT_EQ(budget_->availableBandWidth(), 0);
  EXPECT_EQ(tm_->ReadTransferState(*other).Status, common::TASK_STATUS_READY);
  // One request in all, the one that brought the huge transfer. A worker that kept asking would
  // have logged more during the pause.
  EXPECT_EQ(log_->With("migration-worker request").size(), 1u);
  const auto stop_at = std::chrono::steady_clock::now();
  worker_->Stop();
  // The gate is still shut, so no budget has been freed and only Stop can have ended the wait.
  loop_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2s);
  EXPECT_EQ(tm_->ReadTransferState(*other).Status, common::TASK_STATUS_READY);
  gate_.Open();
  worker_->WaitTransfers();
  EXPECT_EQ(tm_->ReadTransferState(*huge).Status, common::TASK_STATUS_SUCCESS);
  EXPECT_EQ(slots_->Len(), 0);
}

TEST_F(MigrationWorkerTest, StopEndsTheLoopButNotTheRunningTransfer) {
  auto t = Add("block-stop");
  Start(2);
  ASSERT_TRUE(gate_.WaitWaiting(1));
  worker_->Stop();
  loop_.join();  // the loop ends while the transfer still runs
  EXPECT_EQ(worker_->RunningTransfers(), 1);
  EXPECT_EQ(slots_->Len(), 1);
  gate_.Open();
  worker_->WaitTransfers();
  // WaitTransfers covers the report too, so it can be checked here without polling.
  ASSERT_EQ(client_->reports()[t->TaskId].size(), 1u);
  EXPECT_EQ(client_->reports()[t->TaskId][0].ErrInfo, "success");
  EXPECT_EQ(slots_->Len(), 0);
}

// The agent is away when a transfer ends: the report is sent again, with
// pauses, until the agent is back, and it is then applied although it
// arrives on a new connection.
TEST_F(MigrationWorkerTest, UnansweredReportIsSentAgainUntilTheAgentAnswers) {
  // Long enough for the retries to outlast the outage. It must be set before Start copies it into
  // the options.
  lease_time_ = 60s;
  auto t = Add("block-away");
  Start(2);
  ASSERT_TRUE(gate_.WaitWaiting(1));
  // With the loop ended first, no fetches go to the missing server and what remains is the report
  // of the one transfer.
  worker_->Stop();
  loop_.join();
  // Read before the server is destroyed. The client's address was fixed in Start, so the new
  // server has to listen on the same port.
  const int port = server_->port();
  server_.reset();  // the agent goes away
  gate_.Open();
  for (int i = 0; i < 500 && client_->reports()[t->TaskId].size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(client_->reports()[t->TaskId].size(), 3u);
  // The state lives in tm_, which outlives the server, so the lease is still there for the late
  // report to complete.
  EXPECT_EQ(tm_->ReadTransferState(*t).Status, common::TASK_STATUS_RUNNING);
  auto back = common::ServeTaskServer("127.0.0.1", port, kToken, tm_.get());
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  server_ = std::move(*back);
  worker_->WaitTransfers();
  EXPECT_EQ(tm_->ReadTransferState(*t).Status, common::TASK_STATUS_SUCCESS);
  EXPECT_FALSE(log_->With("notify task error").empty());
}

// Without an answer the report is given up once the lease is over: the
// transfer ends and frees its slot.
TEST_F(MigrationWorkerTest, ReportRetriesEndWithTheLease) {
  lease_time_ = 300ms;
  auto t = Add("block-gone");
  Start(2);
  ASSERT_TRUE(gate_.WaitWaiting(1));
  worker_->Stop();
  loop_.join();
  server_.reset();
  const auto start = std::chrono::steady_clock::now();
  gate_.Open();
  // Nobody answers any more, so this returns only because the retries end. The bound below is far
  // above the 300 ms lease to allow for a slow machine.
  worker_->WaitTransfers();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_GE(client_->reports()[t->TaskId].size(), 2u);
  EXPECT_EQ(slots_->Len(), 0);
}

// The whole line is compared, so field order and spacing count. The logid is the largest 32-bit
// value, which a signed conversion would print as -1, and the name "a b=c" shows that spaces and
// equals signs are written as they are.
TEST(AccessLogTest, ExactFormatAndOneLinePerRecord) {
  TaskInfo t;
  t.MigTaskInfoId = "m1";
  t.TaskId = "transfer-9";
  t.SrcType = 3;
  t.Strategy = 0;
  t.ObjectSize = 4096;
  t.SrcBucketName = "sb";
  t.SrcObjectName = "a b=c";
  t.SrcEndpoint = "oss-cn.example";
  t.SrcRegion = "r1";
  t.SrcStorageClass = "STANDARD";
  t.DstBucketName = "db";
  t.DstObjectName = "p/a b=c";
  t.DstPrefix = "p/";
  t.DstEndpoint = "tav.example";
  t.DstStorageClass = "ARCHIVE";
  t.DstAcl = "private";
  t.EncryptionType = 1;
  t.SrcAk = "SECRET-AK";
  EXPECT_EQ(AccessLogLine(4294967295u, t, TAV_OK, 1500, "success"),
            "request_id= logid=4294967295 taskid=m1 task_type=" + DataSourceTypeName(3) +
                " status=TAV_OK cost_time=1500 object_size=4096 src_bucket=sb src_object=a b=c "
                "src_endpoint=oss-cn.example src_region=r1 src_storage_class=STANDARD "
                "dst_bucket=db dst_object=p/a b=c dst_prefix=p/ dst_endpoint=tav.example "
                "dst_storage_class=ARCHIVE dst_acl=private strategy=" +
                StrategyTypeName(0) + " encryption_type=1 err_msg=success");
  // A code without a name prints an empty status; line breaks stay inside
  // the one record.
  t.SrcObjectName = "x\ny";
  // The line breaks come out percent-encoded: "x\ny" gives x%0Ay, and "\r\n" in the error text
  // gives %0D%0A.
  std::string line = AccessLogLine(1, t, 999, 0, "bad\r\nthing");
  EXPECT_NE(line.find(" status= cost_time=0 "), std::string::npos);
  EXPECT_NE(line.find("src_object=x%0Ay "), std::string::npos);
  EXPECT_NE(line.find("err_msg=bad%0D%0Athing"), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find("SECRET"), std::string::npos);
}

TEST(LogIdTest, CarriesTheProcessIdInTheTopBits) {
  // The low 12 bits of the process id move to bits 20 to 31. For example, pid 4660 is 0x1234,
  // which leaves 0x234 and gives 0x23400000.
  const uint32_t pid_bits = (static_cast<uint32_t>(::getpid()) & 0xfffu) << 20;
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    uint32_t id = getNewLogid();
    EXPECT_EQ(id & pid_bits, pid_bits);
    seen.insert(id);
  }
  // 64 ids make 2016 pairs over about a million values of the low 20 bits, so even one repeat is
  // rare. The bound still allows three.
  EXPECT_GT(seen.size(), 60u);  // random low bits
}

}  // namespace
}  // namespace fl::mig_worker
