// MigrationClient: the worker's client of the agent's task server. It
// fetches transfers, reports their outcomes and renews their leases over
// one RPC connection shared by all of the worker's threads.
//
// Every call has a deadline (call_timeout); a call that misses it fails with
// ErrorCode::kDeadlineExceeded and gives the connection up. A connection
// that is broken or given up is replaced at the start of the next call of
// any method (getTask, notifyTask, renewTask), and at once when a fetch
// fails with "connection is shut down". Replies are read within limits
// sized for what was asked (rpc::ReplyLimitsFor).
//
// A fetched transfer record that cannot be decoded does not cost the
// others: they are returned, and the bad one is reported failed to the
// agent by its id (when the id can be read) so that its lease is not left
// to expire.
//
// Threads: every operation may be called from any thread at once. The swap
// of the connection is atomic and done by one thread at a time, so a call
// running meanwhile either completes on the old connection or fails with
// kShutdown ("connection is shut down") and is not retried here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/client.h"
#include "common/task.h"
#include "common/task_service.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::mig_worker {

// Default limit for opening a connection (TCP connect plus CONNECT
// exchange).
inline constexpr std::chrono::milliseconds kDialTimeout{10000};
// Default deadline of one call. The agent answers in milliseconds; only a
// hung or vanished agent reaches it.
inline constexpr std::chrono::milliseconds kCallTimeout{60000};
// Longest ErrInfo sent with a report; longer texts are cut (at a character
// boundary) so that the report stays within the server's request limit.
inline constexpr size_t kMaxErrInfoBytes = 16u << 10;

class MigrationClient {
 public:
  virtual ~MigrationClient() = default;

  // Asks for up to `n` transfers and returns those handed out (possibly
  // none). Never fails: a failed call is logged on the worker log and gives
  // an empty list; a broken connection is replaced before returning.
  virtual std::vector<common::TaskInfo> getTask(int64_t n) = 0;

  // Reports one transfer's outcome and fills `resp`. Returns the call's
  // failure as is, or an error whose text is the answer's ErrMsg when its
  // Code is not 0.
  virtual Status notifyTask(const common::CompleteTaskRequest& req,
                            common::CompleteTaskResponse* resp) = 0;

  // Extends the lease of transfer `id`. The task type sent is always
  // MIGRATION_TASK_TYPE, whatever `type` is. Errors as for notifyTask.
  virtual Status renewTask(common::TaskType type, const std::string& id) = 0;
};

class MigrationClientImp final : public MigrationClient {
 public:
  // `conn` is an open connection to `addr`; `security_token` is presented
  // with every call and `client_ip` sent as the worker's address.
  MigrationClientImp(std::string addr, std::string security_token, std::string client_ip,
                     std::unique_ptr<common::rpc::Client> conn,
                     std::chrono::milliseconds dial_timeout,
                     std::chrono::milliseconds call_timeout = kCallTimeout);
  ~MigrationClientImp() override;

  std::vector<common::TaskInfo> getTask(int64_t n) override;
  Status notifyTask(const common::CompleteTaskRequest& req,
                    common::CompleteTaskResponse* resp) override;
  Status renewTask(common::TaskType type, const std::string& id) override;

  const std::string& addr() const { return addr_; }

 private:
  // The connection in use now.
  std::shared_ptr<common::rpc::Client> current() const;
  // The current connection, replaced first when it is broken.
  Result<std::shared_ptr<common::rpc::Client>> usable();
  // Replaces `broken` by a new connection unless another thread already
  // did; returns the connection to use. Logs "RPC client reconnect" when it
  // swapped one in.
  Result<std::shared_ptr<common::rpc::Client>> reconnect(
      const std::shared_ptr<common::rpc::Client>& broken);
  // One call on a usable connection, with the deadline.
  Result<common::rpc::Record> call(const char* method, const common::rpc::Record& request,
                                   const common::rpc::DecodeLimits& reply_limits,
                                   std::shared_ptr<common::rpc::Client>* used);
  // Reports the undecodable records of a fetch failed.
  void reportUndecodable(const std::vector<common::UndecodableTask>& bad);

  // Constant after construction.
  const std::string addr_;
  const std::string securityToken_;
  const std::string clientIP_;
  const std::chrono::milliseconds dialTimeout_;
  const std::chrono::milliseconds callTimeout_;

  Mutex dial_mu_;  // one reconnect at a time; taken before mu_
  mutable Mutex mu_;
  std::shared_ptr<common::rpc::Client> rpcClient_ FL_GUARDED_BY(mu_);  // the pointer only
};

// Opens the connection to the task server at `addr` ("host:port"). On
// failure logs "rpc dailing err: %s" at Error on the worker log and returns
// the error. Nothing is retried.
Result<std::unique_ptr<MigrationClient>> NewMigrationClient(
    const std::string& addr, const std::string& security_token, const std::string& client_ip,
    std::chrono::milliseconds dial_timeout = kDialTimeout,
    std::chrono::milliseconds call_timeout = kCallTimeout);

}  // namespace fl::mig_worker
