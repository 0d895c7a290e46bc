// The worker's MigrationClient and the agent's task server together over
// real loopback sockets with a real TaskManager: fetch, report and renew,
// the 451/459 answers, the token rules, reconnecting after a server
// restart on the next call of any method (also while other threads keep
// calling), deadlines against an agent that stops answering, a fetched
// batch with undecodable records, and the debug page.
#include "mig_worker/migration_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
// Differs from the loopback address the client really connects from, so refusal texts that contain
// it show the value sent in the request, not the socket's peer.
constexpr char kClientIP[] = "10.1.2.3";

// Collects the worker log's messages.
class CapturingWriter : public log::LogWriter {
 public:
  void LogWrite(const log::LogRecord& r) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(r.message);
  }
  void Close() override {}
  // Counts matching lines, not matches: a line that contains the text twice adds one. The total
  // runs over everything logged since SetUp, so tests that check it several times expect a growing
  // number.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }

 private:
  // Client calls run on several threads in some tests, and all of them may log while the test
  // thread searches. It is mutable so that the const searches can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class MigrationClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager reads time through the pointer to clock_, so time stands still for it until a
    // test advances the clock.
    tm_ = common::NewTaskManager(100, common::QuotaCfg{1000000000, int64_t{1} << 50, 60}, &clock_);
    tm_->UpdateMigrationMap({kMig});
    log_ = std::make_shared<CapturingWriter>();
    log::WorkerLogger().AddFilter("test", log::Level::DEBUG, log_);
    StartServer(0);
  }
  // The client goes before the server it talks to, and the server before the task manager, to
  // which it holds a raw pointer.
  void TearDown() override {
    client_.reset();
    server_.reset();
    log::WorkerLogger().ClearFilters();
  }

  // Port 0 lets the system pick a free port, which is read back into addr_. Restart tests pass the
  // earlier port, because a client keeps dialling the address it was created with. The fatal
  // assertion leaves only this helper, not the calling test.
  void StartServer(int port) {
    auto s = common::ServeTaskServer("127.0.0.1", port, kToken, tm_.get());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    server_ = std::move(*s);
    addr_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  // The fixture owns the client and holds one at a time. A second call destroys the first client,
  // so references returned earlier must not be used after it.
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
      // Numbered by every transfer added so far, so names stay unique when a test calls Add() more
      // than once.
      t->SrcObjectName = "obj/" + std::to_string(owned_.size());
      t->DstObjectName = t->SrcObjectName;
      // The explicit length is needed because the first byte is zero; without it the string would
      // end there and be empty. The bytes are also not valid UTF-8, so they would upset any step
      // that treats them as text.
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

  // Declared before tm_ so that it is destroyed after it, as the manager holds a pointer to the
  // clock.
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
  // Compares the whole record after its trip over the wire with a direct conversion of the queued
  // transfer, and also shows that transfers come out in the order they were added.
  EXPECT_EQ(got[0], common::toTranstask(*queued[0]));
  EXPECT_EQ(got[1], common::toTranstask(*queued[1]));
  EXPECT_TRUE(got[0].SrcSk.empty());

  // Read before the clock moves. The fake clock advances only on request, so the renewal must
  // shift the send time by exactly 30 seconds, and 30 is still within the transfer's expiry time
  // of 60.
  const int64_t leased_at = tm_->ReadTransferState(*queued[0]).TaskLastestSendTime;
  clock_.Advance(30s);
  // The type passed is ignored: renewals always name the migration type.
  ASSERT_TRUE(c.renewTask(5, got[0].TaskId).ok());
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).TaskLastestSendTime, leased_at + 30);

  CompleteTaskResponse resp;
  // The braces hold the task type, transfer id, result code, message and client address, in that
  // order. The same layout is used for the reports in the tests below.
  ASSERT_TRUE(c.notifyTask({0, got[0].TaskId, 0, "success", kClientIP}, &resp).ok());
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).Status, common::TASK_STATUS_SUCCESS);
  // A failure with a re-queue left is accepted with code 0 as well.
  ASSERT_TRUE(c.notifyTask({0, got[1].TaskId, -1, "GET_OBJECT_ERROR", kClientIP}, &resp).ok());
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.ErrMsg, "");

  // Two of the three transfers were leased at the start, so one is left. The failed one, although
  // accepted for a re-queue, does not raise the count right away.
  EXPECT_EQ(c.getTask(10).size(), 1u);
  EXPECT_TRUE(c.getTask(10).empty());
}

TEST_F(MigrationClientTest, RefusalsBecomeErrorsWithTheManagersText) {
  auto queued = Add(1);
  MigrationClient& c = Client();
  ASSERT_EQ(c.getTask(1).size(), 1u);
  const std::string id = queued[0]->TaskId;

  CompleteTaskResponse resp;
  // The id is valid and leased here, so the type alone causes the refusal. The response record is
  // filled in even though the call returns an error.
  Status st = c.notifyTask({1, id, 0, "success", kClientIP}, &resp);
  EXPECT_EQ(resp.Code, common::CODE_INVALID_TASK_TYPE);
  // Compared letter for letter, including the spelling "tranfer_id"; a change to the manager's
  // wording has to be made here too.
  EXPECT_EQ(st.message(),
            "tranfer_id: " + id + " type: 1 invalid in complete task from client: 10.1.2.3");
  EXPECT_EQ(resp.ErrMsg, st.message());

  st = c.notifyTask({0, "gone", 0, "success", kClientIP}, &resp);
  EXPECT_EQ(resp.Code, common::CODE_INVALID_TASK_ID);
  EXPECT_EQ(st.message(), "tranfer_id: gone not found in online task from client: 10.1.2.3");

  // The renewal's text differs from the report's: no colon after "tranfer_id" and no client
  // address.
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
    // Scoped to this block because the next Client() call destroys the object behind the
    // reference.
    MigrationClient& good = Client();
    ASSERT_EQ(good.getTask(1).size(), 1u);
  }
  // The only difference is a trailing space, so this also shows that tokens are compared exactly
  // and not trimmed.
  MigrationClient& bad = Client("worker-token ");
  // getTask() returns only a list, so a refusal looks the same as an empty queue to the caller;
  // the log line is what tells them apart.
  EXPECT_TRUE(bad.getTask(5).empty());
  EXPECT_TRUE(log_->Has("getTask error: invalid token"));
  CompleteTaskResponse resp;
  EXPECT_EQ(bad.notifyTask({0, queued[0]->TaskId, 0, "success", kClientIP}, &resp).message(),
            common::kErrInvalidToken);
  EXPECT_EQ(bad.renewTask(0, queued[0]->TaskId).message(), common::kErrInvalidToken);
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).Status, common::TASK_STATUS_RUNNING);
  // Still ready, not running: the refused fetch did not lease the second transfer.
  EXPECT_EQ(tm_->ReadTransferState(*queued[1]).Status, common::TASK_STATUS_READY);
}

TEST_F(MigrationClientTest, ReconnectsAfterServerRestart) {
  Add(2);
  MigrationClient& c = Client();
  ASSERT_EQ(c.getTask(1).size(), 1u);
  // Saved now because the server object is gone by the time the port is needed again.
  const int port = server_->port();

  server_->Shutdown();
  server_.reset();
  // Server down: the fetch fails, the redial fails too, nothing is handed out.
  EXPECT_TRUE(c.getTask(1).empty());
  // The logged error is that of the redial, not of the broken connection, which shows that a new
  // connection was tried within the same call.
  EXPECT_TRUE(log_->Has("getTask error: dial tcp 127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(log_->Has("RPC client reconnect"));

  StartServer(port);
  // The connection is known to be broken: the next call, of any method,
  // replaces it first and runs on the new one.
  EXPECT_EQ(c.renewTask(0, "unknown-id").message(),
            "tranfer_id unknown-id not found in online task");
  // The manager's refusal above is a real answer, so it proves that the call ran on the new
  // connection. The count stays at 1 after the next two calls, because a working connection is
  // kept.
  EXPECT_EQ(log_->Count("RPC client reconnect"), 1);
  std::vector<TaskInfo> got = c.getTask(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(c.renewTask(0, got[0].TaskId).ok());
  EXPECT_EQ(log_->Count("RPC client reconnect"), 1);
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
  // From the first thread on, this test body uses only non-fatal checks. A fatal one would return
  // early and destroy threads that are still joinable, which terminates the process.
  std::vector<std::thread> renewers;
  for (int i = 0; i < 4; ++i) {
    renewers.emplace_back([&] {
      while (!stop.load()) {
        Status st = c.renewTask(0, id);
        if (st.ok()) {
          ++ok;
        } else if (st.IsCode(ErrorCode::kShutdown) || st.IsCode(ErrorCode::kUnavailable)) {
          ++shut;  // broken under the call, or the redial met the server down
        } else {
          // Anything but a broken connection or a failed redial lands here, such as a refusal by
          // the manager or a timeout, and the test expects none.
          ++other;
        }
      }
    });
  }
  for (int restart = 0; restart < 3; ++restart) {
    server_->Shutdown();
    server_.reset();
    StartServer(port);
    // The fetch or a renewer meets the broken connection and swaps in a
    // new one, exactly once; then the renewers are served on it.
    EXPECT_TRUE(c.getTask(0).empty());
    // The log is not cleared between rounds, so the expected count is 1, 2 and then 3. Five
    // threads can meet the same broken connection, yet only one of them may replace it.
    EXPECT_EQ(log_->Count("RPC client reconnect"), restart + 1);
    const int before = ok.load();
    // Waits up to 500 x 2 ms = 1 s for one more successful renewal, and stops as soon as it comes.
    for (int i = 0; i < 500 && ok.load() == before; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_GT(ok.load(), before) << "restart " << restart;
  }
  stop = true;
  for (auto& t : renewers) t.join();
  // Makes sure the restarts really hit calls of the renewers; otherwise the test would pass
  // without exercising the swap.
  EXPECT_GT(shut.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(log_->Has("RPC client reconnect"));
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).Status, common::TASK_STATUS_RUNNING);
}

// A "TaskServer" whose calls go to a real TaskServer but can be held at a
// gate, as an agent that stops answering.
class HeldAgent {
 public:
  HeldAgent(const std::string& token, common::TaskManager* tm)
      : service_(std::make_shared<common::TaskServer>(token, tm)) {
    using common::rpc::Record;
    // The handlers capture this copy by value and so share ownership of the service; they capture
    // the agent itself only for the gate.
    auto svc = service_;
    EXPECT_TRUE(server_
                    .Register("TaskServer",
                              {{"GetTask",
                                [this, svc](const Record& r) -> Result<Record> {
                                  // The gate comes before decoding and before the real service, so
                                  // a held call changes nothing in the task manager until it is
                                  // released. It then still runs, even if its caller has given up.
                                  Wait();
                                  FL_ASSIGN_OR_RETURN(auto q, common::GetTaskRequestFromRecord(r));
                                  common::GetTaskResponse resp;
                                  FL_RETURN_IF_ERROR(svc->GetTask(&q, &resp));
                                  return common::ToRecord(resp);
                                }},
                               {"RenewTask",
                                [this, svc](const Record& r) -> Result<Record> {
                                  Wait();
                                  FL_ASSIGN_OR_RETURN(auto q,
                                                      common::RenewTaskRequestFromRecord(r));
                                  common::RenewTaskResponse resp;
                                  FL_RETURN_IF_ERROR(svc->RenewTask(&q, &resp));
                                  return common::ToRecord(resp);
                                }},
                               {"NotifyTask",
                                [this, svc](const Record& r) -> Result<Record> {
                                  Wait();
                                  // For reports the token is not a field of the request type:
                                  // decoding hands it out separately, and the service takes it as
                                  // its own argument.
                                  std::string token;
                                  FL_ASSIGN_OR_RETURN(
                                      auto q, common::CompleteTaskRequestFromRecord(r, &token));
                                  common::CompleteTaskResponse resp;
                                  FL_RETURN_IF_ERROR(svc->NotifyTask(&q, token, &resp));
                                  return common::ToRecord(resp);
                                }}})
                    .ok());
    EXPECT_TRUE(server_.Start("127.0.0.1", 0).ok());
  }
  ~HeldAgent() {
    // Opens the gate first, so that no handler is still blocked in Wait() when the server shuts
    // down and the members are destroyed.
    Hold(false);
    server_.Shutdown();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = on;
    cv_.notify_all();
  }

 private:
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    // The condition is checked again on each wake-up, so a spurious one does not let a call
    // through; with the gate open this returns at once.
    cv_.wait(lk, [&] { return !held_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::shared_ptr<common::TaskServer> service_;
  // Declared last so that it is destroyed first, while the mutex and condition variable used by
  // its handlers still exist.
  common::rpc::Server server_;
};

TEST_F(MigrationClientTest, AgentThatStopsAnsweringGivesDeadlineErrorsAndEveryMethodReconnects) {
  Add(2);
  HeldAgent agent(kToken, tm_.get());
  // The last argument limits the wait for a reply; the same 300 ms appears in the timeout message
  // checked below.
  auto made = NewMigrationClient(agent.addr(), kToken, kClientIP, 5s, 300ms);
  ASSERT_TRUE(made.ok());
  MigrationClient& c = **made;
  std::vector<TaskInfo> got = c.getTask(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string id = got[0].TaskId;

  agent.Hold(true);
  const auto start = std::chrono::steady_clock::now();
  Status st = c.renewTask(0, id);
  EXPECT_TRUE(st.IsCode(ErrorCode::kDeadlineExceeded)) << st.ToString();
  // Ten times the reply limit, which leaves room for a slow machine but still fails if the call
  // waits far beyond its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  agent.Hold(false);
  // The next call, a report, runs on a fresh connection.
  EXPECT_TRUE(c.notifyTask(CompleteTaskRequest{0, id, 0, "success", kClientIP}, nullptr).ok());
  EXPECT_EQ(log_->Count("RPC client reconnect"), 1);

  agent.Hold(true);
  EXPECT_TRUE(c.getTask(1).empty());
  EXPECT_TRUE(log_->Has("getTask error: rpc: TaskServer.GetTask: no reply within 300 ms"));
  // The held fetch now continues and may lease the second transfer although its caller is gone, so
  // nothing after this depends on that transfer.
  agent.Hold(false);
  // A renewal after the timed-out fetch reconnects too.
  EXPECT_TRUE(c.renewTask(0, id).ok());
  // The renewal is answered ok although this transfer was already reported successful. Each of the
  // two timeouts leads to one reconnect.
  EXPECT_EQ(log_->Count("RPC client reconnect"), 2);
}

TEST_F(MigrationClientTest, UndecodableRecordsAreReportedFailedAndTheRestRun) {
  using common::rpc::Record;
  // The handlers use this mutex and the report list by reference, so both are declared before the
  // server and outlive it.
  std::mutex mu;
  std::vector<CompleteTaskRequest> reports;
  common::rpc::Server agent;
  ASSERT_TRUE(agent
                  .Register("TaskServer",
                            {{"GetTask",
                              [](const Record&) -> Result<Record> {
                                TaskInfo good;
                                good.TaskId = "good-1";
                                good.ObjectSize = 5;
                                TaskInfo bad = good;
                                bad.TaskId = "bad-1";
                                TaskInfo good2 = good;
                                good2.TaskId = "good-2";
                                Record r = common::ToRecord(
                                    common::GetTaskResponse{{good, bad, good2, good}, 0});
                                // Starts from four valid records and spoils two. The second keeps
                                // its id but has text in a number field, so it can be reported;
                                // the fourth is replaced by a record whose id is an array, so
                                // there is nothing to report it under.
                                r["Tasks"][1]["ObjectSize"] = "huge";
                                r["Tasks"][3] = Record{{"TaskId", Record::array()}};
                                return r;
                              }},
                             {"NotifyTask", [&](const Record& r) -> Result<Record> {
                                std::string token;
                                FL_ASSIGN_OR_RETURN(
                                    auto q, common::CompleteTaskRequestFromRecord(r, &token));
                                std::lock_guard<std::mutex> lk(mu);
                                reports.push_back(q);
                                return common::ToRecord(CompleteTaskResponse{});
                              }}})
                  .ok());
  ASSERT_TRUE(agent.Start("127.0.0.1", 0).ok());
  auto made = NewMigrationClient("127.0.0.1:" + std::to_string(agent.port()), kToken, kClientIP);
  ASSERT_TRUE(made.ok());
  std::vector<TaskInfo> got = (*made)->getTask(4);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].TaskId, "good-1");
  EXPECT_EQ(got[1].TaskId, "good-2");
  // No waiting is needed, since getTask() sends the failure report before it returns. The lock is
  // there because the handler fills the list on a server thread.
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(reports.size(), 1u);  // the record without a readable id cannot be reported
  EXPECT_EQ(reports[0].TaskId, "bad-1");
  EXPECT_EQ(reports[0].RetCode, -1);
  EXPECT_EQ(reports[0].ClientIP, kClientIP);
  // The report names the field that failed to decode, so the agent's side can see why the transfer
  // never ran.
  EXPECT_NE(reports[0].ErrInfo.find("ObjectSize"), std::string::npos) << reports[0].ErrInfo;
  EXPECT_TRUE(log_->Has("getTask: transfer bad-1 cannot be run, reporting it failed"));
  EXPECT_TRUE(log_->Has("getTask: a transfer record without a readable id was dropped"));
}

TEST_F(MigrationClientTest, DebugPageCountsTheServiceCalls) {
  Add(1);
  MigrationClient& c = Client();
  auto got = c.getTask(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(c.renewTask(0, got[0].TaskId).ok());
  ASSERT_TRUE(c.renewTask(0, got[0].TaskId).ok());

  // The debug page is served on the same port as the RPC calls, so a plain socket with a
  // hand-written HTTP request is enough.
  auto s = common::rpc::Dial(addr_, 5s);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->WriteAll("GET /debug/rpc HTTP/1.1\r\nHost: x\r\n\r\n", 5s).ok());
  std::string page;
  // Reads one byte at a time until a read fails, which happens when the server closes the
  // connection after the page, so no length has to be parsed.
  char ch;
  while ((*s)->ReadFull(&ch, 1, 5s, 5s).ok()) page.push_back(ch);
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_NE(page.find("Service TaskServer"), std::string::npos);
  // One fetch and two renewals were made above. A method that was never called is still listed,
  // with 0.
  for (const auto& [method, calls] : {std::pair{"GetTask", 1}, {"RenewTask", 2}, {"NotifyTask", 0}}) {
    EXPECT_NE(page.find(std::string("TaskServer.") + method + "</td><td align=\"center\">" +
                        std::to_string(calls) + "</td>"),
              std::string::npos)
        << method << "\n" << page;
  }
}

TEST_F(MigrationClientTest, DialFailureIsLoggedAndReturned) {
  // Taking the port of a server that has just been destroyed gives an address with no listener, so
  // the connection is refused at once and does not run into the 5 s limit.
  const int port = server_->port();
  server_.reset();
  auto c = NewMigrationClient("127.0.0.1:" + std::to_string(port), kToken, kClientIP, 5s);
  ASSERT_FALSE(c.ok());
  const std::string want = "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  // The same text reaches the caller and the log; the log line only adds its prefix, matched below
  // as it is spelled.
  EXPECT_EQ(c.status().message(), want);
  EXPECT_TRUE(log_->Has("rpc dailing err: " + want));
}

}  // namespace
}  // namespace fl::mig_worker
