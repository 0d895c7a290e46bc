/*
 * Carries transfers from the task manager to workers over RPC, and outcome reports and lease
 * renewals back. A request is admitted on its raw bytes, decoded by its *FromRecord function,
 * passed to Lease, NotifyTask or RenewTask, and answered by a writer that encodes into the reply
 * once the handler has returned; the writers therefore own or share what they encode. TaskServer
 * itself holds just a token and a task manager pointer, both fixed at construction, while the
 * queue and the leases live in the task manager. Methods have to be registered before the server
 * starts, the order ServeTaskServer follows.
 */
#include "common/task_service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <functional>

#include "log/log.h"
#include "utils/strformat.h"

namespace fl::common {
namespace {

using rpc::ReadField;
using rpc::Record;

// Transfers taken from the task manager per step of a hand-out.
constexpr int64_t kHandOutBatch = 32;
// Room kept in a reply for everything but the transfer records.
constexpr size_t kReplyOverhead = 4096;

// Prefixes an error with the record it was found in.
Status InRecord(const char* record, const Status& st) {
  // The error code passes through unchanged, so callers can still branch on it; only the text
  // gains the record's name.
  return Status::Error(st.error_code(), Sprintf("%s: %s", record, st.message()));
}

}  // namespace

Record ToRecord(const GetTaskRequest& r) {
  return Record{{"TaskNum", r.TaskNum}, {"SecurityToken", r.SecurityToken}, {"ClientIP", r.ClientIP}};
}

// The first failing field stops the chain: later reads are skipped while st holds an error, so the
// message is about the first bad field in this order. The other decoders work the same way.
Result<GetTaskRequest> GetTaskRequestFromRecord(const Record& r) {
  GetTaskRequest q;
  Status st = ReadField(r, "TaskNum", &q.TaskNum);
  if (st.ok()) st = ReadField(r, "SecurityToken", &q.SecurityToken);
  if (st.ok()) st = ReadField(r, "ClientIP", &q.ClientIP);
  if (!st.ok()) return InRecord("GetTaskRequest", st);
  return q;
}

Record ToRecord(const GetTaskResponse& r) {
  Record tasks = Record::array();
  for (const TaskInfo& t : r.Tasks) tasks.push_back(ToJson(t));
  return Record{{"Tasks", std::move(tasks)}, {"Code", r.Code}};
}

// Strict form: without a list for bad records, the first undecodable transfer fails the whole
// answer.
Result<GetTaskResponse> GetTaskResponseFromRecord(const Record& r) {
  return GetTaskResponseFromRecord(r, nullptr);
}

// Entries are appended to `bad`, which is not cleared first. A bad "Code", or a "Tasks" that is
// not a list, still fails the call even when `bad` is given.
Result<GetTaskResponse> GetTaskResponseFromRecord(const Record& r,
                                                  std::vector<UndecodableTask>* bad) {
  GetTaskResponse resp;
  Status st = ReadField(r, "Code", &resp.Code);
  if (!st.ok()) return InRecord("GetTaskResponse", st);
  auto it = r.find("Tasks");
  // A missing or null list counts as an empty hand-out, not as an error.
  if (it == r.end() || it->is_null()) return resp;
  if (!it->is_array()) {
    return Status::Error(ErrorCode::kInvalidArgument, "GetTaskResponse: field Tasks: not a list");
  }
  resp.Tasks.reserve(it->size());
  // Position in the received list, counting bad records too. If record 1 of 3 is bad, Tasks ends
  // up with records 0 and 2 and the error says Tasks[1].
  size_t index = 0;
  for (const Record& item : *it) {
    Result<TaskInfo> t = TaskInfoFromJson(item);
    if (t.ok()) {
      resp.Tasks.push_back(std::move(*t));
    } else {
      Status err = Status::Error(ErrorCode::kInvalidArgument,
                                 Sprintf("GetTaskResponse: field Tasks[%d]: %s", index,
                                         t.status().message()));
      if (bad == nullptr) return err;
      UndecodableTask u;
      u.error = std::move(err);
      // Best effort: the record is already known to be bad, so a failed read of the id is dropped
      // and leaves the entry without one.
      if (item.is_object()) ReadField(item, "TaskId", &u.TaskId).IgnoreError();
      bad->push_back(std::move(u));
    }
    ++index;
  }
  return resp;
}

// CompleteTaskRequest has no token member, so the token is passed separately and merged into the
// same flat map; CompleteTaskRequestFromRecord splits it off again.
Record ToRecord(const CompleteTaskRequest& r, const std::string& security_token) {
  return Record{{"TaskType", r.TaskType}, {"TaskId", r.TaskId},    {"RetCode", r.RetCode},
                {"ErrInfo", r.ErrInfo},   {"ClientIP", r.ClientIP}, {"SecurityToken", security_token}};
}

Result<CompleteTaskRequest> CompleteTaskRequestFromRecord(const Record& r,
                                                          std::string* security_token) {
  CompleteTaskRequest q;
  Status st = ReadField(r, "TaskType", &q.TaskType);
  if (st.ok()) st = ReadField(r, "TaskId", &q.TaskId);
  if (st.ok()) st = ReadField(r, "RetCode", &q.RetCode);
  if (st.ok()) st = ReadField(r, "ErrInfo", &q.ErrInfo);
  if (st.ok()) st = ReadField(r, "ClientIP", &q.ClientIP);
  // Read last, so *security_token is written only after the report's own fields have decoded. The
  // pointer must not be null.
  if (st.ok()) st = ReadField(r, "SecurityToken", security_token);
  if (!st.ok()) return InRecord("CompleteTaskRequest", st);
  return q;
}

Record ToRecord(const CompleteTaskResponse& r) {
  return Record{{"Code", r.Code}, {"ErrMsg", r.ErrMsg}};
}

Result<CompleteTaskResponse> CompleteTaskResponseFromRecord(const Record& r) {
  CompleteTaskResponse resp;
  Status st = ReadField(r, "Code", &resp.Code);
  if (st.ok()) st = ReadField(r, "ErrMsg", &resp.ErrMsg);
  if (!st.ok()) return InRecord("CompleteTaskResponse", st);
  return resp;
}

Record ToRecord(const RenewTaskRequest& r) {
  return Record{{"TaskType", r.TaskType}, {"TaskId", r.TaskId}, {"SecurityToken", r.SecurityToken}};
}

Result<RenewTaskRequest> RenewTaskRequestFromRecord(const Record& r) {
  RenewTaskRequest q;
  Status st = ReadField(r, "TaskType", &q.TaskType);
  if (st.ok()) st = ReadField(r, "TaskId", &q.TaskId);
  if (st.ok()) st = ReadField(r, "SecurityToken", &q.SecurityToken);
  if (!st.ok()) return InRecord("RenewTaskRequest", st);
  return q;
}

TaskServer::TaskServer(std::string security_token, TaskManager* task_manager)
    : securityToken_(std::move(security_token)), taskManager_(task_manager) {}

bool TaskServer::TokenMatches(const std::string& presented) const {
  // Only the length can be learnt from timing; the bytes are compared in
  // constant time.
  if (presented.size() != securityToken_.size()) return false;
  // The sizes are equal at this point, so both strings are empty and there are no bytes to
  // compare.
  if (presented.empty()) return true;
  return CRYPTO_memcmp(presented.data(), securityToken_.data(), presented.size()) == 0;
}

// Uses a default LeaseCaller and does not expose the leased records; a caller that may have to
// give transfers back needs the longer form.
Status TaskServer::GetTask(const GetTaskRequest* req, GetTaskResponse* resp) {
  return GetTask(req, resp, nullptr);
}

Status TaskServer::GetTask(const GetTaskRequest* req, GetTaskResponse* resp,
                           std::vector<std::shared_ptr<TransferTask>>* leased,
                           const LeaseCaller& caller) {
  if (req == nullptr || resp == nullptr) {
    return Status::Error(ErrorCode::kInvalidArgument, kErrRequestNil);
  }
  // Leasing goes into a local list first, so a refused call leaves both resp and *leased as they
  // were.
  std::vector<std::shared_ptr<TransferTask>> taken;
  FL_RETURN_IF_ERROR(Lease(req, &taken, caller));
  resp->Tasks.clear();
  resp->Code = 0;
  resp->Tasks.reserve(taken.size());
  for (const auto& t : taken) resp->Tasks.push_back(toTranstask(*t));
  // Appends, keeping whatever the caller's list already held.
  if (leased != nullptr) leased->insert(leased->end(), taken.begin(), taken.end());
  return Status::OK();
}

// Both errors are returned before the task manager is asked for anything, so a failed call has
// leased nothing. On success the transfers are appended to *leased in queue order.
Status TaskServer::Lease(const GetTaskRequest* req,
                         std::vector<std::shared_ptr<TransferTask>>* leased,
                         const LeaseCaller& caller) {
  if (req == nullptr || leased == nullptr) {
    return Status::Error(ErrorCode::kInvalidArgument, kErrRequestNil);
  }
  if (!TokenMatches(req->SecurityToken)) {
    log::AgentLogger().Warn("task server: GetTask from client %s refused: invalid token",
                            req->ClientIP).IgnoreError();
    return Status::Error(ErrorCode::kPermissionDenied, kErrInvalidToken);
  }
  // Zero and negative counts become 1.
  const int64_t want = std::max<int64_t>(req->TaskNum, 1);
  // The worker reads the answer within limits sized for `want` records
  // (rpc::ReplyLimitsFor). Transfers that would push the answer over them
  // go straight back to the front of the queue, so every transfer leased
  // here reaches the worker. The first one is always answered, whatever
  // its size, so that an oversized record cannot block the queue.
  const size_t budget = rpc::ReplyLimitsFor(want).max_bytes - kReplyOverhead;
  size_t estimate = 0;
  int64_t left = want;
  bool first = true;
  std::vector<std::shared_ptr<TransferTask>> excess;
  // Works in batches so that little has to be put back: a request for 70 asks for 32, 32 and 6.
  // The loop ends with the batch in which the budget is first exceeded, so `excess` never holds
  // more than one batch.
  while (left > 0 && excess.empty()) {
    const int64_t batch = std::min(left, kHandOutBatch);
    auto taken = taskManager_->GetTask(batch, req->ClientIP, caller);
    for (auto& t : taken) {
      // Once one transfer is held back, the rest of the batch follows it, even those small enough
      // to fit; otherwise later transfers would overtake it.
      if (!excess.empty()) {
        excess.push_back(std::move(t));
        continue;
      }
      const size_t size = EncodedSizeEstimate(*t);
      // With a budget of 1000 and sizes 600, 300, 200 and 50, the first two are leased (900), 200
      // would make 1100 and is held back, and 50 goes with it. A first transfer of 1500 is leased
      // alone, as any further one exceeds the budget.
      if (!first && estimate + size > budget) {
        excess.push_back(std::move(t));
        continue;
      }
      first = false;
      estimate += size;
      leased->push_back(std::move(t));
    }
    // Moving the elements out leaves the vector's size unchanged, so it still counts what the task
    // manager gave, held-back transfers included.
    left -= static_cast<int64_t>(taken.size());
    if (static_cast<int64_t>(taken.size()) < batch) break;  // the queue ran dry
  }
  // Given back in a single call, in the order in which they were taken.
  if (!excess.empty()) taskManager_->ReturnTasks(excess);
  return Status::OK();
}

Status AppendGetTaskResponse(const std::vector<std::shared_ptr<TransferTask>>& tasks,
                             std::string* out) {
  rpc::CborWriter w(out);
  // Fields by name, as the record encoder orders them.
  w.Map(2);
  w.Text("Code");
  w.Int(0);
  w.Text("Tasks");
  // The length is written ahead of the elements, so the loop below must write exactly one record
  // per entry of `tasks`. Likewise the 2 given to Map must match the number of fields written.
  w.Array(tasks.size());
  for (const auto& t : tasks) WriteTaskInfo(*t, w);
  return Status::OK();
}

// Has to stay in step with ToRecord(CompleteTaskResponse): a field added there needs a larger map
// count here and a place in name order.
Status AppendCompleteTaskResponse(const CompleteTaskResponse& r, std::string* out) {
  rpc::CborWriter w(out);
  w.Map(2);
  w.Text("Code");
  w.Int(r.Code);
  w.Text("ErrMsg");
  w.Text(r.ErrMsg);
  return Status::OK();
}

Status TaskServer::Admit(std::string_view method, std::string_view request) const {
  Result<std::string> token = rpc::PeekTextField(request, "SecurityToken");
  // A token that cannot be read ends the call with the reader's own error, not with "invalid
  // token", and nothing is logged.
  if (!token.ok()) return token.status();
  // Lease, NotifyTask and RenewTask check the token again, because they can also be called
  // directly, without passing through here.
  if (TokenMatches(*token)) return Status::OK();
  // The refusal names the caller as far as it can be read cheaply.
  Result<std::string> client = rpc::PeekTextField(request, "ClientIP");
  // Not every request has both fields: GetTask sends no TaskId and RenewTask no ClientIP. What
  // cannot be read is logged as an empty string and does not alter the refusal.
  Result<std::string> id = rpc::PeekTextField(request, "TaskId");
  log::AgentLogger().Warn("task server: %s for %s from client %s refused: invalid token", method,
                          id.ok() ? *id : std::string(), client.ok() ? *client : std::string())
      .IgnoreError();
  return Status::Error(ErrorCode::kPermissionDenied, kErrInvalidToken);
}

Status TaskServer::NotifyTask(const CompleteTaskRequest* req, const std::string& security_token,
                              CompleteTaskResponse* resp, const LeaseCaller& caller) {
  if (req == nullptr || resp == nullptr) {
    return Status::Error(ErrorCode::kInvalidArgument, kErrRequestNil);
  }
  if (!TokenMatches(security_token)) {
    log::AgentLogger().Warn("task server: NotifyTask for %s from client %s refused: invalid token",
                            req->TaskId, req->ClientIP).IgnoreError();
    return Status::Error(ErrorCode::kPermissionDenied, kErrInvalidToken);
  }
  // A refusal by the task manager is a normal answer: it travels in Code and ErrMsg while the call
  // itself returns OK. RenewTask does the same.
  CodeMessage cm = taskManager_->CompleteTask(*req, caller);
  resp->Code = cm.code;
  resp->ErrMsg = std::move(cm.message);
  return Status::OK();
}

Status TaskServer::RenewTask(const RenewTaskRequest* req, RenewTaskResponse* resp,
                             const LeaseCaller& caller) {
  if (req == nullptr || resp == nullptr) {
    return Status::Error(ErrorCode::kInvalidArgument, kErrRequestNil);
  }
  if (!TokenMatches(req->SecurityToken)) {
    log::AgentLogger().Warn("task server: RenewTask for %s refused: invalid token", req->TaskId)
        .IgnoreError();
    return Status::Error(ErrorCode::kPermissionDenied, kErrInvalidToken);
  }
  CodeMessage cm = taskManager_->RenewTask(req->TaskType, req->TaskId, caller);
  resp->Code = cm.code;
  resp->ErrMsg = std::move(cm.message);
  return Status::OK();
}

namespace {

// The answer of a report or renewal, written into the reply. The usual
// answer (CODE_OK, no message) needs no captured state.
std::function<Status(std::string*)> CompleteAnswerWriter(CompleteTaskResponse resp) {
  // A default CompleteTaskResponse holds exactly these two values, so the writer can build it on
  // the spot. CODE_OK with a message takes the general path, which keeps the text.
  if (resp.Code == CODE_OK && resp.ErrMsg.empty()) {
    return [](std::string* out) { return AppendCompleteTaskResponse(CompleteTaskResponse{}, out); };
  }
  // The answer is moved into the closure because the handler's local copy is gone by the time the
  // reply is written.
  return
      [resp = std::move(resp)](std::string* out) { return AppendCompleteTaskResponse(resp, out); };
}

}  // namespace

// The method closures and the admission check share ownership of `self`. The task manager is held
// by plain pointer, so it must outlive the server and its closures.
Status TaskServer::Register(std::shared_ptr<TaskServer> self, rpc::Server& server) {
  using Response = rpc::Server::Response;
  using Context = rpc::Server::CallContext;
  // The connection id placed here is the same kind of id that OnConnectionClosed reports below,
  // which lets the task manager relate a closed connection to its callers.
  auto lease_caller = [](const Context& c) { return LeaseCaller{c.connection, PeerHost(c.peer)}; };
  rpc::Server::ContextMethod get = [self, lease_caller](const Context& ctx,
                                                        const Record& rec) -> Result<Response> {
    FL_ASSIGN_OR_RETURN(GetTaskRequest q, GetTaskRequestFromRecord(rec));
    // Shared because both write_body and undelivered need the same list after this handler has
    // returned.
    auto leased = std::make_shared<std::vector<std::shared_ptr<TransferTask>>>();
    // An early return here strands no transfer, since Lease fails only before taking any.
    FL_RETURN_IF_ERROR(self->Lease(&q, leased.get(), lease_caller(ctx)));
    Response out;
    // The records are encoded straight into the reply; their descriptive
    // fields never change once buffered, so no copy is taken.
    out.write_body = [leased](std::string* buf) { return AppendGetTaskResponse(*leased, buf); };
    // An empty hand-out has nothing to give back, so it gets no undelivered callback.
    if (!leased->empty()) {
      TaskManager* tm = self->taskManager_;
      // Taken out of q only now, after Lease has used the address.
      std::string client = std::move(q.ClientIP);
      out.undelivered = [tm, leased, client] {
        log::AgentLogger().Warn("task server: %d transfers for client %s not delivered; "
                                "back to the front of the queue",
                                leased->size(), client).IgnoreError();
        tm->ReturnTasks(*leased);
      };
    }
    return out;
  };
  // The completion report's token travels beside its fields.
  rpc::Server::ContextMethod notify = [self, lease_caller](const Context& ctx,
                                                           const Record& rec) -> Result<Response> {
    std::string token;
    // The token comes out through the second argument and goes to NotifyTask separately, which
    // checks it before the report reaches the task manager.
    FL_ASSIGN_OR_RETURN(CompleteTaskRequest q, CompleteTaskRequestFromRecord(rec, &token));
    CompleteTaskResponse resp;
    FL_RETURN_IF_ERROR(self->NotifyTask(&q, token, &resp, lease_caller(ctx)));
    Response out;
    out.write_body = CompleteAnswerWriter(std::move(resp));
    return out;
  };
  rpc::Server::ContextMethod renew = [self, lease_caller](const Context& ctx,
                                                          const Record& rec) -> Result<Response> {
    FL_ASSIGN_OR_RETURN(RenewTaskRequest q, RenewTaskRequestFromRecord(rec));
    RenewTaskResponse resp;
    FL_RETURN_IF_ERROR(self->RenewTask(&q, &resp, lease_caller(ctx)));
    Response out;
    out.write_body = CompleteAnswerWriter(std::move(resp));
    return out;
  };
  // Every call but a very large hand-out is answered on the reactor thread.
  auto always = [](const Record&) { return true; };
  // Decides from the request alone which thread answers: TaskNum 256 stays on the reactor thread,
  // 257 goes to a call thread. Zero and negative counts pass too, as Lease treats them as 1.
  auto small_hand_out = [](const Record& rec) {
    int64_t n = 0;
    // A TaskNum of the wrong type fails the call at once: quick as well.
    return !ReadField(rec, "TaskNum", &n).ok() || n <= kReactorHandOutMax;
  };
  TaskManager* tm = self->taskManager_;
  server.OnConnectionClosed([tm](uint64_t connection) { tm->ConnectionClosed(connection); });
  return server.RegisterMethods(kTaskServerService,
                                {{"GetTask", get, small_hand_out},
                                 {"NotifyTask", notify, always},
                                 {"RenewTask", renew, always}},
                                [self](std::string_view method, std::string_view request) {
                                  return self->Admit(method, request);
                                });
}

Result<std::unique_ptr<rpc::Server>> ServeTaskServer(const std::string& host, int port,
                                                     const std::string& security_token,
                                                     TaskManager* task_manager,
                                                     rpc::ServerOptions options) {
  auto server = std::make_unique<rpc::Server>(std::move(options));
  auto service = std::make_shared<TaskServer>(security_token, task_manager);
  // After this function returns, the closures registered here are what keeps `service` alive, so
  // its lifetime follows the server's.
  FL_RETURN_IF_ERROR(TaskServer::Register(service, *server));
  Status st = server->Start(host, port);
  // The start error is folded into the text, its own code not being passed on as such. The server
  // is destroyed on this path.
  if (!st.ok()) return Status::Error(Sprintf("start task error:%s", st));
  return server;
}

}  // namespace fl::common
