#include "mig_worker/migration_client.h"

#include "log/log.h"
#include "utils/strformat.h"

namespace fl::mig_worker {

using common::rpc::Client;

MigrationClientImp::MigrationClientImp(std::string addr, std::string security_token,
                                       std::string client_ip, std::unique_ptr<Client> conn,
                                       std::chrono::milliseconds dial_timeout)
    : addr_(std::move(addr)),
      securityToken_(std::move(security_token)),
      clientIP_(std::move(client_ip)),
      dialTimeout_(dial_timeout),
      rpcClient_(std::move(conn)) {}

MigrationClientImp::~MigrationClientImp() {
  std::shared_ptr<Client> c = current();
  if (c != nullptr) c->Close();
}

std::shared_ptr<Client> MigrationClientImp::current() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rpcClient_;
}

void MigrationClientImp::reconnect(const std::shared_ptr<Client>& broken) {
  auto fresh = Client::Dial(addr_, dialTimeout_);
  if (!fresh.ok()) {
    log::WorkerLogger().Error("getTask error: %s", fresh.status()).IgnoreError();
    return;
  }
  std::shared_ptr<Client> replacement(std::move(*fresh));
  std::shared_ptr<Client> retired;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (rpcClient_ == broken) {
      retired = std::move(rpcClient_);
      rpcClient_ = replacement;
    } else {
      // Another fetch replaced it first; keep that connection.
      retired = replacement;
    }
  }
  // Closing outside the lock: it waits for the old reader thread, and calls
  // still running on the old connection fail with "connection is shut down".
  retired->Close();
  log::WorkerLogger().Info("RPC client reconnect");
}

std::vector<common::TaskInfo> MigrationClientImp::getTask(int64_t n) {
  std::shared_ptr<Client> conn = current();
  common::GetTaskRequest req{n, securityToken_, clientIP_};
  Result<common::rpc::Record> reply = conn->Call(common::kGetTaskMethod, common::ToRecord(req));
  if (!reply.ok()) {
    if (reply.status().message() == common::rpc::kErrShutdown) {
      reconnect(conn);
    } else {
      log::WorkerLogger().Error("getTask error: %s", reply.status()).IgnoreError();
    }
    return {};
  }
  Result<common::GetTaskResponse> resp = common::GetTaskResponseFromRecord(*reply);
  if (!resp.ok()) {
    log::WorkerLogger().Error("getTask error: %s", resp.status()).IgnoreError();
    return {};
  }
  return std::move(resp->Tasks);
}

Status MigrationClientImp::notifyTask(const common::CompleteTaskRequest& req,
                                      common::CompleteTaskResponse* resp) {
  std::shared_ptr<Client> conn = current();
  Result<common::rpc::Record> reply =
      conn->Call(common::kNotifyTaskMethod, common::ToRecord(req, securityToken_));
  if (!reply.ok()) return reply.status();
  Result<common::CompleteTaskResponse> r = common::CompleteTaskResponseFromRecord(*reply);
  if (!r.ok()) return r.status();
  // The caller may pass no record to fill; the outcome is still returned.
  common::CompleteTaskResponse local;
  common::CompleteTaskResponse& out = resp != nullptr ? *resp : local;
  out = std::move(*r);
  if (out.Code != common::CODE_OK) return Status::Error(out.ErrMsg);
  return Status::OK();
}

Status MigrationClientImp::renewTask(common::TaskType /*type*/, const std::string& id) {
  std::shared_ptr<Client> conn = current();
  common::RenewTaskRequest req{common::MIGRATION_TASK_TYPE, id, securityToken_};
  Result<common::rpc::Record> reply = conn->Call(common::kRenewTaskMethod, common::ToRecord(req));
  if (!reply.ok()) return reply.status();
  Result<common::RenewTaskResponse> r = common::CompleteTaskResponseFromRecord(*reply);
  if (!r.ok()) return r.status();
  if (r->Code != common::CODE_OK) return Status::Error(r->ErrMsg);
  return Status::OK();
}

Result<std::unique_ptr<MigrationClient>> NewMigrationClient(const std::string& addr,
                                                            const std::string& security_token,
                                                            const std::string& client_ip,
                                                            std::chrono::milliseconds dial_timeout) {
  auto conn = Client::Dial(addr, dial_timeout);
  if (!conn.ok()) {
    log::WorkerLogger().Error("rpc dailing err: %s", conn.status()).IgnoreError();
    return conn.status();
  }
  return std::unique_ptr<MigrationClient>(std::make_unique<MigrationClientImp>(
      addr, security_token, client_ip, std::move(*conn), dial_timeout));
}

}  // namespace fl::mig_worker
