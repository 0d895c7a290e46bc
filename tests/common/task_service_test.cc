// The TaskServer service against a real TaskManager: hand-out counts, the
// token rules on all three methods, the task manager's answers passed
// through, the bound on very large hand-outs, the record codec (exact
// integer ranges, one bad transfer record among good ones), a hand-out
// whose reply cannot be written over loopback, and the listen failure.
#include "common/task_service.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/client.h"
#include "common/rpc/frame.h"
#include "common/rpc/socket.h"
#include "utils/clock.h"

namespace fl::common {
namespace {

constexpr char kToken[] = "s3cr3t";
constexpr char kMig[] = "mig-1";

class TaskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(100); }

  void Reset(int online_max) {
    tm_ = NewTaskManager(online_max, QuotaCfg{1000000000, int64_t{1} << 50, 60}, &clock_);
    tm_->UpdateMigrationMap({kMig});
    owned_.clear();
  }
  // Queues `n` transfers of migration task kMig; returns them in order.
  std::vector<std::shared_ptr<TransferTask>> Add(int n, size_t name_size = 8) {
    std::vector<std::shared_ptr<TransferTask>> out;
    for (int i = 0; i < n; ++i) {
      auto t = std::make_shared<TransferTask>();
      t->MigTaskInfoId = kMig;
      t->SrcBucketName = "bucket";
      t->SrcObjectName = std::to_string(i) + std::string(name_size, 'k');
      t->DstObjectName = t->SrcObjectName;
      t->SrcAkEncrypt = std::string("\x00\x01\xfe\xff", 4);
      t->TaskCreatetime = clock_.NowUnix();
      t->TaskExpiretime = 60;
      t->MaxRetryTime = 2;
      t->ObjectSize = 100 + i;
      t->Gen_transfer_id();
      EXPECT_EQ(tm_->AddTask(t).code, CODE_OK);
      out.push_back(t);
      owned_.push_back(t);
    }
    return out;
  }
  GetTaskResponse Get(TaskServer& s, int64_t n, const std::string& token = kToken) {
    GetTaskRequest req{n, token, "10.0.0.9"};
    GetTaskResponse resp;
    EXPECT_TRUE(s.GetTask(&req, &resp).ok());
    return resp;
  }

  FakeClock clock_;
  std::unique_ptr<TaskManager> tm_;
  std::vector<std::shared_ptr<TransferTask>> owned_;  // the buffers' role: keep records alive
};

TEST_F(TaskServiceTest, HandOutCountFollowsTaskNum) {
  struct Case {
    int64_t task_num;
    size_t want;
  };
  for (const Case& c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{3, 3}, Case{1000, 5}}) {
    Reset(100);
    auto queued = Add(5);
    TaskServer server(kToken, tm_.get());
    GetTaskResponse resp = Get(server, c.task_num);
    ASSERT_EQ(resp.Tasks.size(), c.want) << c.task_num;
    EXPECT_EQ(resp.Code, 0);
    for (size_t i = 0; i < resp.Tasks.size(); ++i) {
      EXPECT_EQ(resp.Tasks[i], toTranstask(*queued[i])) << i;
      // Leased from the moment of hand-out.
      EXPECT_EQ(tm_->ReadTransferState(*queued[i]).Status, TASK_STATUS_RUNNING);
    }
  }
}

TEST_F(TaskServiceTest, EmptyQueueIsAnEmptyAnswer) {
  TaskServer server(kToken, tm_.get());
  GetTaskRequest req{10, kToken, ""};
  GetTaskResponse resp;
  resp.Code = 7;
  ASSERT_TRUE(server.GetTask(&req, &resp).ok());
  EXPECT_TRUE(resp.Tasks.empty());
  EXPECT_EQ(resp.Code, 0);
}

TEST_F(TaskServiceTest, MissingRecordsFailTheCall) {
  TaskServer server(kToken, tm_.get());
  GetTaskRequest req{1, kToken, ""};
  GetTaskResponse resp;
  EXPECT_EQ(server.GetTask(nullptr, &resp).message(), kErrRequestNil);
  EXPECT_EQ(server.GetTask(&req, nullptr).message(), kErrRequestNil);
  CompleteTaskResponse cresp;
  EXPECT_EQ(server.NotifyTask(nullptr, kToken, &cresp).message(), kErrRequestNil);
  EXPECT_EQ(server.RenewTask(nullptr, &cresp).message(), kErrRequestNil);
}

TEST_F(TaskServiceTest, TokenMustMatchExactlyOnEveryMethod) {
  struct Case {
    std::string configured;
    std::string presented;
    bool ok;
  };
  const Case cases[] = {
      {"s3cr3t", "s3cr3t", true},  {"s3cr3t", "s3cr3t ", false}, {"s3cr3t", "s3cr3", false},
      {"s3cr3t", "S3cr3t", false}, {"s3cr3t", "", false},        {"", "", true},
      {"", "x", false},            {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    Reset(100);
    auto queued = Add(2);
    TaskServer server(c.configured, tm_.get());
    TaskServer admin(c.configured, tm_.get());
    // Lease the first transfer with the right token so Notify/Renew have a target.
    GetTaskResponse leased = Get(admin, 1, c.configured);
    ASSERT_EQ(leased.Tasks.size(), 1u);

    GetTaskRequest greq{5, c.presented, "w"};
    GetTaskResponse gresp;
    Status g = server.GetTask(&greq, &gresp);
    CompleteTaskRequest creq{MIGRATION_TASK_TYPE, queued[0]->TaskId, 0, "success", "w"};
    CompleteTaskResponse cresp;
    Status n = server.NotifyTask(&creq, c.presented, &cresp);
    RenewTaskRequest rreq{MIGRATION_TASK_TYPE, queued[0]->TaskId, c.presented};
    RenewTaskResponse rresp;
    const int64_t before_renew = tm_->ReadTransferState(*queued[0]).TaskLastestSendTime;
    clock_.Advance(std::chrono::seconds(5));
    Status r = server.RenewTask(&rreq, &rresp);

    EXPECT_EQ(g.ok(), c.ok) << c.presented;
    EXPECT_EQ(n.ok(), c.ok) << c.presented;
    EXPECT_EQ(r.ok(), c.ok) << c.presented;
    const TransferState st = tm_->ReadTransferState(*queued[0]);
    if (c.ok) {
      EXPECT_EQ(gresp.Tasks.size(), 1u);
      EXPECT_EQ(st.Status, TASK_STATUS_SUCCESS);
      EXPECT_GT(st.TaskLastestSendTime, before_renew);
    } else {
      EXPECT_EQ(g.message(), kErrInvalidToken);
      EXPECT_EQ(n.message(), kErrInvalidToken);
      EXPECT_EQ(r.message(), kErrInvalidToken);
      // Nothing left the queue, nothing was finished or renewed.
      EXPECT_EQ(tm_->ReadTransferState(*queued[1]).Status, TASK_STATUS_READY);
      EXPECT_EQ(st.Status, TASK_STATUS_RUNNING);
      EXPECT_EQ(st.TaskLastestSendTime, before_renew);
    }
  }
}

TEST_F(TaskServiceTest, TaskManagerAnswersPassThrough) {
  auto queued = Add(1);
  TaskServer server(kToken, tm_.get());
  ASSERT_EQ(Get(server, 1).Tasks.size(), 1u);
  const std::string id = queued[0]->TaskId;

  struct Case {
    const char* name;
    CompleteTaskRequest req;
    int32_t code;
    std::string msg;
  };
  const Case notify_cases[] = {
      {"failure with re-queues left", {0, id, -1, "boom", "1.2.3.4"}, CODE_OK, ""},
      {"bad type", {1, id, 0, "success", "1.2.3.4"}, CODE_INVALID_TASK_TYPE,
       "tranfer_id: " + id + " type: 1 invalid in complete task from client: 1.2.3.4"},
      {"negative type", {-1, id, 0, "success", "1.2.3.4"}, CODE_INVALID_TASK_TYPE,
       "tranfer_id: " + id + " type: -1 invalid in complete task from client: 1.2.3.4"},
      {"unknown id", {0, "nope", 0, "success", "1.2.3.4"}, CODE_INVALID_TASK_ID,
       "tranfer_id: nope not found in online task from client: 1.2.3.4"},
  };
  for (const Case& c : notify_cases) {
    CompleteTaskResponse resp;
    ASSERT_TRUE(server.NotifyTask(&c.req, kToken, &resp).ok()) << c.name;
    EXPECT_EQ(resp.Code, c.code) << c.name;
    EXPECT_EQ(resp.ErrMsg, c.msg) << c.name;
  }

  RenewTaskResponse resp;
  RenewTaskRequest bad_type{1, id, kToken};
  ASSERT_TRUE(server.RenewTask(&bad_type, &resp).ok());
  EXPECT_EQ(resp.Code, CODE_INVALID_TASK_TYPE);
  EXPECT_EQ(resp.ErrMsg, "task type 1 invalid in renew task");
  RenewTaskRequest unknown{0, "nope", kToken};
  ASSERT_TRUE(server.RenewTask(&unknown, &resp).ok());
  EXPECT_EQ(resp.Code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(resp.ErrMsg, "tranfer_id nope not found in online task");
  // Reported (finished) but not yet removed by the check pass: renewal works.
  RenewTaskRequest ok{0, id, kToken};
  ASSERT_TRUE(server.RenewTask(&ok, &resp).ok());
  EXPECT_EQ(resp.Code, CODE_OK);
  EXPECT_EQ(resp.ErrMsg, "");
  // After the check pass has re-queued it, the lease is gone.
  tm_->DoCheck();
  CompleteTaskRequest late{0, id, 0, "success", "1.2.3.4"};
  CompleteTaskResponse late_resp;
  ASSERT_TRUE(server.NotifyTask(&late, kToken, &late_resp).ok());
  EXPECT_EQ(late_resp.Code, CODE_INVALID_TASK_ID);
}

TEST_F(TaskServiceTest, VeryLargeHandOutStaysUnderTheFrameLimit) {
  // 100 transfers of about 90 KiB each (name, destination name and id all
  // carry a 30 KiB key) would not fit one frame; the
  // hand-out stops early and leaves the rest queued, never leasing a
  // transfer it cannot deliver.
  auto queued = Add(100, 30 * 1024);
  TaskServer server(kToken, tm_.get());
  GetTaskResponse first = Get(server, 1000);
  ASSERT_GT(first.Tasks.size(), 0u);
  ASSERT_LT(first.Tasks.size(), 100u);
  std::string frame;
  ASSERT_TRUE(rpc::AppendFrame(ToRecord(first), &frame).ok());
  for (size_t i = first.Tasks.size(); i < queued.size(); ++i) {
    EXPECT_EQ(tm_->ReadTransferState(*queued[i]).Status, TASK_STATUS_READY);
  }
  size_t total = first.Tasks.size();
  for (int round = 0; round < 10 && total < 100; ++round) total += Get(server, 1000).Tasks.size();
  EXPECT_EQ(total, 100u);
}

TEST_F(TaskServiceTest, RecordsRoundTripAndRefuseWrongTypes) {
  auto queued = Add(2);
  GetTaskResponse resp;
  resp.Tasks = {toTranstask(*queued[0]), toTranstask(*queued[1])};
  std::string frame;
  ASSERT_TRUE(rpc::AppendFrame(ToRecord(resp), &frame).ok());
  auto rec = rpc::DecodeRecord(std::string_view(frame).substr(rpc::kFrameHeaderSize));
  ASSERT_TRUE(rec.ok());
  auto back = GetTaskResponseFromRecord(*rec);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(back->Tasks, resp.Tasks);
  EXPECT_EQ(back->Tasks[0].SrcAkEncrypt, std::string("\x00\x01\xfe\xff", 4));

  std::string token;
  CompleteTaskRequest creq{0, "id", -1, "err", "ip"};
  auto c = CompleteTaskRequestFromRecord(ToRecord(creq, "tok"), &token);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, creq);
  EXPECT_EQ(token, "tok");

  EXPECT_FALSE(GetTaskRequestFromRecord(rpc::Record{{"TaskNum", "5"}}).ok());
  EXPECT_FALSE(RenewTaskRequestFromRecord(rpc::Record{{"TaskType", int64_t{1} << 40}}).ok());
  EXPECT_FALSE(CompleteTaskRequestFromRecord(rpc::Record{{"RetCode", 1.5}}, &token).ok());
  EXPECT_FALSE(GetTaskResponseFromRecord(rpc::Record{{"Tasks", "x"}}).ok());
  EXPECT_FALSE(GetTaskResponseFromRecord(rpc::Record{{"Tasks", {{{"TaskId", 5}}}}}).ok());
}

// Raw CBOR of a one-field map {name: -1 - arg}, the argument in 8 bytes.
std::string NegativeField(const std::string& name, uint64_t arg) {
  std::string out = "\xa1";
  out += static_cast<char>(0x60 + name.size());
  out += name;
  out += '\x3b';
  for (int i = 7; i >= 0; --i) out += static_cast<char>(arg >> (8 * i));
  return out;
}

TEST_F(TaskServiceTest, NumbersOutsideAFieldsRangeAreRefusedNotWrapped) {
  struct Case {
    const char* name;
    std::string field;
    uint64_t arg;      // the value is -1 - arg
    bool ok;
  };
  const Case cases[] = {
      {"RetCode -2^64", "RetCode", ~uint64_t{0}, false},
      {"RetCode -2^63-1", "RetCode", uint64_t{1} << 63, false},
      {"RetCode -2^31-1", "RetCode", uint64_t{1} << 31, false},
      {"RetCode -2^31", "RetCode", (uint64_t{1} << 31) - 1, true},
      {"TaskType -2^64", "TaskType", ~uint64_t{0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = rpc::DecodeRecord(NegativeField(c.field, c.arg));
    ASSERT_TRUE(rec.ok()) << rec.status().ToString();
    std::string token;
    auto got = CompleteTaskRequestFromRecord(*rec, &token);
    ASSERT_EQ(got.ok(), c.ok) << got.status().ToString();
    if (!c.ok) {
      EXPECT_TRUE(got.status().IsCode(ErrorCode::kInvalidArgument));
      EXPECT_NE(got.status().message().find("CompleteTaskRequest: field " + c.field),
                std::string::npos)
          << got.status().message();
    }
  }
  // The transfer record: ObjectSize -2^63-1 is out of range, -2^63 is the
  // smallest value it holds.
  auto big = rpc::DecodeRecord(NegativeField("ObjectSize", uint64_t{1} << 63));
  ASSERT_TRUE(big.ok());
  auto info = TaskInfoFromJson(*big);
  ASSERT_FALSE(info.ok());
  EXPECT_NE(info.status().message().find("task info field ObjectSize"), std::string::npos)
      << info.status().message();
  auto edge = rpc::DecodeRecord(NegativeField("ObjectSize", (uint64_t{1} << 63) - 1));
  ASSERT_TRUE(edge.ok());
  auto min = TaskInfoFromJson(*edge);
  ASSERT_TRUE(min.ok()) << min.status().ToString();
  EXPECT_EQ(min->ObjectSize, std::numeric_limits<int64_t>::min());
}

TEST_F(TaskServiceTest, OneUndecodableTransferRecordDoesNotCostTheOthers) {
  auto queued = Add(3);
  rpc::Record reply = ToRecord(GetTaskResponse{
      {toTranstask(*queued[0]), toTranstask(*queued[1]), toTranstask(*queued[2])}, 0});
  reply["Tasks"][1]["ObjectSize"] = "large";
  reply["Tasks"][2] = rpc::Record{{"TaskId", 7}};
  std::vector<UndecodableTask> bad;
  auto got = GetTaskResponseFromRecord(reply, &bad);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  ASSERT_EQ(got->Tasks.size(), 1u);
  EXPECT_EQ(got->Tasks[0].TaskId, queued[0]->TaskId);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].TaskId, queued[1]->TaskId);
  EXPECT_NE(bad[0].error.message().find("Tasks[1]: task info field ObjectSize"),
            std::string::npos)
      << bad[0].error.message();
  EXPECT_EQ(bad[1].TaskId, "");  // its id is not a text
  // Without a list for the bad ones the whole answer fails, as before.
  EXPECT_FALSE(GetTaskResponseFromRecord(reply).ok());
}

TEST_F(TaskServiceTest, HandOutWhoseReplyCannotBeWrittenGoesBackToTheQueueFront) {
  // Records of about 3.5 KiB: 2000 of them make a reply of about 7 MiB,
  // more than the kernel buffers of a peer that reads nothing.
  Reset(2000);
  auto queued = Add(2000, 3500);
  rpc::ServerOptions opts;
  opts.write_timeout = std::chrono::milliseconds(300);
  auto server = ServeTaskServer("127.0.0.1", 0, kToken, tm_.get(), opts);
  ASSERT_TRUE(server.ok()) << server.status().ToString();
  const std::string addr = "127.0.0.1:" + std::to_string((*server)->port());

  {
    auto s = rpc::Dial(addr, std::chrono::seconds(5));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->WriteAll(std::string("CONNECT ") + rpc::kRpcPath + " HTTP/1.0\n\n",
                               std::chrono::seconds(5)).ok());
    ASSERT_TRUE((*s)->ReadHead(4096, std::chrono::seconds(5)).ok());
    std::string call;
    ASSERT_TRUE(rpc::AppendFrame(rpc::ToRecord(rpc::CallHeader{kGetTaskMethod, 1}), &call).ok());
    ASSERT_TRUE(rpc::AppendFrame(ToRecord(GetTaskRequest{2000, kToken, "10.0.0.66"}), &call).ok());
    ASSERT_TRUE((*s)->WriteAll(call, std::chrono::seconds(5)).ok());
    // The peer never reads; the server gives the reply up after 300 ms.
    for (int i = 0; i < 500 && (*server)->OpenConnections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ((*server)->OpenConnections(), 0u);
  }
  // Every transfer is queued again, none used a retry, and the next worker
  // gets them in the original order. The hand-back runs when the reply is
  // given up, which may be just after the connection is counted closed.
  auto all_ready = [&] {
    for (const auto& t : queued) {
      if (tm_->ReadTransferState(*t).Status != TASK_STATUS_READY) return false;
    }
    return true;
  };
  for (int i = 0; i < 500 && !all_ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& t : queued) {
    const TransferState st = tm_->ReadTransferState(*t);
    ASSERT_EQ(st.Status, TASK_STATUS_READY) << t->TaskId;
    ASSERT_EQ(st.CurRetryTime, 0);
  }
  auto c = rpc::Client::Dial(addr, std::chrono::seconds(5));
  ASSERT_TRUE(c.ok());
  rpc::CallOptions call_opts;
  call_opts.reply_limits = rpc::ReplyLimitsFor(5);
  auto reply = (*c)->Call(kGetTaskMethod, ToRecord(GetTaskRequest{5, kToken, "10.0.0.67"}),
                          call_opts);
  ASSERT_TRUE(reply.ok()) << reply.status().ToString();
  auto resp = GetTaskResponseFromRecord(*reply);
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->Tasks.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(resp->Tasks[i].TaskId, queued[i]->TaskId);
}

// Replies are written straight from the task manager's records; the bytes
// must be those of encoding the records, and a worker must read back
// exactly what toTranstask gives.
TEST_F(TaskServiceTest, RepliesWrittenInPlaceAreTheRecordsBytes) {
  auto queued = Add(3, 40);
  queued[1]->RequestId = "agent-side only";
  queued[2]->SrcSkEncrypt = std::string(300, '\xfe');
  for (size_t n : {0, 1, 3}) {
    std::vector<std::shared_ptr<TransferTask>> tasks(queued.begin(), queued.begin() + n);
    GetTaskResponse resp;
    for (const auto& t : tasks) resp.Tasks.push_back(toTranstask(*t));
    std::string want, got;
    ASSERT_TRUE(rpc::AppendRecord(ToRecord(resp), &want).ok());
    ASSERT_TRUE(AppendGetTaskResponse(tasks, &got).ok());
    EXPECT_EQ(got, want) << n;
  }
  for (const CompleteTaskResponse& r :
       {CompleteTaskResponse{},
        CompleteTaskResponse{CODE_INVALID_TASK_ID, "tranfer_id x not found"},
        CompleteTaskResponse{-7, std::string(300, 'm')}}) {
    std::string want, got;
    ASSERT_TRUE(rpc::AppendRecord(ToRecord(r), &want).ok());
    ASSERT_TRUE(AppendCompleteTaskResponse(r, &got).ok());
    EXPECT_EQ(got, want) << r.ErrMsg;
  }

  // Over RPC: a hand-out, a renewal, a report and a refused report.
  auto server = ServeTaskServer("127.0.0.1", 0, kToken, tm_.get());
  ASSERT_TRUE(server.ok()) << server.status().ToString();
  auto c =
      rpc::Client::Dial("127.0.0.1:" + std::to_string((*server)->port()), std::chrono::seconds(5));
  ASSERT_TRUE(c.ok());
  rpc::CallOptions call_opts;
  call_opts.reply_limits = rpc::ReplyLimitsFor(10);
  auto reply =
      (*c)->Call(kGetTaskMethod, ToRecord(GetTaskRequest{10, kToken, "10.0.0.5"}), call_opts);
  ASSERT_TRUE(reply.ok()) << reply.status().ToString();
  auto resp = GetTaskResponseFromRecord(*reply);
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->Tasks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(resp->Tasks[i], toTranstask(*queued[i])) << i;
  auto renew = (*c)->Call(
      kRenewTaskMethod, ToRecord(RenewTaskRequest{MIGRATION_TASK_TYPE, queued[0]->TaskId, kToken}));
  ASSERT_TRUE(renew.ok()) << renew.status().ToString();
  EXPECT_EQ(*renew, ToRecord(CompleteTaskResponse{}));
  CompleteTaskRequest done{MIGRATION_TASK_TYPE, queued[0]->TaskId, 0, "", "10.0.0.5"};
  auto notify = (*c)->Call(kNotifyTaskMethod, ToRecord(done, kToken));
  ASSERT_TRUE(notify.ok()) << notify.status().ToString();
  EXPECT_EQ(*notify, ToRecord(CompleteTaskResponse{}));
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).Status, TASK_STATUS_SUCCESS);
  done.TaskId = "no-such-transfer";
  notify = (*c)->Call(kNotifyTaskMethod, ToRecord(done, kToken));
  ASSERT_TRUE(notify.ok()) << notify.status().ToString();
  EXPECT_EQ(*notify,
            ToRecord(CompleteTaskResponse{
                CODE_INVALID_TASK_ID,
                "tranfer_id: no-such-transfer not found in online task from client: 10.0.0.5"}));
}

TEST_F(TaskServiceTest, ListenFailureIsReported) {
  auto first = ServeTaskServer("127.0.0.1", 0, kToken, tm_.get());
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  const int port = (*first)->port();
  auto second = ServeTaskServer("127.0.0.1", port, kToken, tm_.get());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(),
            "start task error:listen tcp 127.0.0.1:" + std::to_string(port) +
                ": Address already in use");
}

}  // namespace
}  // namespace fl::common

namespace fl::common {
namespace {

// Two worker connections over real RPC: the first one's lease runs out and
// the second one takes the transfer. The first one's late renewal and
// failure report are refused as for an unknown transfer; the second one's
// report is applied. A worker that dials again after its connection closed
// keeps its leases.
TEST_F(TaskServiceTest, OnlyTheConnectionHoldingTheLeaseReportsAndRenews) {
  auto queued = Add(2);
  auto server = ServeTaskServer("127.0.0.1", 0, kToken, tm_.get());
  ASSERT_TRUE(server.ok()) << server.status().ToString();
  const std::string addr = "127.0.0.1:" + std::to_string((*server)->port());
  auto dial = [&]() -> std::unique_ptr<rpc::Client> {
    auto c = rpc::Client::Dial(addr, std::chrono::seconds(5));
    EXPECT_TRUE(c.ok()) << c.status().ToString();
    if (!c.ok()) return nullptr;
    return std::move(*c);
  };
  auto get = [&](rpc::Client& c) {
    rpc::CallOptions o;
    o.reply_limits = rpc::ReplyLimitsFor(1);
    auto reply = c.Call(kGetTaskMethod, ToRecord(GetTaskRequest{1, kToken, "10.0.0.9"}), o);
    EXPECT_TRUE(reply.ok()) << reply.status().ToString();
    auto resp = GetTaskResponseFromRecord(reply.ok() ? *reply : rpc::Record::object());
    return resp.ok() && resp->Tasks.size() == 1 ? resp->Tasks[0].TaskId : std::string();
  };
  auto notify = [&](rpc::Client& c, const std::string& id, int32_t ret) {
    auto reply = c.Call(kNotifyTaskMethod,
                        ToRecord(CompleteTaskRequest{0, id, ret, "x", "10.0.0.9"}, kToken));
    EXPECT_TRUE(reply.ok()) << reply.status().ToString();
    auto resp = CompleteTaskResponseFromRecord(reply.ok() ? *reply : rpc::Record::object());
    return resp.ok() ? *resp : CompleteTaskResponse{-1, resp.status().ToString()};
  };
  auto renew = [&](rpc::Client& c, const std::string& id) {
    auto reply = c.Call(kRenewTaskMethod, ToRecord(RenewTaskRequest{0, id, kToken}));
    EXPECT_TRUE(reply.ok()) << reply.status().ToString();
    auto resp = CompleteTaskResponseFromRecord(reply.ok() ? *reply : rpc::Record::object());
    return resp.ok() ? resp->Code : -1;
  };

  auto a = dial();
  auto b = dial();
  ASSERT_TRUE(a && b);
  const std::string id = queued[0]->TaskId;
  ASSERT_EQ(get(*a), id);
  clock_.Advance(std::chrono::seconds(61));
  tm_->DoCheck();
  ASSERT_EQ(get(*b), id);

  EXPECT_EQ(renew(*a, id), CODE_INVALID_TASK_ID);
  CompleteTaskResponse late = notify(*a, id, -1);
  EXPECT_EQ(late.Code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(late.ErrMsg, "tranfer_id: " + id + " not found in online task from client: 10.0.0.9");
  TransferState s = tm_->ReadTransferState(*queued[0]);
  EXPECT_EQ(s.Status, TASK_STATUS_RUNNING);
  EXPECT_EQ(s.CurRetryTime, 1);
  EXPECT_EQ(renew(*b, id), CODE_OK);
  EXPECT_EQ(notify(*b, id, 0).Code, CODE_OK);
  EXPECT_EQ(tm_->ReadTransferState(*queued[0]).Status, TASK_STATUS_SUCCESS);

  // B leases the second transfer, loses its connection and dials again.
  const std::string second = queued[1]->TaskId;
  ASSERT_EQ(get(*b), second);
  EXPECT_EQ(renew(*a, second), CODE_INVALID_TASK_ID);
  b->Close();
  auto b2 = dial();
  ASSERT_TRUE(b2);
  // The server learns of the close on its own thread; until then the new
  // connection is not yet the holder.
  int32_t code = -1;
  for (int i = 0; i < 200 && code != CODE_OK; ++i) {
    code = renew(*b2, second);
    if (code != CODE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(code, CODE_OK);
  EXPECT_EQ(notify(*b2, second, 0).Code, CODE_OK);
  EXPECT_EQ(tm_->ReadTransferState(*queued[1]).Status, TASK_STATUS_SUCCESS);
}

}  // namespace
}  // namespace fl::common
