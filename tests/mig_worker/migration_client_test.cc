// The worker's MigrationClient and the agent's task server together over
// real loopback sockets with a real TaskManager: fetch, report and renew,
// the 451/459 answers, the token rules, reconnecting after a server
// restart (also while other threads keep calling) and the debug page.
#include "mig_worker/migration_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/server.h"
#include "common/rpc/socket.h"
#include "common/task_manager.h"
#include "common/task_service.h"
#include "log/log.h"
#include "utils/clock.h"

namespace fl::mig_worker {
namespace {

using namespace std::chrono_literals;
using common::CompleteTaskRequest;
using common::CompleteTaskResponse;
using common::TaskInfo;
using common::TransferTask;

constexpr char kToken[] = "worker-token";
constexpr char kMig[] = "mig-7";
constexpr char kClientIP[] = "10.1.2.3";

// Collects the worker log's messages.
class CapturingWriter : public log::LogWriter {
 public:
  void LogWrite(const log::LogRecord& r) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(r.message);
  }
  void Close() override {}
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class MigrationClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tm_ = common::NewTaskManager(100, common::QuotaCfg{1000000000, int64_t{1} << 50, 60}, &clock_);
    tm_->UpdateMigrationMap({kMig});
    log_ = std::make_shared<CapturingWriter>();
    log::WorkerLogger().AddFilter("test", log::Level::DEBUG, log_);
    StartServer(0);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    log::WorkerLogger().ClearFilters();
  }

  void StartServer(int port) {
    auto s = common::ServeTaskServer("127.0.0.1", port, kToken, tm_.get());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    server_ = std::move(*s);
    addr_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  MigrationClient& Client(const std::string& token = kToken) {
    auto c = NewMigrationClient(addr_, token, kClientIP, 5s);
    EXPECT_TRUE(c.ok()) << c.status().ToString();
    client_ = std::move(*c);
    return *client_;
  }
  std::vector<std::shared_ptr<TransferTask>> Add(int n) {
    std::vector<std::shared_ptr<TransferTask>> out;
    for (int i = 0; i < n; ++i) {
      auto t = std::make_shared<TransferTask>();
      t->MigTaskInfoId = kMig;
      t->SrcBucketName = "src";
      t->SrcObjectName = "obj/" + std::to_string(owned_.size());
      t->DstObjectName = t->SrcObjectName;
      t->SrcSkEncrypt = std::string("\x00\x80\xff", 3);
      t->TaskCreatetime = clock_.NowUnix();
      t->TaskExpiretime = 60;
      t->MaxRetryTime = 1;
      t->ObjectSize = 4096;
      t->Gen_transfer_id();
      EXPECT_EQ(tm_->AddTask(t).code, common::CODE_OK);
      out.push_back(t);
      owned_.push_back(t);
    }
    return out;
  }

  FakeClock clock_;
  std::unique_ptr<common::TaskManager> tm_;
  std::vector<std::shared_ptr<TransferTask>> owned_;
  std::shared_ptr<CapturingWriter> log_;
  std::unique_ptr<common::rpc::Server> server_;
  std::string addr_;
  std::unique_ptr<MigrationClient> client_;
};

TEST_F(MigrationClientTest, FetchRenewAndReport) {
  auto queued = Add(3);
  MigrationClient& c = Client();
  std::vector<TaskInfo> got = c.getTask(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], common::toTranstask(*queued[0]));
  EXPECT_EQ(got[1], common::toTranstask(*queued[1]));
  EXPECT_TRUE(got[0].SrcSk.empty());

  const int64_t leased_at = tm_->ReadTransferState(*queued[0]).TaskLastestSendTime;
  clock_.Advance(30s);
  // The type passed is ignored: renewals always name the migration type.
  ASSERT_TRUE(c.renewTask(5, got[0].TaskId).ok());
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).TaskLastestSendTime, leased_at + 30);

  CompleteTaskResponse resp;
  ASSERT_TRUE(c.notifyTask({0, got[0].TaskId, 0, "success", kClientIP}, &resp).ok());
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).Status, common::TASK_STATUS_SUCCESS);
  // A failure with a re-queue left is accepted with code 0 as well.
  ASSERT_TRUE(c.notifyTask({0, got[1].TaskId, -1, "GET_OBJECT_ERROR", kClientIP}, &resp).ok());
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.ErrMsg, "");

  EXPECT_EQ(c.getTask(10).size(), 1u);
  EXPECT_TRUE(c.getTask(10).empty());
}

TEST_F(MigrationClientTest, RefusalsBecomeErrorsWithTheManagersText) {
  auto queued = Add(1);
  MigrationClient& c = Client();
  ASSERT_EQ(c.getTask(1).size(), 1u);
  const std::string id = queued[0]->TaskId;

  CompleteTaskResponse resp;
  Status st = c.notifyTask({1, id, 0, "success", kClientIP}, &resp);
  EXPECT_EQ(resp.Code, common::CODE_INVALID_TASK_TYPE);
  EXPECT_EQ(st.message(),
            "tranfer_id: " + id + " type: 1 invalid in complete task from client: 10.1.2.3");
  EXPECT_EQ(resp.ErrMsg, st.message());

  st = c.notifyTask({0, "gone", 0, "success", kClientIP}, &resp);
  EXPECT_EQ(resp.Code, common::CODE_INVALID_TASK_ID);
  EXPECT_EQ(st.message(), "tranfer_id: gone not found in online task from client: 10.1.2.3");

  EXPECT_EQ(c.renewTask(0, "gone").message(), "tranfer_id gone not found in online task");
  // Without a record to fill, the outcome still comes back as the status.
  EXPECT_EQ(c.notifyTask({0, "gone", 0, "success", kClientIP}, nullptr).message(),
            "tranfer_id: gone not found in online task from client: 10.1.2.3");
  // The transfer itself was not touched by the refusals.
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).Status, common::TASK_STATUS_RUNNING);
}

TEST_F(MigrationClientTest, WrongTokenIsRefusedOnEveryMethod) {
  auto queued = Add(2);
  // Lease one transfer legitimately so reports and renewals have a target.
  {
    MigrationClient& good = Client();
    ASSERT_EQ(good.getTask(1).size(), 1u);
  }
  MigrationClient& bad = Client("worker-token ");
  EXPECT_TRUE(bad.getTask(5).empty());
  EXPECT_TRUE(log_->Has("getTask error: invalid token"));
  CompleteTaskResponse resp;
  EXPECT_EQ(bad.notifyTask({0, queued[0]->TaskId, 0, "success", kClientIP}, &resp).message(),
            common::kErrInvalidToken);
  EXPECT_EQ(bad.renewTask(0, queued[0]->TaskId).message(), common::kErrInvalidToken);
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).Status, common::TASK_STATUS_RUNNING);
  EXPECT_EQ(tm_->ReadTransferState(*queued[1]).Status, common::TASK_STATUS_READY);
}

TEST_F(MigrationClientTest, ReconnectsAfterServerRestart) {
  Add(2);
  MigrationClient& c = Client();
  ASSERT_EQ(c.getTask(1).size(), 1u);
  const int port = server_->port();

  server_->Shutdown();
  server_.reset();
  // Server down: the fetch fails, the redial fails too, nothing is handed out.
  EXPECT_TRUE(c.getTask(1).empty());
  EXPECT_TRUE(log_->Has("getTask error: dial tcp 127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(log_->Has("RPC client reconnect"));

  StartServer(port);
  // The next fetch still meets the broken connection, then reconnects.
  EXPECT_TRUE(c.getTask(1).empty());
  EXPECT_TRUE(log_->Has("RPC client reconnect"));
  std::vector<TaskInfo> got = c.getTask(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(c.renewTask(0, got[0].TaskId).ok());
}

TEST_F(MigrationClientTest, CallsOnOtherThreadsSurviveTheSwap) {
  auto queued = Add(1);
  MigrationClient& c = Client();
  std::vector<TaskInfo> got = c.getTask(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string id = got[0].TaskId;
  const int port = server_->port();

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, shut{0}, other{0};
  std::vector<std::thread> renewers;
  for (int i = 0; i < 4; ++i) {
    renewers.emplace_back([&] {
      while (!stop.load()) {
        Status st = c.renewTask(0, id);
        if (st.ok()) {
          ++ok;
        } else if (st.message() == common::rpc::kErrShutdown) {
          ++shut;
        } else {
          ++other;
        }
      }
    });
  }
  for (int restart = 0; restart < 3; ++restart) {
    server_->Shutdown();
    server_.reset();
    StartServer(port);
    // The fetch meets the broken connection and swaps in a new one; then
    // the renewers are served on it.
    EXPECT_TRUE(c.getTask(0).empty());
    EXPECT_EQ(log_->Count("RPC client reconnect"), restart + 1);
    const int before = ok.load();
    for (int i = 0; i < 500 && ok.load() == before; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_GT(ok.load(), before) << "restart " << restart;
  }
  stop = true;
  for (auto& t : renewers) t.join();
  EXPECT_GT(shut.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(log_->Has("RPC client reconnect"));
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).Status, common::TASK_STATUS_RUNNING);
}

TEST_F(MigrationClientTest, DebugPageCountsTheServiceCalls) {
  Add(1);
  MigrationClient& c = Client();
  auto got = c.getTask(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(c.renewTask(0, got[0].TaskId).ok());
  ASSERT_TRUE(c.renewTask(0, got[0].TaskId).ok());

  auto s = common::rpc::Dial(addr_, 5s);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->WriteAll("GET /debug/rpc HTTP/1.1\r\nHost: x\r\n\r\n", 5s).ok());
  std::string page;
  char ch;
  while ((*s)->ReadFull(&ch, 1, 5s, 5s).ok()) page.push_back(ch);
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_NE(page.find("Service TaskServer"), std::string::npos);
  for (const auto& [method, calls] : {std::pair{"GetTask", 1}, {"RenewTask", 2}, {"NotifyTask", 0}}) {
    EXPECT_NE(page.find(std::string("TaskServer.") + method + "</td><td align=\"center\">" +
                        std::to_string(calls) + "</td>"),
              std::string::npos)
        << method << "\n" << page;
  }
}

TEST_F(MigrationClientTest, DialFailureIsLoggedAndReturned) {
  const int port = server_->port();
  server_.reset();
  auto c = NewMigrationClient("127.0.0.1:" + std::to_string(port), kToken, kClientIP, 5s);
  ASSERT_FALSE(c.ok());
  const std::string want = "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  EXPECT_EQ(c.status().message(), want);
  EXPECT_TRUE(log_->Has("rpc dailing err: " + want));
}

}  // namespace
}  // namespace fl::mig_worker
