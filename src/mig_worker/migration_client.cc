/*
 * Turns fetches, outcome reports and lease renewals into RPC records, sends them over one shared
 * connection and turns the replies back into task types. The three operations meet in call(),
 * which takes a working connection from usable(), sets the deadline and reply limits, and
 * translates the server's error texts into codes. mu_ guards just the connection pointer, while
 * dial_mu_ lets one thread dial at a time and is taken first. Each call keeps its own shared
 * reference, so a swap by reconnect() cannot free a client still in use. getTask() also feeds back
 * into notifyTask() for records it could not decode.
 */
#include "mig_worker/migration_client.h"

#include "common/metrics.h"
#include "log/log.h"
#include "utils/strformat.h"

namespace fl::mig_worker {

using common::rpc::Client;
using common::rpc::Record;

namespace {

// `s` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string CutText(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // `s` is longer than `max` here, so s[n] is a valid byte. Bytes of the form 10xxxxxx continue a
  // character, so the cut moves back to the byte that starts it. With max 4 and "abc" followed by
  // a two-byte character, s[4] is a continuation byte, n drops to 3 and the result is "abc...".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return s.substr(0, n) + "...";
}

// The code of an error text of the task server, derived once where the
// reply is read.
Status TaskServerError(const Status& st) {
  // Statuses that already have a specific code pass through untouched; getTask() relies on this to
  // recognise kShutdown.
  if (st.ok() || st.error_code() != ErrorCode::kUnknown) return st;
  if (st.message() == common::kErrInvalidToken) {
    return Status::Error(ErrorCode::kPermissionDenied, st.message());
  }
  if (st.message() == common::kErrRequestNil) {
    return Status::Error(ErrorCode::kInvalidArgument, st.message());
  }
  return st;
}

}  // namespace

MigrationClientImp::MigrationClientImp(std::string addr, std::string security_token,
                                       std::string client_ip, std::unique_ptr<Client> conn,
                                       std::chrono::milliseconds dial_timeout,
                                       std::chrono::milliseconds call_timeout)
    : addr_(std::move(addr)),
      securityToken_(std::move(security_token)),
      clientIP_(std::move(client_ip)),
      dialTimeout_(dial_timeout),
      callTimeout_(call_timeout),
      rpcClient_(std::move(conn)) {}

MigrationClientImp::~MigrationClientImp() {
  // The pointer is copied out first, so mu_ is not held while the connection closes.
  std::shared_ptr<Client> c = current();
  if (c != nullptr) c->Close();
}

std::shared_ptr<Client> MigrationClientImp::current() const {
  MutexLock lk(mu_);
  return rpcClient_;
}

Result<std::shared_ptr<Client>> MigrationClientImp::reconnect(
    const std::shared_ptr<Client>& broken) {
  // Held through the whole dial, so threads that saw the same broken connection queue here. The
  // first one dials; the others then find a pointer different from `broken` and take it without
  // dialling.
  MutexLock dial(dial_mu_);
  {
    MutexLock lk(mu_);
    // Another thread replaced it while this one waited.
    if (rpcClient_ != broken && rpcClient_ != nullptr) return rpcClient_;
  }
  // mu_ is free during the dial, so current() does not wait for a slow connect. On failure
  // rpcClient_ is unchanged, and the next call finds the same broken connection and tries again.
  FL_ASSIGN_OR_RETURN(std::unique_ptr<Client> fresh, Client::Dial(addr_, dialTimeout_));
  std::shared_ptr<Client> replacement(std::move(fresh));
  std::shared_ptr<Client> retired;
  {
    MutexLock lk(mu_);
    retired = std::move(rpcClient_);
    rpcClient_ = replacement;
  }
  // Closed outside the lock; calls still running on the old connection fail
  // with "connection is shut down".
  if (retired != nullptr) retired->Close();
  log::WorkerLogger().Info("RPC client reconnect");
  return replacement;
}

Result<std::shared_ptr<Client>> MigrationClientImp::usable() {
  std::shared_ptr<Client> conn = current();
  // The check is a snapshot: the connection may still break before the call is sent, and that call
  // then returns the error.
  if (conn != nullptr && !conn->IsShutdown()) return conn;
  return reconnect(conn);
}

Result<Record> MigrationClientImp::call(const char* method, const Record& request,
                                        const common::rpc::DecodeLimits& reply_limits,
                                        std::shared_ptr<Client>* used) {
  // `*used` is set before the call is made, so the caller can tell which connection failed. It
  // stays as the caller set it when no connection could be had.
  FL_ASSIGN_OR_RETURN(*used, usable());
  common::rpc::CallOptions opts;
  opts.timeout = callTimeout_;
  opts.reply_limits = reply_limits;
  Result<Record> reply = (*used)->Call(method, request, opts);
  if (!reply.ok()) return TaskServerError(reply.status());
  return reply;
}

std::vector<common::TaskInfo> MigrationClientImp::getTask(int64_t n) {
  common::GetTaskRequest req{n, securityToken_, clientIP_};
  std::shared_ptr<Client> conn;
  Result<Record> reply = call(common::kGetTaskMethod, common::ToRecord(req),
                              common::rpc::ReplyLimitsFor(n), &conn);
  if (!reply.ok()) {
    // A null `conn` means usable() itself failed to dial, so a second dial at once is skipped and
    // the error is logged below. The fetch is not repeated after a reconnect; the caller gets an
    // empty list.
    if (reply.status().IsCode(ErrorCode::kShutdown) && conn != nullptr) {
      Result<std::shared_ptr<Client>> fresh = reconnect(conn);
      if (!fresh.ok()) {
        log::WorkerLogger().Error("getTask error: %s", fresh.status()).IgnoreError();
        metrics::RpcError("getTask");
      }
    } else {
      log::WorkerLogger().Error("getTask error: %s", reply.status()).IgnoreError();
      metrics::RpcError("getTask");
    }
    return {};
  }
  std::vector<common::UndecodableTask> bad;
  Result<common::GetTaskResponse> resp = common::GetTaskResponseFromRecord(*reply, &bad);
  if (!resp.ok()) {
    log::WorkerLogger().Error("getTask error: %s", resp.status()).IgnoreError();
    metrics::RpcError("getTask");
    return {};
  }
  // The reports go out on the fetching thread, one call each, before the good tasks are returned.
  if (!bad.empty()) reportUndecodable(bad);
  return std::move(resp->Tasks);
}

void MigrationClientImp::reportUndecodable(const std::vector<common::UndecodableTask>& bad) {
  for (const common::UndecodableTask& u : bad) {
    // Without an id there is nothing to address a report to, so the record is just logged.
    if (u.TaskId.empty()) {
      log::WorkerLogger().Error("getTask: a transfer record without a readable id was "
                                "dropped: %s", u.error).IgnoreError();
      continue;
    }
    log::WorkerLogger().Error("getTask: transfer %s cannot be run, reporting it failed: %s",
                              u.TaskId, u.error).IgnoreError();
    common::CompleteTaskRequest req;
    req.TaskType = common::MIGRATION_TASK_TYPE;
    req.TaskId = u.TaskId;
    req.RetCode = -1;
    req.ErrInfo = "transfer record cannot be decoded: " + u.error.ToString();
    req.ClientIP = clientIP_;
    Status st = notifyTask(req, nullptr);
    if (!st.ok()) {
      log::WorkerLogger().Error("getTask: reporting transfer %s failed: %s", u.TaskId, st)
          .IgnoreError();
    }
  }
}

Status MigrationClientImp::notifyTask(const common::CompleteTaskRequest& req,
                                      common::CompleteTaskResponse* resp) {
  std::shared_ptr<Client> conn;
  Record request = common::ToRecord(req, securityToken_);
  // The cut is made in the outgoing record; the caller's `req` keeps its full text.
  if (req.ErrInfo.size() > kMaxErrInfoBytes) {
    request["ErrInfo"] = CutText(req.ErrInfo, kMaxErrInfoBytes);
  }
  Result<Record> reply =
      call(common::kNotifyTaskMethod, request, common::rpc::kSmallReplyLimits, &conn);
  if (!reply.ok()) return reply.status();
  Result<common::CompleteTaskResponse> r = common::CompleteTaskResponseFromRecord(*reply);
  if (!r.ok()) return r.status();
  // The caller may pass no record to fill; the outcome is still returned.
  common::CompleteTaskResponse local;
  common::CompleteTaskResponse& out = resp != nullptr ? *resp : local;
  // The answer is stored before its Code is checked, so a caller also sees the fields of a
  // refusal. After a failed call or an unreadable reply `resp` is left untouched.
  out = std::move(*r);
  if (out.Code != common::CODE_OK) return Status::Error(out.ErrMsg);
  return Status::OK();
}

Status MigrationClientImp::renewTask(common::TaskType /*type*/, const std::string& id) {
  common::RenewTaskRequest req{common::MIGRATION_TASK_TYPE, id, securityToken_};
  std::shared_ptr<Client> conn;
  Result<Record> reply = call(common::kRenewTaskMethod, common::ToRecord(req),
                              common::rpc::kSmallReplyLimits, &conn);
  if (!reply.ok()) return reply.status();
  Result<common::RenewTaskResponse> r = common::CompleteTaskResponseFromRecord(*reply);
  if (!r.ok()) return r.status();
  if (r->Code != common::CODE_OK) return Status::Error(r->ErrMsg);
  return Status::OK();
}

Result<std::unique_ptr<MigrationClient>> NewMigrationClient(const std::string& addr,
                                                            const std::string& security_token,
                                                            const std::string& client_ip,
                                                            std::chrono::milliseconds dial_timeout,
                                                            std::chrono::milliseconds call_timeout) {
  auto conn = Client::Dial(addr, dial_timeout);
  if (!conn.ok()) {
    log::WorkerLogger().Error("rpc dailing err: %s", conn.status()).IgnoreError();
    return conn.status();
  }
  return std::unique_ptr<MigrationClient>(std::make_unique<MigrationClientImp>(
      addr, security_token, client_ip, std::move(*conn), dial_timeout, call_timeout));
}

}  // namespace fl::mig_worker
