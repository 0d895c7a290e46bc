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

Client::Client(std::unique_ptr<Socket> sock) : sock_(std::move(sock)) {}

Client::~Client() { Close(); }

void Client::Close() {
  sock_->Shutdown();
  Terminate();
}

bool Client::IsShutdown() {
  MutexLock lk(mu_);
  if (shutdown_) return true;
  // With a call outstanding its reader finds a break itself; without one
  // nothing may arrive, so anything readable is the peer's close (or a
  // stream no longer in step).
  if (reading_ || !pending_.empty() || !sock_->InputWaiting()) return false;
  sock_->Shutdown();
  TerminateLocked();
  return true;
}

void Client::FinishLocked(Pending& p, Result<Record> r) {
  p.result.emplace(std::move(r));
  p.cv.notify_one();
}

void Client::TerminateLocked() {
  shutdown_ = true;
  for (auto& [seq, p] : pending_) FinishLocked(*p, ShutdownError());
  pending_.clear();
}

void Client::Terminate() {
  MutexLock lk(mu_);
  TerminateLocked();
}

bool Client::ReadUntil(Pending& mine, Clock::time_point deadline) {
  // Whatever breaks the stream, the connection cannot be trusted any more.
  auto fail = [&](const Status& st) {
    const bool timed_out = deadline != Clock::time_point::max() &&
                           (st.IsCode(ErrorCode::kDeadlineExceeded) || Clock::now() >= deadline);
    sock_->Shutdown();
    Terminate();
    return timed_out;
  };
  for (;;) {
    const std::chrono::milliseconds idle = Remaining(deadline);
    const std::chrono::milliseconds frame =
        idle.count() < 0 ? kFrameTimeout : std::min(kFrameTimeout, idle);
    auto hdr_rec = ReadRecord(*sock_, idle, frame, kReplyHeaderLimits);
    if (!hdr_rec.ok()) return fail(hdr_rec.status());
    auto hdr = ReplyHeaderFromRecord(*hdr_rec);
    if (!hdr.ok()) return fail(hdr.status());
    std::shared_ptr<Pending> p;
    {
      MutexLock lk(mu_);
      auto it = pending_.find(hdr->Seq);
      if (it != pending_.end()) p = it->second;
    }
    // A reply nobody waits for (its call gave up) is read within the
    // smallest limits; anything larger breaks the connection.
    auto body = ReadRecord(*sock_, kFrameTimeout, kFrameTimeout,
                           p != nullptr ? p->limits : kSmallReplyLimits);
    if (!body.ok()) return fail(body.status());
    if (p == nullptr) continue;
    MutexLock lk(mu_);
    auto it = pending_.find(hdr->Seq);
    if (it == pending_.end() || it->second != p) continue;
    pending_.erase(it);
    if (!hdr->Error.empty()) {
      FinishLocked(*p, Status::Error(ReplyErrorCode(hdr->Error), hdr->Error));
    } else {
      FinishLocked(*p, std::move(*body));
    }
    if (p.get() == &mine) return false;
  }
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
  }
  std::string buf;
  Status st = AppendFrame(ToRecord(CallHeader{service_method, seq}), &buf);
  if (st.ok()) st = AppendFrame(request, &buf);
  if (!st.ok()) return st;
  {
    // Registered only now that it will be written: every registered call
    // goes on to wait or read, so a reading handed over is always taken.
    MutexLock lk(mu_);
    if (shutdown_) return ShutdownError();
    pending_[seq] = p;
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
  bool timed_out = false;
  std::unique_lock<std::mutex> l(mu_.native());
  mu_.AssertHeld();
  for (;;) {
    if (p->result.has_value()) break;
    if (!reading_) {
      reading_ = true;
      l.unlock();
      timed_out = ReadUntil(*p, deadline);
      l.lock();
      reading_ = false;
      // Another waiting call reads on.
      if (!pending_.empty()) pending_.begin()->second->cv.notify_one();
      continue;
    }
    auto woken = [&]() FL_NO_THREAD_SAFETY_ANALYSIS { return p->result.has_value() || !reading_; };
    if (deadline == Clock::time_point::max()) {
      p->cv.wait(l, woken);
    } else if (!p->cv.wait_until(l, deadline, woken)) {
      timed_out = true;
      pending_.erase(seq);
      // The peer did not answer in time: the connection is given up, and
      // the other calls on it fail at once rather than wait out their own
      // limits. Marked broken here, not by the reader later, so that the
      // very next call already sees it.
      sock_->Shutdown();
      TerminateLocked();
      break;
    }
  }
  if (timed_out && (!p->result.has_value() || p->result->status().IsCode(ErrorCode::kShutdown))) {
    return Status::Error(ErrorCode::kDeadlineExceeded,
                         Sprintf("rpc: %s: no reply within %d ms", service_method,
                                 static_cast<int64_t>(options.timeout.count())));
  }
  return std::move(*p->result);
}

}  // namespace fl::common::rpc
