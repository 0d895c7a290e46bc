/*
 * Blocking-style TCP I/O built on non-blocking descriptors: an operation tries its system call
 * first and sleeps in poll only when the kernel has nothing to give or take. Received bytes pass
 * through one buffer that the exact-length, HTTP-head and frame readers share, so bytes left by
 * one reader are there for the next. A relative time-out becomes a steady-clock deadline once,
 * then bounds a whole loop of calls instead of each call. Connected sockets come from Accept or
 * Dial, and failures travel back as Status values. Frame reading sits on top: length prefix,
 * payload, then decoding.
 */
#include "common/rpc/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/strformat.h"

namespace fl::common::rpc {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::strerror(err); }

// Fill, WriteAll and Accept depend on this flag: they expect EAGAIN rather than a blocked call,
// which would ignore their deadline or the wake-up pipe.
void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Formats IPv4 as host:port and puts IPv6 in brackets, since its own colons would hide where the
// port begins. An IPv4 client accepted through a dual-stack listener arrives as AF_INET6 and so
// takes the bracketed form. Other families give an empty string.
std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
    return Sprintf("%s:%d", host, port);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    port = ntohs(in6->sin6_port);
    return Sprintf("[%s]:%d", host, port);
  }
  return {};
}

// A negative time-out maps to the largest time point. Callers also pass a separate has_deadline
// flag, so Wait does no arithmetic on that value.
Clock::time_point DeadlineOf(std::chrono::milliseconds t) {
  return t.count() < 0 ? Clock::time_point::max() : Clock::now() + t;
}

}  // namespace

void EnableKeepAlive(int fd) {
  const int one = 1, idle = 60, interval = 10, count = 6;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

Socket::Socket(int fd) : fd_(fd) {
  SetNonBlocking(fd_);
  const int one = 1;
  // Turns off Nagle's algorithm, so a small write goes out at once instead of waiting for earlier
  // data to be acknowledged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  EnableKeepAlive(fd_);
  // Stored now because getpeername fails once the connection is gone, while the text may still be
  // wanted then.
  peer_ = PeerAddress(fd_);
}

std::string PeerAddress(int fd) {
  // sockaddr_storage is large and aligned enough for either address family; AddrText picks the
  // real type from the family field.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return AddrText(reinterpret_cast<const sockaddr*>(&ss));
}

Socket::~Socket() { close(fd_); }

void Socket::Shutdown() { shutdown(fd_, SHUT_RDWR); }

// Sleeps until poll reports something on the descriptor. The time left is worked out afresh on
// each round, so signals and early wake-ups don't extend the deadline.
Status Socket::Wait(short events, Clock::time_point deadline, bool has_deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (has_deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The cast to milliseconds truncates, so less than 1 ms left already counts as expired. This
      // also keeps a negative value, which poll takes as no limit, from being passed on.
      if (left <= 0) return Status::Error(ErrorCode::kDeadlineExceeded, "i/o timeout");
      // The cap keeps the value within int. A longer wait, beyond about 12 days, simply goes round
      // the loop again when poll returns 0.
      timeout_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd_, events, 0};
    const int r = poll(&p, 1, timeout_ms);
    if (r > 0) return Status::OK();  // errors and hang-ups surface in the next recv/send
    if (r == 0) continue;            // re-check the deadline
    if (errno != EINTR) return Status::Error(ErrnoText(errno));
  }
}

// Buffered bytes must be checked first: they have already left the kernel, so poll alone would
// report nothing to read.
bool Socket::InputWaiting() {
  if (buf_pos_ < buf_.size()) return true;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;  // a failed poll counts: the next read reports the error
}

// Does one successful recv and appends its bytes, so callers loop until they have enough. Because
// recv comes before Wait, data that has already arrived is delivered even when the deadline has
// passed. `mid` only selects the error text for a closed connection.
Status Socket::Fill(Clock::time_point deadline, bool has_deadline, bool mid) {
  // Storage is reset only when every byte has been consumed; otherwise new bytes go behind the
  // unread ones and buf_pos_ stays valid.
  if (buf_pos_ == buf_.size()) {
    buf_.clear();
    buf_pos_ = 0;
  }
  char tmp[64 * 1024];
  for (;;) {
    const ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return Status::OK();
    }
    if (n == 0) return Status::Error(ErrorCode::kUnavailable, mid ? "unexpected EOF" : "EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::Error(ErrnoText(errno));
    FL_RETURN_IF_ERROR(Wait(POLLIN, deadline, has_deadline));
  }
}

Status Socket::ReadFull(char* buf, size_t n, std::chrono::milliseconds first_byte,
                        std::chrono::milliseconds rest) {
  size_t got = 0;
  // With bytes already buffered the first byte has come, so `first_byte` plays no part and only
  // `rest` applies.
  if (buf_pos_ == buf_.size()) {
    FL_RETURN_IF_ERROR(Fill(DeadlineOf(first_byte), first_byte.count() >= 0, false));
  }
  // The rest deadline runs from the first byte, so a peer trickling one byte
  // at a time cannot hold the read open for ever.
  const auto rest_deadline = DeadlineOf(rest);
  while (got < n) {
    if (buf_pos_ < buf_.size()) {
      const size_t take = std::min(n - got, buf_.size() - buf_pos_);
      std::memcpy(buf + got, buf_.data() + buf_pos_, take);
      buf_pos_ += take;
      got += take;
      continue;
    }
    FL_RETURN_IF_ERROR(Fill(rest_deadline, rest.count() >= 0, true));
  }
  return Status::OK();
}

Status Socket::ReadFullBy(char* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
  // Recovers the flag that Fill needs from the value DeadlineOf uses for no limit.
  const bool has_deadline = deadline != Clock::time_point::max();
  size_t got = 0;
  while (got < n) {
    if (buf_pos_ < buf_.size()) {
      const size_t take = std::min(n - got, buf_.size() - buf_pos_);
      std::memcpy(buf + got, buf_.data() + buf_pos_, take);
      buf_pos_ += take;
      got += take;
      continue;
    }
    FL_RETURN_IF_ERROR(Fill(deadline, has_deadline, true));
  }
  return Status::OK();
}

Result<std::string> Socket::ReadHead(size_t max_bytes, std::chrono::milliseconds timeout) {
  const auto deadline = DeadlineOf(timeout);
  // Marks how far the search has got, so each newly received piece is scanned once.
  size_t scanned = buf_pos_;
  for (;;) {
    // Look for the empty line in what is buffered so far.
    for (size_t i = scanned; i < buf_.size(); ++i) {
      if (buf_[i] != '\n') continue;
      // The look-behind stops at buf_pos_, so bytes consumed by an earlier read can't complete an
      // empty line. It may reach back before `scanned`, which finds a terminator split across two
      // receives.
      const bool crlf_end = i >= buf_pos_ + 3 && buf_[i - 1] == '\r' && buf_[i - 2] == '\n' &&
                            buf_[i - 3] == '\r';
      const bool lf_end = i >= buf_pos_ + 1 && buf_[i - 1] == '\n';
      if (crlf_end || lf_end) {
        // Leaving the scan here leads to the size error below, since the buffer then holds at
        // least this over-long head.
        if (i + 1 - buf_pos_ > max_bytes) break;
        std::string head = buf_.substr(buf_pos_, i + 1 - buf_pos_);
        buf_pos_ = i + 1;
        return head;
      }
    }
    scanned = buf_.size();
    if (buf_.size() - buf_pos_ > max_bytes) {
      return Status::Error(Sprintf("request head larger than %d bytes", max_bytes));
    }
    // Compact so that buf_pos_ stays 0 while the head accumulates.
    if (buf_pos_ > 0) {
      // `scanned` moves back by the same amount. Without this step, Fill could clear a fully
      // consumed buffer and leave `scanned` pointing past the start of the new data.
      buf_.erase(0, buf_pos_);
      scanned -= buf_pos_;
      buf_pos_ = 0;
    }
    Status st = Fill(deadline, timeout.count() >= 0, buf_.size() > buf_pos_);
    if (!st.ok()) return st;
  }
}

// One deadline covers all the partial sends, but it is looked at only when the send buffer is
// full. After an error, part of the data may already have gone out, so the same message can't
// simply be sent again on this connection.
Status Socket::WriteAll(std::string_view data, std::chrono::milliseconds timeout) {
  const auto deadline = DeadlineOf(timeout);
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would by default end the process.
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      FL_RETURN_IF_ERROR(Wait(POLLOUT, deadline, timeout.count() >= 0));
      continue;
    }
    return Status::Error(n < 0 ? ErrnoText(errno) : "short write");
  }
  return Status::OK();
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, int port) {
  addrinfo hints{};
  // With an empty host the first attempt asks for IPv6 and the second for IPv4. A named host gets
  // a single attempt over both families. The first address that binds and listens wins.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  std::string last_err = "no usable address";
  // Every local address: a dual-stack IPv6 socket, or plain IPv4 where the
  // host has no IPv6.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      if (!host.empty()) break;
      hints.ai_family = AF_INET;
    }
    addrinfo* res = nullptr;
    const int gai =
        getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
      last_err = gai_strerror(gai);
      continue;
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last_err = ErrnoText(errno);
        continue;
      }
      const int one = 1, zero = 0;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      if (ai->ai_family == AF_INET6 && host.empty()) {
        // Clearing IPV6_V6ONLY lets the wildcard socket take IPv4 connections too, whatever the
        // system default is.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
      }
      if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
        last_err = ErrnoText(errno);
        close(fd);
        continue;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      // Reads the port back from the kernel, because with port 0 the real number is chosen during
      // bind.
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      const int bound = ss.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      freeaddrinfo(res);
      SetNonBlocking(fd);
      // From here the Listener owns the descriptor, so the error return below closes it through
      // the destructor.
      std::unique_ptr<Listener> l(new Listener(fd, bound));
      if (pipe2(l->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return Status::Error(Sprintf("listen tcp %s:%d: %s", host, port, ErrnoText(errno)));
      }
      return l;
    }
    freeaddrinfo(res);
  }
  return Status::Error(Sprintf("listen tcp %s:%d: %s", host, port, last_err));
}

Listener::~Listener() {
  close(fd_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

// Only signals: the descriptors stay open until the destructor, so a thread inside Accept isn't
// left polling a closed or reused number.
void Listener::Close() {
  const char c = 1;
  // The pipe is never full in practice; one byte wakes every waiter.
  [[maybe_unused]] const ssize_t n = write(wake_[1], &c, 1);
}

Result<std::unique_ptr<Socket>> Listener::Accept() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::Error(ErrnoText(errno));
    }
    // Checked before accepting, so closing wins over a pending connection. The byte is never read
    // from the pipe, which keeps it readable and makes later calls fail as well.
    if (p[1].revents != 0) return Status::Error("use of closed network connection");
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::make_unique<Socket>(fd);
    // A connection can vanish, or another thread can take it, between poll and accept4. That
    // concerns one client, not the listener, so waiting resumes.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
      continue;
    }
    return Status::Error(Sprintf("accept: %s", ErrnoText(errno)));
  }
}

Result<std::string> ReadFramePayload(Socket& s, std::chrono::milliseconds idle,
                                     std::chrono::milliseconds frame_timeout, size_t max_bytes) {
  unsigned char prefix[kFrameHeaderSize];
  FL_RETURN_IF_ERROR(
      s.ReadFull(reinterpret_cast<char*>(prefix), sizeof(prefix), idle, frame_timeout));
  const auto deadline = DeadlineOf(frame_timeout);
  // A refused length leaves the payload unread, so the stream is no longer at a frame boundary.
  FL_ASSIGN_OR_RETURN(const uint32_t len, DecodeFrameLength(prefix, max_bytes));
  // Grow with the bytes that actually arrive, so that a peer announcing a
  // large frame and sending nothing does not pin that much memory.
  std::string payload;
  char chunk[16 * 1024];
  while (payload.size() < len) {
    // For a frame of 40000 bytes the rounds ask for 16384, 16384 and 7232 bytes, so nothing of the
    // next frame is taken into this payload.
    const size_t want = std::min(sizeof(chunk), len - payload.size());
    FL_RETURN_IF_ERROR(s.ReadFullBy(chunk, want, deadline));
    payload.append(chunk, want);
  }
  return payload;
}

Result<Record> ReadRecord(Socket& s, std::chrono::milliseconds idle,
                          std::chrono::milliseconds frame_timeout, const DecodeLimits& limits) {
  FL_ASSIGN_OR_RETURN(std::string payload,
                      ReadFramePayload(s, idle, frame_timeout, limits.max_bytes));
  // The payload has been consumed in full by now, so a decoding error still leaves the stream at
  // the start of the next frame.
  return DecodeRecord(payload, limits);
}

Result<Record> ReadRecord(Socket& s, std::chrono::milliseconds idle,
                          std::chrono::milliseconds frame_timeout) {
  return ReadRecord(s, idle, frame_timeout, DecodeLimits{});
}

// Splits at the last colon: "[::1]:80" gives "::1" and "80", and ":80" gives an empty host.
// "::1:80" is refused because an unbracketed host may not contain colons. The port is only checked
// for being non-empty, and the outputs are written only on success.
Status SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Status::Error(Sprintf("address %s: missing port in address", addr));
  }
  std::string h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    // Also catches a bracketed address without a port: "[::1]" splits inside the brackets and
    // leaves "[:".
    if (h.back() != ']') return Status::Error(Sprintf("address %s: missing ']'", addr));
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return Status::Error(Sprintf("address %s: too many colons in address", addr));
  }
  std::string p = addr.substr(colon + 1);
  if (p.empty()) return Status::Error(Sprintf("address %s: missing port in address", addr));
  *host = std::move(h);
  *port = std::move(p);
  return Status::OK();
}

Result<std::unique_ptr<Socket>> Dial(const std::string& addr, std::chrono::milliseconds timeout) {
  std::string host, port;
  Status st = SplitHostPort(addr, &host, &port);
  if (!st.ok()) return Status::Error(Sprintf("dial tcp %s: %s", addr, st.message()));
  if (host.empty()) host = "localhost";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Status::Error(Sprintf("dial tcp %s: %s", addr, gai_strerror(gai)));
  // One deadline is shared by all the addresses tried, so a slow first address leaves less time
  // for the others.
  const auto deadline = DeadlineOf(timeout);
  std::string last_err = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_err = ErrnoText(errno);
      continue;
    }
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      for (;;) {
        int wait_ms = -1;
        if (timeout.count() >= 0) {
          // Clamped at 0 because poll takes a negative time-out as no limit; an expired deadline
          // becomes a single check.
          wait_ms = static_cast<int>(std::max<int64_t>(
              0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                     .count()));
        }
        pollfd p{fd, POLLOUT, 0};
        r = poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      if (r == 0) {
        errno = ETIMEDOUT;
        r = -1;
      } else if (r > 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        // Writability only says that the attempt has ended. SO_ERROR tells whether it succeeded,
        // and its value goes into errno so that the shared failure path below can report it.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        errno = err;
        r = err == 0 ? 0 : -1;
      }
    }
    if (r == 0) {
      freeaddrinfo(res);
      return std::make_unique<Socket>(fd);
    }
    // The text is taken before close, which may change errno.
    last_err = ErrnoText(errno);
    close(fd);
  }
  freeaddrinfo(res);
  return Status::Error(Sprintf("dial tcp %s: %s", addr, last_err));
}

}  // namespace fl::common::rpc
