#include "common/rpc/client.h"

#include "common/rpc/server.h"
#include "common/rpc/socket.h"
#include "utils/strformat.h"

namespace fl::common::rpc {
namespace {

using Clock = std::chrono::steady_clock;

// A started frame from the server must be complete within this time; the
// server writes replies whole, so only a stalled peer runs into it.
constexpr std::chrono::milliseconds kFrameTimeout{60000};
// A call the server does not take within this time breaks the connection.
constexpr std::chrono::milliseconds kWriteTimeout{60000};

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return kNoTimeout;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

Status ShutdownError() { return Status::Error(ErrorCode::kShutdown, kErrShutdown); }

}  // namespace

Result<std::unique_ptr<Client>> Client::Dial(const std::string& addr,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = timeout.count() < 0 ? Clock::time_point::max() : Clock::now() + timeout;
  auto sock = rpc::Dial(addr, timeout);
  if (!sock.ok()) return Status::Error(ErrorCode::kUnavailable, sock.status().message());
  Status st = (*sock)->WriteAll(Sprintf("CONNECT %s HTTP/1.0\n\n", kRpcPath), Remaining(deadline));
  if (!st.ok()) {
    return Status::Error(ErrorCode::kUnavailable, Sprintf("dial tcp %s: %s", addr, st.message()));
  }
  auto head = (*sock)->ReadHead(4096, Remaining(deadline));
  if (!head.ok()) {
    return Status::Error(ErrorCode::kUnavailable,
                         Sprintf("dial tcp %s: %s", addr, head.status().message()));
  }
  std::string line = head->substr(0, head->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line != kConnectedStatus) {
    if (line.size() > 200) line.resize(200);
    return Status::Error(ErrorCode::kUnavailable, Sprintf("unexpected HTTP response: %s", line));
  }
  return std::unique_ptr<Client>(new Client(std::move(*sock)));
}

Client::Client(std::unique_ptr<Socket> sock) : sock_(std::move(sock)) {
  reader_ = std::thread([this] { ReadLoop(); });
}

Client::~Client() { Close(); }

void Client::Close() {
  std::call_once(close_once_, [this] {
    sock_->Shutdown();
    Terminate();
    if (reader_.joinable()) reader_.join();
  });
}

bool Client::IsShutdown() const {
  MutexLock lk(mu_);
  return shutdown_;
}

void Client::Finish(Pending& p, Result<Record> r) {
  MutexLock lk(p.mu);
  p.result.emplace(std::move(r));
  p.cv.notify_all();
}

void Client::Terminate() {
  std::map<uint64_t, std::shared_ptr<Pending>> failed;
  {
    MutexLock lk(mu_);
    shutdown_ = true;
    failed.swap(pending_);
  }
  for (auto& [seq, p] : failed) Finish(*p, ShutdownError());
}

void Client::ReadLoop() {
  for (;;) {
    auto hdr_rec = ReadRecord(*sock_, kNoTimeout, kFrameTimeout, kReplyHeaderLimits);
    if (!hdr_rec.ok()) break;
    auto hdr = ReplyHeaderFromRecord(*hdr_rec);
    if (!hdr.ok()) break;
    std::shared_ptr<Pending> p;
    {
      MutexLock lk(mu_);
      auto it = pending_.find(hdr->Seq);
      if (it != pending_.end()) p = it->second;
    }
    // A reply nobody waits for (its call timed out) is read within the
    // smallest limits; anything larger breaks the connection.
    auto body = ReadRecord(*sock_, kFrameTimeout, kFrameTimeout,
                           p != nullptr ? p->limits : kSmallReplyLimits);
    if (!body.ok()) break;
    {
      MutexLock lk(mu_);
      auto it = pending_.find(hdr->Seq);
      if (it == pending_.end() || it->second != p) continue;
      pending_.erase(it);
    }
    if (p == nullptr) continue;
    if (!hdr->Error.empty()) {
      Finish(*p, Status::Error(ReplyErrorCode(hdr->Error), hdr->Error));
    } else {
      Finish(*p, std::move(*body));
    }
  }
  // Whatever broke the stream, the connection cannot be trusted any more.
  sock_->Shutdown();
  Terminate();
}

Result<Record> Client::Call(const std::string& service_method, const Record& request,
                            const CallOptions& options) {
  const auto deadline =
      options.timeout.count() < 0 ? Clock::time_point::max() : Clock::now() + options.timeout;
  auto p = std::make_shared<Pending>();
  p->limits = options.reply_limits;
  uint64_t seq;
  {
    MutexLock lk(mu_);
    if (shutdown_) return ShutdownError();
    seq = next_seq_++;
    pending_[seq] = p;
  }
  std::string buf;
  Status st = AppendFrame(ToRecord(CallHeader{service_method, seq}), &buf);
  if (st.ok()) st = AppendFrame(request, &buf);
  if (!st.ok()) {
    MutexLock lk(mu_);
    pending_.erase(seq);
    return st;
  }
  {
    MutexLock lk(write_mu_);
    std::chrono::milliseconds limit = kWriteTimeout;
    if (deadline != Clock::time_point::max()) limit = std::min(limit, Remaining(deadline));
    st = sock_->WriteAll(buf, limit);
  }
  if (!st.ok()) {
    // A partly written call leaves the stream unusable for everyone.
    sock_->Shutdown();
    Terminate();
  }
  MutexLock lk(p->mu);
  if (deadline == Clock::time_point::max()) {
    p->cv.wait(p->mu, [&] {
      p->mu.AssertHeld();
      return p->result.has_value();
    });
  } else if (!p->cv.wait_until(p->mu, deadline, [&] {
               p->mu.AssertHeld();
               return p->result.has_value();
             })) {
    {
      MutexLock l(mu_);
      pending_.erase(seq);
    }
    // The peer did not answer in time: the connection is given up, and the
    // other calls on it fail at once rather than wait out their own limits.
    // Marked broken here, not by the reader later, so that the very next
    // call already sees it.
    sock_->Shutdown();
    Terminate();
    return Status::Error(ErrorCode::kDeadlineExceeded,
                         Sprintf("rpc: %s: no reply within %d ms", service_method,
                                 static_cast<int64_t>(options.timeout.count())));
  }
  return std::move(*p->result);
}

}  // namespace fl::common::rpc
