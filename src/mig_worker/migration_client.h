// MigrationClient: the worker's client of the agent's task server. It
// fetches transfers, reports their outcomes and renews their leases over
// one RPC connection shared by all of the worker's threads.
//
// Threads: every operation may be called from any thread at once. Only
// getTask replaces a broken connection (when a fetch fails with
// "connection is shut down"); the swap is atomic, so a report or renewal
// running meanwhile either completes on the old connection or fails with
// "connection is shut down" and is not retried here.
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

namespace fl::mig_worker {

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
                     std::chrono::milliseconds dial_timeout);
  ~MigrationClientImp() override;

  std::vector<common::TaskInfo> getTask(int64_t n) override;
  Status notifyTask(const common::CompleteTaskRequest& req,
                    common::CompleteTaskResponse* resp) override;
  Status renewTask(common::TaskType type, const std::string& id) override;

  const std::string& addr() const { return addr_; }

 private:
  // The connection in use now.
  std::shared_ptr<common::rpc::Client> current() const;
  // Replaces `broken` by a new connection unless another thread already
  // did. Logs the outcome.
  void reconnect(const std::shared_ptr<common::rpc::Client>& broken);

  // Constant after construction.
  const std::string addr_;
  const std::string securityToken_;
  const std::string clientIP_;
  const std::chrono::milliseconds dialTimeout_;

  mutable std::mutex mu_;
  std::shared_ptr<common::rpc::Client> rpcClient_;  // guarded by mu_ (the pointer only)
};

// Default limit for opening a connection (TCP connect plus CONNECT
// exchange).
inline constexpr std::chrono::milliseconds kDialTimeout{10000};

// Opens the connection to the task server at `addr` ("host:port"). On
// failure logs "rpc dailing err: %s" at Error on the worker log and returns
// the error. Nothing is retried.
Result<std::unique_ptr<MigrationClient>> NewMigrationClient(
    const std::string& addr, const std::string& security_token, const std::string& client_ip,
    std::chrono::milliseconds dial_timeout = kDialTimeout);

}  // namespace fl::mig_worker
