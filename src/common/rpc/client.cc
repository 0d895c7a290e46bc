#include "common/rpc/client.h"

#include "common/rpc/server.h"
#include "common/rpc/socket.h"
#include "utils/strformat.h"

namespace fl::common::rpc {
namespace {

// A started frame from the server must be complete within this time; the
// server writes replies whole, so only a stalled peer runs into it.
constexpr std::chrono::milliseconds kFrameTimeout{60000};
// A call the server does not take within this time breaks the connection.
constexpr std::chrono::milliseconds kWriteTimeout{60000};

std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return kNoTimeout;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Dial(const std::string& addr,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = timeout.count() < 0 ? std::chrono::steady_clock::time_point::max()
                                            : std::chrono::steady_clock::now() + timeout;
  auto sock = rpc::Dial(addr, timeout);
  if (!sock.ok()) return sock.status();
  Status st = (*sock)->WriteAll(Sprintf("CONNECT %s HTTP/1.0\n\n", kRpcPath), Remaining(deadline));
  if (!st.ok()) return Status::Error(Sprintf("dial tcp %s: %s", addr, st.message()));
  auto head = (*sock)->ReadHead(4096, Remaining(deadline));
  if (!head.ok()) return Status::Error(Sprintf("dial tcp %s: %s", addr, head.status().message()));
  std::string line = head->substr(0, head->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line != kConnectedStatus) {
    if (line.size() > 200) line.resize(200);
    return Status::Error(Sprintf("unexpected HTTP response: %s", line));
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
  std::lock_guard<std::mutex> lk(mu_);
  return shutdown_;
}

void Client::Finish(Pending& p, Result<Record> r) {
  std::lock_guard<std::mutex> lk(p.mu);
  p.result.emplace(std::move(r));
  p.cv.notify_all();
}

void Client::Terminate() {
  std::map<uint64_t, std::shared_ptr<Pending>> failed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    shutdown_ = true;
    failed.swap(pending_);
  }
  for (auto& [seq, p] : failed) Finish(*p, Status::Error(kErrShutdown));
}

void Client::ReadLoop() {
  for (;;) {
    auto hdr_rec = ReadRecord(*sock_, kNoTimeout, kFrameTimeout);
    if (!hdr_rec.ok()) break;
    auto hdr = ReplyHeaderFromRecord(*hdr_rec);
    if (!hdr.ok()) break;
    auto body = ReadRecord(*sock_, kFrameTimeout, kFrameTimeout);
    if (!body.ok()) break;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = pending_.find(hdr->Seq);
      if (it != pending_.end()) {
        p = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (p == nullptr) continue;  // no call waits for this number
    if (!hdr->Error.empty()) {
      Finish(*p, Status::Error(hdr->Error));
    } else {
      Finish(*p, std::move(*body));
    }
  }
  // Whatever broke the stream, the connection cannot be trusted any more.
  sock_->Shutdown();
  Terminate();
}

Result<Record> Client::Call(const std::string& service_method, const Record& request) {
  auto p = std::make_shared<Pending>();
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (shutdown_) return Status::Error(kErrShutdown);
    seq = next_seq_++;
    pending_[seq] = p;
  }
  std::string buf;
  Status st = AppendFrame(ToRecord(CallHeader{service_method, seq}), &buf);
  if (st.ok()) st = AppendFrame(request, &buf);
  if (!st.ok()) {
    std::lock_guard<std::mutex> lk(mu_);
    pending_.erase(seq);
    return st;
  }
  {
    std::lock_guard<std::mutex> lk(write_mu_);
    st = sock_->WriteAll(buf, kWriteTimeout);
  }
  if (!st.ok()) {
    // A partly written call leaves the stream unusable for everyone.
    sock_->Shutdown();
    Terminate();
  }
  std::unique_lock<std::mutex> lk(p->mu);
  p->cv.wait(lk, [&] { return p->result.has_value(); });
  return std::move(*p->result);
}

}  // namespace fl::common::rpc
