#include "common/task_service.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "log/log.h"
#include "utils/strformat.h"

namespace fl::common {
namespace {

using rpc::ReadField;
using rpc::Record;

// Transfers taken from the task manager per step of a hand-out.
constexpr int64_t kHandOutBatch = 32;
// A hand-out stops taking further batches once its answer is estimated at
// this size. The last batch can add at most kHandOutBatch transfers, so the
// answer stays under the frame limit while each transfer encodes to less
// than (kMaxFrameSize - kHandOutSoftLimit) / kHandOutBatch = 128 KiB.
constexpr size_t kHandOutSoftLimit = rpc::kMaxFrameSize / 2;

// Upper estimate of the encoded size of one TaskInfo: its texts plus the
// field names and CBOR headers.
size_t EncodedSizeEstimate(const TaskInfo& t) {
  size_t n = 768;
  for (const std::string* s :
       {&t.SrcAkEncrypt, &t.SrcSkEncrypt, &t.SrcEndpoint, &t.SrcBucketName, &t.SrcObjectName,
        &t.SrcRegion, &t.SrcStorageClass, &t.DstAkEncrypt, &t.DstSkEncrypt, &t.DstEndpoint,
        &t.DstBucketName, &t.DstObjectName, &t.DstRegion, &t.DstPrefix, &t.DstStorageClass,
        &t.DstBucketStorageClass, &t.DstAcl, &t.MigTaskInfoId, &t.TaskId, &t.RequestId,
        &t.SrcObjectUrl}) {
    n += s->size();
  }
  return n;
}

// Adapts a typed method to the RPC server's record interface.
template <typename Req, typename Resp, typename Decode, typename Run>
rpc::Server::Method Adapt(Decode decode, Run run) {
  return [decode, run](const Record& rec) -> Result<Record> {
    Result<Req> req = decode(rec);
    if (!req.ok()) return req.status();
    Resp resp;
    Status st = run(&*req, &resp);
    if (!st.ok()) return st;
    return ToRecord(resp);
  };
}

}  // namespace

Record ToRecord(const GetTaskRequest& r) {
  return Record{{"TaskNum", r.TaskNum}, {"SecurityToken", r.SecurityToken}, {"ClientIP", r.ClientIP}};
}

Result<GetTaskRequest> GetTaskRequestFromRecord(const Record& r) {
  GetTaskRequest q;
  FL_RETURN_IF_ERROR(ReadField(r, "TaskNum", &q.TaskNum));
  FL_RETURN_IF_ERROR(ReadField(r, "SecurityToken", &q.SecurityToken));
  FL_RETURN_IF_ERROR(ReadField(r, "ClientIP", &q.ClientIP));
  return q;
}

Record ToRecord(const GetTaskResponse& r) {
  Record tasks = Record::array();
  for (const TaskInfo& t : r.Tasks) tasks.push_back(ToJson(t));
  return Record{{"Tasks", std::move(tasks)}, {"Code", r.Code}};
}

Result<GetTaskResponse> GetTaskResponseFromRecord(const Record& r) {
  GetTaskResponse resp;
  FL_RETURN_IF_ERROR(ReadField(r, "Code", &resp.Code));
  auto it = r.find("Tasks");
  if (it == r.end() || it->is_null()) return resp;
  if (!it->is_array()) return Status::Error("field Tasks: not a list");
  resp.Tasks.reserve(it->size());
  for (const Record& item : *it) {
    Result<TaskInfo> t = TaskInfoFromJson(item);
    if (!t.ok()) return Status::Error(Sprintf("field Tasks: %s", t.status()));
    resp.Tasks.push_back(std::move(*t));
  }
  return resp;
}

Record ToRecord(const CompleteTaskRequest& r, const std::string& security_token) {
  return Record{{"TaskType", r.TaskType}, {"TaskId", r.TaskId},    {"RetCode", r.RetCode},
                {"ErrInfo", r.ErrInfo},   {"ClientIP", r.ClientIP}, {"SecurityToken", security_token}};
}

Result<CompleteTaskRequest> CompleteTaskRequestFromRecord(const Record& r,
                                                          std::string* security_token) {
  CompleteTaskRequest q;
  FL_RETURN_IF_ERROR(ReadField(r, "TaskType", &q.TaskType));
  FL_RETURN_IF_ERROR(ReadField(r, "TaskId", &q.TaskId));
  FL_RETURN_IF_ERROR(ReadField(r, "RetCode", &q.RetCode));
  FL_RETURN_IF_ERROR(ReadField(r, "ErrInfo", &q.ErrInfo));
  FL_RETURN_IF_ERROR(ReadField(r, "ClientIP", &q.ClientIP));
  FL_RETURN_IF_ERROR(ReadField(r, "SecurityToken", security_token));
  return q;
}

Record ToRecord(const CompleteTaskResponse& r) {
  return Record{{"Code", r.Code}, {"ErrMsg", r.ErrMsg}};
}

Result<CompleteTaskResponse> CompleteTaskResponseFromRecord(const Record& r) {
  CompleteTaskResponse resp;
  FL_RETURN_IF_ERROR(ReadField(r, "Code", &resp.Code));
  FL_RETURN_IF_ERROR(ReadField(r, "ErrMsg", &resp.ErrMsg));
  return resp;
}

Record ToRecord(const RenewTaskRequest& r) {
  return Record{{"TaskType", r.TaskType}, {"TaskId", r.TaskId}, {"SecurityToken", r.SecurityToken}};
}

Result<RenewTaskRequest> RenewTaskRequestFromRecord(const Record& r) {
  RenewTaskRequest q;
  FL_RETURN_IF_ERROR(ReadField(r, "TaskType", &q.TaskType));
  FL_RETURN_IF_ERROR(ReadField(r, "TaskId", &q.TaskId));
  FL_RETURN_IF_ERROR(ReadField(r, "SecurityToken", &q.SecurityToken));
  return q;
}

TaskServer::TaskServer(std::string security_token, TaskManager* task_manager)
    : securityToken_(std::move(security_token)), taskManager_(task_manager) {}

bool TaskServer::TokenMatches(const std::string& presented) const {
  // Only the length can be learnt from timing; the bytes are compared in
  // constant time.
  if (presented.size() != securityToken_.size()) return false;
  if (presented.empty()) return true;
  return CRYPTO_memcmp(presented.data(), securityToken_.data(), presented.size()) == 0;
}

Status TaskServer::GetTask(const GetTaskRequest* req, GetTaskResponse* resp) {
  if (req == nullptr || resp == nullptr) return Status::Error(kErrRequestNil);
  if (!TokenMatches(req->SecurityToken)) {
    log::AgentLogger().Warn("task server: GetTask from client %s refused: invalid token",
                            req->ClientIP).IgnoreError();
    return Status::Error(kErrInvalidToken);
  }
  const int64_t want = std::max<int64_t>(req->TaskNum, 1);
  resp->Tasks.clear();
  resp->Code = 0;
  size_t estimate = 0;
  int64_t left = want;
  while (left > 0 && estimate < kHandOutSoftLimit) {
    const int64_t batch = std::min(left, kHandOutBatch);
    const auto taken = taskManager_->GetTask(batch);
    for (const auto& t : taken) {
      resp->Tasks.push_back(toTranstask(*t));
      estimate += EncodedSizeEstimate(resp->Tasks.back());
    }
    left -= static_cast<int64_t>(taken.size());
    if (static_cast<int64_t>(taken.size()) < batch) break;  // the queue ran dry
  }
  return Status::OK();
}

Status TaskServer::NotifyTask(const CompleteTaskRequest* req, const std::string& security_token,
                              CompleteTaskResponse* resp) {
  if (req == nullptr || resp == nullptr) return Status::Error(kErrRequestNil);
  if (!TokenMatches(security_token)) {
    log::AgentLogger().Warn("task server: NotifyTask for %s from client %s refused: invalid token",
                            req->TaskId, req->ClientIP).IgnoreError();
    return Status::Error(kErrInvalidToken);
  }
  CodeMessage cm = taskManager_->CompleteTask(*req);
  resp->Code = cm.code;
  resp->ErrMsg = std::move(cm.message);
  return Status::OK();
}

Status TaskServer::RenewTask(const RenewTaskRequest* req, RenewTaskResponse* resp) {
  if (req == nullptr || resp == nullptr) return Status::Error(kErrRequestNil);
  if (!TokenMatches(req->SecurityToken)) {
    log::AgentLogger().Warn("task server: RenewTask for %s refused: invalid token", req->TaskId)
        .IgnoreError();
    return Status::Error(kErrInvalidToken);
  }
  CodeMessage cm = taskManager_->RenewTask(req->TaskType, req->TaskId);
  resp->Code = cm.code;
  resp->ErrMsg = std::move(cm.message);
  return Status::OK();
}

Status TaskServer::Register(std::shared_ptr<TaskServer> self, rpc::Server& server) {
  auto get = Adapt<GetTaskRequest, GetTaskResponse>(
      GetTaskRequestFromRecord,
      [self](const GetTaskRequest* q, GetTaskResponse* r) { return self->GetTask(q, r); });
  // The completion report's token travels beside its fields.
  rpc::Server::Method notify = [self](const Record& rec) -> Result<Record> {
    std::string token;
    Result<CompleteTaskRequest> q = CompleteTaskRequestFromRecord(rec, &token);
    if (!q.ok()) return q.status();
    CompleteTaskResponse resp;
    Status st = self->NotifyTask(&*q, token, &resp);
    if (!st.ok()) return st;
    return ToRecord(resp);
  };
  auto renew = Adapt<RenewTaskRequest, RenewTaskResponse>(
      RenewTaskRequestFromRecord,
      [self](const RenewTaskRequest* q, RenewTaskResponse* r) { return self->RenewTask(q, r); });
  return server.Register(kTaskServerService,
                         {{"GetTask", get}, {"NotifyTask", notify}, {"RenewTask", renew}});
}

Result<std::unique_ptr<rpc::Server>> ServeTaskServer(const std::string& host, int port,
                                                     const std::string& security_token,
                                                     TaskManager* task_manager,
                                                     rpc::ServerOptions options) {
  auto server = std::make_unique<rpc::Server>(std::move(options));
  auto service = std::make_shared<TaskServer>(security_token, task_manager);
  FL_RETURN_IF_ERROR(TaskServer::Register(service, *server));
  Status st = server->Start(host, port);
  if (!st.ok()) return Status::Error(Sprintf("start task error:%s", st));
  return server;
}

}  // namespace fl::common
