// The task server: the agent's RPC service "TaskServer" through which
// workers fetch transfers ("TaskServer.GetTask"), extend their leases
// ("TaskServer.RenewTask") and report outcomes ("TaskServer.NotifyTask"),
// plus the records both ends exchange and their wire form.
//
// Every request carries the shared security token; a request whose token
// differs from the server's (compared in constant time) fails as a whole
// with "invalid token" and leaves the task manager untouched. On the RPC
// server the token is checked on the raw request, before it is decoded.
// A hand-out whose reply cannot be written to the worker is given back to
// the task manager at once (TaskManager::ReturnTasks), so no transfer stays
// leased to nobody. GetTask fails
// as a whole only for that or a missing record; NotifyTask and RenewTask
// report the task manager's refusals (451, 459) in Code and ErrMsg.
//
// Threads: a TaskServer is immutable after construction; its methods run
// concurrently and rely on the task manager's own locking. On the RPC
// server NotifyTask, RenewTask and every hand-out of up to
// kReactorHandOutMax transfers run on the server's reactor thread (they
// take the task manager's pool lock briefly and never wait for anything
// else); larger hand-outs run on its call threads. Replies are encoded
// straight from the task manager's records (WriteTaskInfo).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/rpc/frame.h"
#include "common/rpc/server.h"
#include "common/task.h"
#include "common/task_manager.h"
#include "utils/status.h"

namespace fl::common {

// Full method names as callers give them.
inline constexpr char kTaskServerService[] = "TaskServer";
inline constexpr char kGetTaskMethod[] = "TaskServer.GetTask";
inline constexpr char kNotifyTaskMethod[] = "TaskServer.NotifyTask";
inline constexpr char kRenewTaskMethod[] = "TaskServer.RenewTask";

// Hand-outs of at most this many transfers are answered on the RPC
// server's reactor thread (encoding one takes about a microsecond; a
// larger one would hold up the other connections for longer).
inline constexpr int64_t kReactorHandOutMax = 256;

// Error texts of whole-call failures.
inline constexpr char kErrInvalidToken[] = "invalid token";
inline constexpr char kErrRequestNil[] = "request/response nil";

struct GetTaskRequest {
  int64_t TaskNum = 0;        // transfers wanted; below 1 counts as 1; no upper bound
  std::string SecurityToken;  // must equal the server's token byte for byte
  std::string ClientIP;       // the worker's own address; informational
};

struct GetTaskResponse {
  std::vector<TaskInfo> Tasks;  // in hand-out order; may be empty
  int64_t Code = 0;             // 0 whenever the call succeeds
};

// A transfer record of a GetTask reply that could not be decoded.
struct UndecodableTask {
  std::string TaskId;  // its id when that field could be read, else ""
  Status error;        // why, naming the field
};

// Answer of NotifyTask and of RenewTask.
struct CompleteTaskResponse {
  int32_t Code = CODE_OK;  // CODE_OK, CODE_INVALID_TASK_TYPE or CODE_INVALID_TASK_ID
  std::string ErrMsg;      // empty with CODE_OK, else the task manager's message
};
using RenewTaskResponse = CompleteTaskResponse;

struct RenewTaskRequest {
  int32_t TaskType = MIGRATION_TASK_TYPE;
  std::string TaskId;
  std::string SecurityToken;  // must equal the server's token
};

// Wire form of the records (rpc::Record maps keyed by field name). The
// completion report travels with the caller's token in a "SecurityToken"
// field next to the fields of CompleteTaskRequest. The *FromRecord
// functions refuse fields of the wrong type; they never throw.
rpc::Record ToRecord(const GetTaskRequest& r);
Result<GetTaskRequest> GetTaskRequestFromRecord(const rpc::Record& r);
rpc::Record ToRecord(const GetTaskResponse& r);
Result<GetTaskResponse> GetTaskResponseFromRecord(const rpc::Record& r);
// The same, but a transfer record that cannot be decoded does not fail the
// whole answer: it is left out of Tasks and listed in `bad` instead.
Result<GetTaskResponse> GetTaskResponseFromRecord(const rpc::Record& r,
                                                  std::vector<UndecodableTask>* bad);
rpc::Record ToRecord(const CompleteTaskRequest& r, const std::string& security_token);
Result<CompleteTaskRequest> CompleteTaskRequestFromRecord(const rpc::Record& r,
                                                          std::string* security_token);
rpc::Record ToRecord(const CompleteTaskResponse& r);
Result<CompleteTaskResponse> CompleteTaskResponseFromRecord(const rpc::Record& r);
rpc::Record ToRecord(const RenewTaskRequest& r);
Result<RenewTaskRequest> RenewTaskRequestFromRecord(const rpc::Record& r);

// Encoders writing the same bytes as encoding the records above
// (rpc::AppendRecord of ToRecord(...)), without building them: the
// hand-out of `tasks` (Code 0, the TaskInfo of each transfer as
// toTranstask makes it) and the answer of NotifyTask / RenewTask.
Status AppendGetTaskResponse(const std::vector<std::shared_ptr<TransferTask>>& tasks,
                             std::string* out);
Status AppendCompleteTaskResponse(const CompleteTaskResponse& r, std::string* out);

class TaskServer {
 public:
  // `task_manager` must outlive the server.
  TaskServer(std::string security_token, TaskManager* task_manager);

  // Hands out up to max(1, TaskNum) transfers, leased from this moment, in
  // queue order. Errors: kErrRequestNil for a null record, kErrInvalidToken.
  // A very large hand-out stops early once the answer approaches the frame
  // size limit, so that every transfer taken out of the queue reaches the
  // worker.
  Status GetTask(const GetTaskRequest* req, GetTaskResponse* resp);
  // The same, also giving the records leased, for taking them back when
  // the answer cannot be delivered.
  // `caller` (the connection the call came on) holds the leases.
  Status GetTask(const GetTaskRequest* req, GetTaskResponse* resp,
                 std::vector<std::shared_ptr<TransferTask>>* leased,
                 const LeaseCaller& caller = {});
  // The same without the TaskInfo copies: only the records leased, in
  // hand-out order (for AppendGetTaskResponse).
  Status Lease(const GetTaskRequest* req, std::vector<std::shared_ptr<TransferTask>>* leased,
               const LeaseCaller& caller = {});
  // Passes the report to the task manager's CompleteTask. Error only for a
  // null record or a wrong token. A report that does not come from the
  // lease's holder is answered 459, as for an unknown transfer.
  Status NotifyTask(const CompleteTaskRequest* req, const std::string& security_token,
                    CompleteTaskResponse* resp, const LeaseCaller& caller = {});
  // Passes type and id to the task manager's RenewTask. Error only for a
  // null record or a wrong token.
  Status RenewTask(const RenewTaskRequest* req, RenewTaskResponse* resp,
                   const LeaseCaller& caller = {});

  // Checks the token of a raw request (the "SecurityToken" field of the
  // encoded record) without decoding the rest; the admission check of the
  // RPC server. Logs refusals like the methods do.
  Status Admit(std::string_view method, std::string_view request) const;

  // Registers the three methods on `server` (before it starts), with Admit
  // as the admission check and GetTask's hand-out given back when its reply
  // cannot be written. Each call's connection is its LeaseCaller, and the
  // task manager learns of every closed connection. The registered methods
  // keep this object alive.
  static Status Register(std::shared_ptr<TaskServer> self, rpc::Server& server);

 private:
  bool TokenMatches(const std::string& presented) const;

  const std::string securityToken_;
  TaskManager* const taskManager_;
};

// Creates a TaskServer for `security_token` and `task_manager`, registers it
// on a new RPC server and starts listening on `host`:`port` ("" = every
// local address). Serving continues on the server's own threads. On a
// listen failure the error is "start task error:<reason>".
Result<std::unique_ptr<rpc::Server>> ServeTaskServer(const std::string& host, int port,
                                                     const std::string& security_token,
                                                     TaskManager* task_manager,
                                                     rpc::ServerOptions options = {});

}  // namespace fl::common
