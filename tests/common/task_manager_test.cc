// Task manager: admission limits, hand-out with retirement, completion,
// renewal, lease expiry and the check pass, with an injected clock.
#include "common/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/metrics.h"

namespace fl::common {
namespace {

using std::chrono::seconds;

constexpr QuotaCfg kWideQuota{1'000'000, int64_t{1} << 40, 10};

class TaskManagerTest : public ::testing::Test {
 protected:
  void Make(int online_max, QuotaCfg quota = kWideQuota) {
    testing::internal::CaptureStdout();
    tm_ = NewTaskManager(online_max, quota, &clock_);
    init_output_ = testing::internal::GetCapturedStdout();
    tm_->UpdateMigrationMap({"mig-1"});
  }
  std::shared_ptr<TransferTask> NewTransfer(const std::string& id, const std::string& mig = "mig-1",
                                            int32_t max_retry = 2, int64_t size = 10) {
    auto t = std::make_shared<TransferTask>();
    t->TaskId = id;
    t->MigTaskInfoId = mig;
    t->MaxRetryTime = max_retry;
    t->TaskExpiretime = 60;
    t->ObjectSize = size;
    return t;
  }
  std::shared_ptr<TransferTask> Add(const std::string& id, const std::string& mig = "mig-1",
                                    int32_t max_retry = 2) {
    auto t = NewTransfer(id, mig, max_retry);
    CodeError r = tm_->AddTask(t);
    EXPECT_EQ(r.code, CODE_OK) << r.error.ToString();
    return t;
  }
  std::vector<std::string> Ids(const std::vector<std::shared_ptr<TransferTask>>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t->TaskId);
    return out;
  }
  CodeMessage Complete(const std::string& id, int32_t ret, const std::string& err = "",
                       int32_t type = 0) {
    CompleteTaskRequest req;
    req.TaskType = type;
    req.TaskId = id;
    req.RetCode = ret;
    req.ErrInfo = err;
    req.ClientIP = "10.0.0.7";
    return tm_->CompleteTask(req);
  }

  FakeClock clock_{1700000000};
  std::unique_ptr<TaskManager> tm_;
  std::string init_output_;
};

TEST_F(TaskManagerTest, InitPrintsPoolBound) {
  Make(5);
  EXPECT_EQ(init_output_, "type 0 max task num: 10\n");
  EXPECT_EQ(tm_->GetTaskPoolInfo(),
            "task queue len is 0, online tasks len is 0, and the online task max num is 5");
}

TEST_F(TaskManagerTest, OnlineLimitRefusesOnlyAboveN) {
  const int n = 3;
  for (int online : {n, n + 1}) {
    SCOPED_TRACE(online);
    Make(n);
    for (int i = 0; i < online; ++i) Add("t" + std::to_string(i));
    ASSERT_EQ(tm_->GetTask(online).size(), static_cast<size_t>(online));
    CodeError r = tm_->AddTask(NewTransfer("extra"));
    if (online == n) {
      EXPECT_EQ(r.code, CODE_OK);
    } else {
      EXPECT_EQ(r.code, CODE_TASK_POOL_FULL);
      EXPECT_EQ(r.error.message(), "task poll full, online tasks num: 4, max task num: 3");
      // Refused before the quota check: nothing charged.
      EXPECT_EQ(tm_->flowControl().State(0)->totalAddUp.Qps, online);
    }
  }
}

// The online limit is on leases: transfers that finished or failed wait in
// the online map until the next check pass but no longer count, whichever
// way they left their lease (report, second report, expiry, give-back).
TEST_F(TaskManagerTest, OnlineLimitCountsLeasesNotFinishedTransfers) {
  Make(2);
  for (const char* id : {"a", "b", "c", "d"}) Add(id);
  ASSERT_EQ(tm_->GetTask(3).size(), 3u);
  CodeError r = tm_->AddTask(NewTransfer("x"));
  EXPECT_EQ(r.code, CODE_TASK_POOL_FULL);
  EXPECT_EQ(r.error.message(), "task poll full, online tasks num: 3, max task num: 2");

  EXPECT_EQ(Complete("a", 0).code, CODE_OK);
  EXPECT_EQ(Complete("a", 0).code, CODE_OK);   // a second report frees nothing more
  EXPECT_EQ(Complete("b", -1).code, CODE_OK);  // failed, re-queue left
  EXPECT_EQ(Complete("b", -1).code, CODE_OK);
  // Three entries still wait for the check pass, one lease is held.
  EXPECT_EQ(tm_->GetTaskPoolInfo(),
            "task queue len is 1, online tasks len is 3, and the online task max num is 2");
  Add("e");
  std::vector<std::shared_ptr<TransferTask>> d = tm_->GetTask(1);
  ASSERT_EQ(Ids(d), std::vector<std::string>{"d"});
  tm_->ReturnTasks(d);                    // given back: no longer leased
  ASSERT_EQ(tm_->GetTask(2).size(), 2u);  // d, e: three leases with c
  r = tm_->AddTask(NewTransfer("y"));
  EXPECT_EQ(r.error.message(), "task poll full, online tasks num: 3, max task num: 2");

  clock_.Advance(seconds(61));  // c, d, e expire and are re-queued with b
  tm_->DoCheck();
  Add("z");
  std::vector<std::string> again = Ids(tm_->GetTask(10));
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(std::set<std::string>(again.begin(), again.begin() + 4),
            (std::set<std::string>{"b", "c", "d", "e"}));  // the pass's order
  EXPECT_EQ(again.back(), "z");
  r = tm_->AddTask(NewTransfer("w"));
  EXPECT_EQ(r.error.message(), "task poll full, online tasks num: 5, max task num: 2");
}

TEST_F(TaskManagerTest, RoomMeansLeasesWithinTheLimitAndHalfTheQueueBound) {
  Make(2);  // queue bound 4
  for (int i = 0; i < 5; ++i) Add("t" + std::to_string(i));
  EXPECT_FALSE(tm_->HasRoom());
  ASSERT_EQ(tm_->GetTask(2).size(), 2u);  // queue 3, 2 leased
  EXPECT_FALSE(tm_->HasRoom());
  ASSERT_EQ(tm_->GetTask(1).size(), 1u);  // queue 2, 3 leased
  EXPECT_FALSE(tm_->HasRoom());
  EXPECT_EQ(Complete("t0", 0).code, CODE_OK);
  EXPECT_TRUE(tm_->HasRoom());
}

TEST_F(TaskManagerTest, QueueBoundAcceptsAtTwoNRefusesAboveAndKeepsQuotaCharge) {
  const int n = 2;
  Make(n);
  for (int i = 0; i < 2 * n; ++i) Add("t" + std::to_string(i));
  // Length 2N: accepted, the queue reaches 2N + 1.
  Add("at-bound");
  auto refused = NewTransfer("over", "mig-1", 2, 777);
  CodeError r = tm_->AddTask(refused);
  EXPECT_EQ(r.code, CODE_TASK_POOL_FULL);
  EXPECT_EQ(r.error.message(), "task pool queue size is bigger than 4");
  EXPECT_EQ(tm_->GetTaskPoolInfo(),
            "task queue len is 5, online tasks len is 0, and the online task max num is 2");
  // The quota already charged the refused transfer.
  QuotaCfg totals = tm_->flowControl().State(0)->totalAddUp;
  EXPECT_EQ(totals.Qps, 2 * n + 2);
  EXPECT_EQ(totals.Bandwidth, 10 * (2 * n + 1) + 777);
}

TEST_F(TaskManagerTest, QuotaRefusalIsPassedThroughUnchanged) {
  Make(10, QuotaCfg{1, 1000, 10});
  Add("a");
  CodeError r = tm_->AddTask(NewTransfer("b"));
  EXPECT_EQ(r.code, CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(r.error.message(), "task qps reach quota");
  EXPECT_EQ(tm_->GetTaskPoolInfo(),
            "task queue len is 1, online tasks len is 0, and the online task max num is 10");
}

TEST_F(TaskManagerTest, InvalidTypeOrNullIsRefused) {
  Make(10);
  auto t = NewTransfer("x");
  t->Type = 1;
  EXPECT_EQ(tm_->AddTask(t).code, CODE_INVALID_TASK_TYPE);
  EXPECT_EQ(tm_->AddTask(nullptr).code, CODE_INVALID_TASK_TYPE);
}

TEST_F(TaskManagerTest, HandOutRetiresTransfersOfUnlistedMigrations) {
  Make(10);
  auto gone1 = Add("g1", "mig-old");
  auto gone2 = Add("g2", "mig-old");
  for (const char* id : {"a", "b", "c", "d"}) Add(id);
  auto out = tm_->GetTask(3);
  EXPECT_EQ(Ids(out), (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& g : {gone1, gone2}) {
    TransferState s = tm_->ReadTransferState(*g);
    EXPECT_EQ(s.Status, TASK_STATUS_SUCCESS);
    EXPECT_EQ(s.CurRetryTime, s.MaxRetryTime);
    EXPECT_EQ(s.ErrorInfo, "the migrate task has been deleted");
    EXPECT_EQ(s.TaskSendtime, 0);
  }
  for (const auto& t : out) {
    EXPECT_EQ(t->Status, TASK_STATUS_RUNNING);
    EXPECT_EQ(t->TaskSendtime, 1700000000);
  }
  EXPECT_EQ(tm_->GetTaskPoolInfo(),
            "task queue len is 1, online tasks len is 3, and the online task max num is 10");
  // The list refresh drops mig-1: the remaining transfer is retired too.
  tm_->UpdateMigrationMap({"mig-2"});
  EXPECT_TRUE(tm_->GetTask(5).empty());
  EXPECT_EQ(tm_->GetTaskPoolInfo(),
            "task queue len is 0, online tasks len is 3, and the online task max num is 10");
  EXPECT_TRUE(tm_->GetTask(0).empty());
}

TEST_F(TaskManagerTest, FailureWithRetriesLeftIsRequeuedAtTheFront) {
  Make(10);
  auto first = Add("first");
  ASSERT_EQ(tm_->GetTask(1).size(), 1u);
  Add("second");
  Add("third");
  clock_.Advance(seconds(5));
  CodeMessage r = Complete("first", -1, "read error");
  EXPECT_EQ(r.code, CODE_OK);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(first->Status, TASK_STATUS_READY);
  EXPECT_EQ(first->CurRetryTime, 1);
  EXPECT_EQ(first->ErrorInfo, "");
  // Still in the online map until the check pass.
  EXPECT_EQ(tm_->RenewTask(0, "first").code, CODE_OK);
  tm_->DoCheck();
  clock_.Advance(seconds(5));
  auto out = tm_->GetTask(2);
  EXPECT_EQ(Ids(out), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(first->TaskSendtime, 1700000000);  // first hand-out kept
  EXPECT_EQ(first->TaskLastestSendTime, 1700000010);
}

TEST_F(TaskManagerTest, CompletionOutcomes) {
  struct Case {
    const char* name;
    int32_t cur, max, ret;
    TaskStatus want_status;
    int32_t want_cur;
    std::string want_error;
    bool want_requeued;
  };
  const Case cases[] = {
      {"success", 0, 2, 0, TASK_STATUS_SUCCESS, 0, "", false},
      {"success after retries", 2, 2, 0, TASK_STATUS_SUCCESS, 2, "", false},
      {"failure, retries left", 1, 2, -1, TASK_STATUS_READY, 2, "", true},
      {"failure, none left", 2, 2, -1, TASK_STATUS_SUCCESS, 2, "disk full", false},
      {"any non-zero code fails", 0, 0, 7, TASK_STATUS_SUCCESS, 0, "disk full", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(10);
    auto t = Add("t", "mig-1", c.max);
    ASSERT_EQ(tm_->GetTask(1).size(), 1u);
    t->CurRetryTime = c.cur;  // as if re-queued before (single-threaded here)
    EXPECT_EQ(Complete("t", c.ret, "disk full").code, CODE_OK);
    TransferState s = tm_->ReadTransferState(*t);
    EXPECT_EQ(s.Status, c.want_status);
    EXPECT_EQ(s.CurRetryTime, c.want_cur);
    EXPECT_EQ(s.ErrorInfo, c.want_error);
    tm_->DoCheck();
    EXPECT_EQ(tm_->GetTaskPoolInfo(),
              Sprintf("task queue len is %d, online tasks len is 0, and the online task max "
                      "num is 10",
                      c.want_requeued ? 1 : 0));
    // Gone from the online map: a late report is refused and changes nothing.
    CodeMessage late = Complete("t", -1, "late");
    EXPECT_EQ(late.code, CODE_INVALID_TASK_ID);
    EXPECT_EQ(late.message, "tranfer_id: t not found in online task from client: 10.0.0.7");
    EXPECT_EQ(tm_->ReadTransferState(*t).CurRetryTime, c.want_cur);
  }
}

TEST_F(TaskManagerTest, SecondFailureBeforeCheckConsumesAnotherRetry) {
  Make(10);
  auto t = Add("t", "mig-1", 3);
  ASSERT_EQ(tm_->GetTask(1).size(), 1u);
  EXPECT_EQ(Complete("t", -1).code, CODE_OK);
  EXPECT_EQ(Complete("t", -1).code, CODE_OK);
  EXPECT_EQ(t->CurRetryTime, 2);
  EXPECT_EQ(t->Status, TASK_STATUS_READY);
}

TEST_F(TaskManagerTest, InvalidTypeAndUnknownIdMessages) {
  Make(10);
  auto t = Add("t");
  ASSERT_EQ(tm_->GetTask(1).size(), 1u);
  for (int32_t type : {1, -1}) {
    CodeMessage r = Complete("t", 0, "", type);
    EXPECT_EQ(r.code, CODE_INVALID_TASK_TYPE);
    EXPECT_EQ(r.message, Sprintf("tranfer_id: t type: %d invalid in complete task from client: "
                                 "10.0.0.7",
                                 type));
  }
  EXPECT_EQ(t->Status, TASK_STATUS_RUNNING);  // not looked up

  CodeMessage r = tm_->RenewTask(5, "t");
  EXPECT_EQ(r.code, CODE_INVALID_TASK_TYPE);
  EXPECT_EQ(r.message, "task type 5 invalid in renew task");
  r = tm_->RenewTask(0, "nope");
  EXPECT_EQ(r.code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(r.message, "tranfer_id nope not found in online task");
  r = Complete("nope", 0);
  EXPECT_EQ(r.code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(r.message, "tranfer_id: nope not found in online task from client: 10.0.0.7");
}

TEST_F(TaskManagerTest, LeaseExpiresOnlyStrictlyAfterItsLengthAndRenewRestartsIt) {
  Make(10);
  auto t = Add("t");
  Add("newer");
  ASSERT_EQ(tm_->GetTask(1).size(), 1u);  // t, lease 60 s from T
  clock_.Advance(seconds(50));
  EXPECT_EQ(tm_->RenewTask(0, "t").code, CODE_OK);  // lease from T+50
  EXPECT_EQ(t->TaskLastestSendTime, 1700000050);
  clock_.Advance(seconds(60));  // T+110: exactly the lease length
  tm_->DoCheck();
  EXPECT_EQ(t->Status, TASK_STATUS_RUNNING);
  clock_.Advance(seconds(1));  // T+111: expired
  tm_->DoCheck();
  EXPECT_EQ(t->Status, TASK_STATUS_READY);
  EXPECT_EQ(t->CurRetryTime, 1);
  // Re-queued in the same pass, at the front; its old worker lost the lease.
  EXPECT_EQ(tm_->RenewTask(0, "t").code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(Ids(tm_->GetTask(1)), std::vector<std::string>{"t"});
}

TEST_F(TaskManagerTest, ExpiryWithoutRetriesFinishesAsFailed) {
  Make(10);
  auto t = Add("t", "mig-1", 0);
  ASSERT_EQ(tm_->GetTask(1).size(), 1u);
  clock_.Advance(seconds(61));
  tm_->DoCheck();
  TransferState s = tm_->ReadTransferState(*t);
  EXPECT_EQ(s.Status, TASK_STATUS_SUCCESS);
  EXPECT_EQ(s.ErrorInfo, "the migrate task has expired");
  EXPECT_EQ(tm_->GetTaskPoolInfo(),
            "task queue len is 0, online tasks len is 0, and the online task max num is 10");
}

TEST_F(TaskManagerTest, UploadFlowControlReplacesOnlyADifferentQuota) {
  Make(10, QuotaCfg{1, 1000, 10});
  Add("a");
  clock_.Advance(seconds(3));
  EXPECT_TRUE(tm_->UploadFlowControl(QuotaCfg{1, 1000, 10}).ok());
  EXPECT_EQ(tm_->flowControl().State(0)->baseTimesecond, 1700000000);
  EXPECT_TRUE(tm_->UploadFlowControl(QuotaCfg{2, 1000, 20}).ok());
  EXPECT_EQ(tm_->GetFlowControl(), (QuotaCfg{2, 1000, 20}));
  auto st = tm_->flowControl().State(0);
  EXPECT_EQ(st->baseTimesecond, 1700000000);
  EXPECT_EQ(st->totalAddUp.Qps, 1);
}

TEST_F(TaskManagerTest, CheckLoopRunsAtStartAndStops) {
  Make(10);
  auto t = Add("t", "mig-1", 1);
  ASSERT_EQ(tm_->GetTask(1).size(), 1u);
  clock_.Advance(seconds(61));
  tm_->Start();
  tm_->Start();  // no second loop
  // The first pass runs at once; wait for it (real time, bounded).
  for (int i = 0; i < 500 && tm_->ReadTransferState(*t).Status != TASK_STATUS_READY; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(tm_->ReadTransferState(*t).Status, TASK_STATUS_READY);
  const auto before = std::chrono::steady_clock::now();
  tm_->Stop();  // must not wait out the 10-second pause
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  tm_->Stop();
}

// Dispatchers, workers, the check pass and a progress reader on real
// threads: every transfer ends finished exactly once and the reader never
// sees a half-written state.
TEST_F(TaskManagerTest, ConcurrentUseKeepsEveryTransfer) {
  Make(100000);
  constexpr int kTransfers = 4000;
  std::vector<std::shared_ptr<TransferTask>> all;
  for (int i = 0; i < kTransfers; ++i)
    all.push_back(NewTransfer("t" + std::to_string(i), "mig-1", 1));
  std::atomic<int> finished{0};
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (auto& t : all) {
      while (tm_->AddTask(t).code != CODE_OK) std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      int n = 0;
      while (!done.load()) {
        for (auto& t : tm_->GetTask(7)) {
          // Fail every third first attempt so that re-queues happen too.
          const bool fail = (++n + w) % 3 == 0;
          CompleteTaskRequest req{0, t->TaskId, fail ? -1 : 0, "x", "w"};
          EXPECT_EQ(tm_->CompleteTask(req).code, CODE_OK);
        }
      }
    });
  }
  std::thread checker([&] {
    while (!done.load()) {
      tm_->DoCheck();
      int n = 0;
      for (auto& t : all) {
        TransferState s = tm_->ReadTransferState(*t);
        EXPECT_LE(s.CurRetryTime, s.MaxRetryTime);
        if (s.Status == TASK_STATUS_SUCCESS) ++n;
      }
      finished.store(n);
      if (n == kTransfers) done.store(true);
      std::this_thread::yield();
    }
  });
  adder.join();
  for (auto& w : workers) w.join();
  checker.join();
  EXPECT_EQ(finished.load(), kTransfers);
  tm_->DoCheck();
  EXPECT_EQ(tm_->GetTaskPoolInfo(),
            "task queue len is 0, online tasks len is 0, and the online task max num is 100000");
}

TEST(DefaultTaskManagerTest, SetOnce) {
  EXPECT_EQ(DefaultTaskManager(), nullptr);
  testing::internal::CaptureStdout();
  auto m = NewTaskManager(1, kWideQuota);
  TaskManager* raw = m.get();
  auto m2 = NewTaskManager(1, kWideQuota);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(SetDefaultTaskManager(std::move(m)).ok());
  EXPECT_EQ(DefaultTaskManager(), raw);
  Status again = SetDefaultTaskManager(std::move(m2));
  EXPECT_EQ(again.message(), "default task manager already set");
  EXPECT_EQ(DefaultTaskManager(), raw);
}

TEST_F(TaskManagerTest, ReturnedHandOutGoesBackToTheFrontInOrder) {
  Make(10);
  for (const char* id : {"a", "b", "c", "d"}) Add(id);
  auto leased = tm_->GetTask(3);
  ASSERT_EQ(Ids(leased), (std::vector<std::string>{"a", "b", "c"}));
  // "c" was reported meanwhile: it has moved on and is left alone.
  ASSERT_EQ(Complete("c", 0).code, CODE_OK);
  tm_->ReturnTasks(leased);
  for (int i = 0; i < 2; ++i) {
    const TransferState st = tm_->ReadTransferState(*leased[i]);
    EXPECT_EQ(st.Status, TASK_STATUS_READY);
    EXPECT_EQ(st.CurRetryTime, 0);  // no re-queue used
  }
  EXPECT_EQ(tm_->ReadTransferState(*leased[2]).Status, TASK_STATUS_SUCCESS);
  // Not leased any more: a late report does not find them.
  EXPECT_EQ(Complete("a", 0).code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(Ids(tm_->GetTask(10)), (std::vector<std::string>{"a", "b", "d"}));
}

// Whether a finished transfer failed is marked when it finishes, not
// derived from its re-queue count: a transfer that succeeds on its last
// allowed attempt (or with no re-queue allowed) has CurRetryTime ==
// MaxRetryTime and still succeeded.
TEST_F(TaskManagerTest, FinishedTransfersCarryWhetherTheyFailed) {
  Make(100);
  tm_->UpdateMigrationMap({"mig-1"});
  auto last_try = Add("last-try", "mig-1", /*max_retry=*/1);
  auto no_retry = Add("no-retry", "mig-1", /*max_retry=*/0);
  auto fails = Add("fails", "mig-1", /*max_retry=*/0);
  auto expires = Add("expires", "mig-1", /*max_retry=*/0);
  auto deleted = Add("deleted", "mig-gone");
  ASSERT_EQ(tm_->GetTask(10).size(), 4u);
  EXPECT_EQ(Complete("last-try", 1, "first attempt").code, CODE_OK);
  tm_->DoCheck();
  ASSERT_EQ(Ids(tm_->GetTask(10)), (std::vector<std::string>{"last-try"}));
  EXPECT_EQ(Complete("last-try", 0).code, CODE_OK);
  EXPECT_EQ(Complete("no-retry", 0).code, CODE_OK);
  EXPECT_EQ(Complete("fails", 1, "").code, CODE_OK);
  clock_.Advance(std::chrono::seconds(61));
  tm_->DoCheck();

  struct Want {
    std::shared_ptr<TransferTask> t;
    bool failed;
    std::string error;
  } wants[] = {{last_try, false, ""},
               {no_retry, false, ""},
               {fails, true, ""},
               {expires, true, "the migrate task has expired"},
               {deleted, true, "the migrate task has been deleted"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.t->TaskId);
    TransferState s = tm_->ReadTransferState(*w.t);
    EXPECT_EQ(s.Status, TASK_STATUS_SUCCESS);
    EXPECT_EQ(s.Failed, w.failed);
    EXPECT_EQ(s.ErrorInfo, w.error);
  }
  EXPECT_EQ(last_try->CurRetryTime, last_try->MaxRetryTime);
}

// The transfer counters follow what the manager does to each transfer:
// queued, leased, re-queued (failed report, expired lease) and retired.
TEST_F(TaskManagerTest, MetricsCountEachTransferStep) {
  Make(100);
  tm_->UpdateMigrationMap({"mig-m"});
  const auto value = [](const std::string& series) {
    std::string text = metrics::Exposition();
    size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size() + 2));
  };
  Add("m1", "mig-m", /*max_retry=*/1);
  Add("m2", "mig-m", /*max_retry=*/0);
  Add("gone", "mig-deleted");
  EXPECT_EQ(value("ferrolane_agent_transfers_queued_total{task=\"mig-m\"}"), 2);

  EXPECT_EQ(Ids(tm_->GetTask(10)), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(value("ferrolane_agent_transfers_leased_total{task=\"mig-m\"}"), 2);
  EXPECT_EQ(
      value("ferrolane_agent_transfers_retired_total{outcome=\"failed\",task=\"mig-deleted\"}"), 1);

  EXPECT_EQ(Complete("m1", 1, "boom").code, CODE_OK);  // one re-queue left
  EXPECT_EQ(Complete("m2", 0).code, CODE_OK);
  tm_->DoCheck();
  EXPECT_EQ(value("ferrolane_agent_transfers_requeued_total{task=\"mig-m\"}"), 1);
  EXPECT_EQ(value("ferrolane_agent_transfers_retired_total{outcome=\"succeeded\",task=\"mig-m\"}"),
            1);

  EXPECT_EQ(Ids(tm_->GetTask(10)), (std::vector<std::string>{"m1"}));
  clock_.Advance(std::chrono::seconds(61));  // lease expired, no re-queue left
  tm_->DoCheck();
  EXPECT_EQ(value("ferrolane_agent_transfers_retired_total{outcome=\"failed\",task=\"mig-m\"}"), 1);
}

}  // namespace
}  // namespace fl::common

namespace fl::common {
namespace {

// The failure observer hears of every transfer that finishes as failed,
// exactly once, with why and from which worker, and of nothing else.
TEST_F(TaskManagerTest, FailureObserverHearsEachFinalFailureOnce) {
  Make(10);
  std::vector<FailedTransfer> heard;
  std::mutex heard_mu;
  tm_->SetFailureObserver([&](const FailedTransfer& f) {
    std::lock_guard<std::mutex> l(heard_mu);
    heard.push_back(f);
  });
  tm_->UpdateMigrationMap({"mig-1", "mig-2"});
  Add("ok", "mig-1", 1);
  Add("requeued-then-failed", "mig-1", 1);
  Add("expired", "mig-1", 0);
  Add("deleted", "mig-2", 1);
  ASSERT_EQ(tm_->GetTask(3, "10.0.0.9").size(), 3u);
  EXPECT_EQ(Complete("ok", 0).code, CODE_OK);
  EXPECT_EQ(Complete("requeued-then-failed", -1, "first").code, CODE_OK);  // one retry left
  tm_->DoCheck();
  EXPECT_TRUE(heard.empty());

  // mig-2 leaves the listing; its queued transfer is retired at hand-out.
  tm_->UpdateMigrationMap({"mig-1"});
  auto again = tm_->GetTask(5, "10.0.0.8");
  ASSERT_EQ(Ids(again), std::vector<std::string>{"requeued-then-failed"});
  EXPECT_EQ(Complete("requeued-then-failed", -1,
                     "Destnation error, [Code: SlowDown; Message: busy; RequestId: r-42]")
                .code,
            CODE_OK);
  clock_.Advance(seconds(61));
  tm_->DoCheck();
  tm_->DoCheck();  // a second pass finds nothing new

  std::map<std::string, FailedTransfer> by_id;
  for (const auto& f : heard) EXPECT_TRUE(by_id.emplace(f.TaskId, f).second) << f.TaskId;
  ASSERT_EQ(by_id.size(), 3u);
  const FailedTransfer& r = by_id["requeued-then-failed"];
  EXPECT_EQ(r.reason, FailedTransfer::Reason::kReported);
  EXPECT_EQ(r.RetCode, -1);
  EXPECT_EQ(r.ErrorInfo, "Destnation error, [Code: SlowDown; Message: busy; RequestId: r-42]");
  EXPECT_EQ(r.Attempts, 2);
  EXPECT_EQ(r.ClientIP, "10.0.0.7");  // the reporter
  const FailedTransfer& e = by_id["expired"];
  EXPECT_EQ(e.reason, FailedTransfer::Reason::kLeaseExpired);
  EXPECT_EQ(e.ErrorInfo, "the migrate task has expired");
  EXPECT_EQ(e.Attempts, 1);
  EXPECT_EQ(e.ClientIP, "10.0.0.9");  // the worker that held the lease
  const FailedTransfer& d = by_id["deleted"];
  EXPECT_EQ(d.reason, FailedTransfer::Reason::kTaskDeleted);
  EXPECT_EQ(d.MigTaskInfoId, "mig-2");
  EXPECT_EQ(d.ErrorInfo, "the migrate task has been deleted");
  EXPECT_EQ(d.Attempts, 0);
  EXPECT_EQ(d.ClientIP, "");

  // Without an observer nothing is called.
  tm_->SetFailureObserver(nullptr);
  Add("late", "mig-1", 0);
  ASSERT_EQ(tm_->GetTask(1).size(), 1u);
  EXPECT_EQ(Complete("late", -1, "x").code, CODE_OK);
  EXPECT_EQ(heard.size(), 3u);
}

}  // namespace
}  // namespace fl::common

namespace fl::common {
namespace {

// Lease identity: worker A's lease runs out and B takes the transfer; A's
// late reports and renewals must leave B's lease alone.
TEST_F(TaskManagerTest, LateReportsOfAnEarlierHolderAreRefused) {
  const LeaseCaller a{1, "10.0.0.1"};
  const LeaseCaller b{2, "10.0.0.2"};
  struct Case {
    const char* name;
    int32_t late_ret;  // A's late report
  };
  for (const Case& c : {Case{"late failure", -1}, Case{"late success", 0}}) {
    SCOPED_TRACE(c.name);
    Make(10);
    auto t = Add("t", "mig-1", 3);
    ASSERT_EQ(tm_->GetTask(1, "10.0.0.1", a).size(), 1u);
    clock_.Advance(seconds(61));
    tm_->DoCheck();  // A's lease expired: back in the queue
    ASSERT_EQ(tm_->GetTask(1, "10.0.0.2", b).size(), 1u);
    ASSERT_EQ(t->CurRetryTime, 1);
    const int64_t b_lease = t->TaskLastestSendTime;

    clock_.Advance(seconds(30));
    CodeMessage renew = tm_->RenewTask(0, "t", a);
    EXPECT_EQ(renew.code, CODE_INVALID_TASK_ID);
    EXPECT_EQ(renew.message, "tranfer_id t not found in online task");
    EXPECT_EQ(t->TaskLastestSendTime, b_lease);  // A did not keep B's lease alive

    CompleteTaskRequest late{0, "t", c.late_ret, "late", "10.0.0.1"};
    CodeMessage r = tm_->CompleteTask(late, a);
    EXPECT_EQ(r.code, CODE_INVALID_TASK_ID);
    EXPECT_EQ(r.message, "tranfer_id: t not found in online task from client: 10.0.0.1");
    TransferState s = tm_->ReadTransferState(*t);
    EXPECT_EQ(s.Status, TASK_STATUS_RUNNING);
    EXPECT_EQ(s.CurRetryTime, 1);

    // B's own renewal and success are applied.
    EXPECT_EQ(tm_->RenewTask(0, "t", b).code, CODE_OK);
    EXPECT_EQ(t->TaskLastestSendTime, b_lease + 30);
    EXPECT_EQ(tm_->CompleteTask(CompleteTaskRequest{0, "t", 0, "success", "10.0.0.2"}, b).code,
              CODE_OK);
    s = tm_->ReadTransferState(*t);
    EXPECT_EQ(s.Status, TASK_STATUS_SUCCESS);
    EXPECT_FALSE(s.Failed);
  }
}

// A worker whose connection broke reports on its next one: its leases pass
// to that connection once the old one has closed, and only to one from the
// same host.
TEST_F(TaskManagerTest, LeasesOfAClosedConnectionPassToTheSameHostsNextOne) {
  Make(10);
  auto t = Add("t");
  auto u = Add("u");
  const LeaseCaller old_conn{7, "10.0.0.1"};
  ASSERT_EQ(tm_->GetTask(2, "10.0.0.1", old_conn).size(), 2u);
  const LeaseCaller next_conn{8, "10.0.0.1"};
  const LeaseCaller other_host{9, "10.0.0.9"};
  // While the old connection is open, nobody else holds its leases.
  EXPECT_EQ(tm_->RenewTask(0, "t", next_conn).code, CODE_INVALID_TASK_ID);

  tm_->ConnectionClosed(7);
  EXPECT_EQ(tm_->RenewTask(0, "t", other_host).code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(tm_->RenewTask(0, "t", next_conn).code, CODE_OK);
  // Taken over: the old connection's id no longer holds it, the new one does.
  EXPECT_EQ(tm_->RenewTask(0, "t", old_conn).code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(
      tm_->CompleteTask(CompleteTaskRequest{0, "u", 0, "success", "10.0.0.1"}, next_conn).code,
      CODE_OK);
  EXPECT_EQ(
      tm_->CompleteTask(CompleteTaskRequest{0, "t", 0, "success", "10.0.0.1"}, next_conn).code,
      CODE_OK);
  EXPECT_EQ(tm_->ReadTransferState(*t).Status, TASK_STATUS_SUCCESS);
  EXPECT_EQ(tm_->ReadTransferState(*u).Status, TASK_STATUS_SUCCESS);
}

TEST(PeerHostTest, DropsThePort) {
  EXPECT_EQ(PeerHost("10.1.2.3:4567"), "10.1.2.3");
  EXPECT_EQ(PeerHost("[::1]:80"), "::1");
  EXPECT_EQ(PeerHost(""), "");
}

}  // namespace
}  // namespace fl::common
