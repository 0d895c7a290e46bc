// Socket plumbing shared by the RPC server and client: a connected TCP
// socket with a read buffer and deadline-bound reads and writes, listening,
// and dialling with a connect time-out.
//
// Threads: one thread reads a Socket while others may write it (callers
// serialise their writes) and any thread may call Shutdown to wake both.
// The descriptor is closed by the destructor only, so a Socket shared
// through shared_ptr is never closed under a thread that still uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/rpc/frame.h"
#include "utils/status.h"

namespace fl::common::rpc {

// A wait without limit.
inline constexpr std::chrono::milliseconds kNoTimeout{-1};

// Turns on TCP keep-alive probes on a connected socket: the first after
// 60 s of silence, then every 10 s, the connection dropped after 6
// unanswered ones, so a peer that vanished (host down, NAT state gone) is
// noticed within about two minutes even when nothing is sent.
void EnableKeepAlive(int fd);

// The peer's address of a connected socket as "host:port" (empty when
// unknown).
std::string PeerAddress(int fd);

class Socket {
 public:
  // Takes ownership of a connected descriptor, makes it non-blocking and
  // turns on keep-alive.
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The peer's address as "host:port" (empty when unknown).
  const std::string& peer() const { return peer_; }

  // Reads exactly `n` bytes into `buf`. The wait for the first byte is bound
  // by `first_byte`; once it has come, the remaining bytes must arrive within
  // `rest` (kNoTimeout for no limit). A peer that closes before the first
  // byte gives the error "EOF"; one that closes later "unexpected EOF".
  Status ReadFull(char* buf, size_t n, std::chrono::milliseconds first_byte,
                  std::chrono::milliseconds rest);

  // Reads exactly `n` bytes, all of them before `deadline`
  // (steady_clock::time_point::max() for no limit). The peer closing
  // early gives "unexpected EOF".
  Status ReadFullBy(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);

  // Reads an HTTP head: everything up to and including the first empty line
  // ("\r\n\r\n" or "\n\n"), at most `max_bytes`, within `timeout`. Bytes
  // after the head stay buffered for later reads.
  Result<std::string> ReadHead(size_t max_bytes, std::chrono::milliseconds timeout);

  // True when a read would not wait: bytes are buffered or have arrived,
  // or the peer closed or the connection failed. Does not wait; for the
  // thread that reads.
  bool InputWaiting();

  // Writes all of `data` within `timeout`. Not safe for concurrent writers.
  Status WriteAll(std::string_view data, std::chrono::milliseconds timeout);

  // Shuts the connection down in both directions: blocked and later reads
  // and writes fail. Safe from any thread, any number of times.
  void Shutdown();

 private:
  // Waits until the descriptor is ready for `events` or the deadline passes.
  Status Wait(short events, std::chrono::steady_clock::time_point deadline, bool has_deadline);
  // Reads what is available into the buffer (at least one byte), waiting
  // until the deadline.
  Status Fill(std::chrono::steady_clock::time_point deadline, bool has_deadline, bool mid);

  const int fd_;
  std::string peer_;
  std::string buf_;  // bytes read but not yet consumed, from buf_pos_
  size_t buf_pos_ = 0;
};

// A listening TCP socket.
class Listener {
 public:
  // Listens on `host`:`port`; an empty host means every local address
  // (IPv6 and IPv4 where available), port 0 a free port.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // The listening descriptor (non-blocking), for callers that poll it
  // themselves.
  int fd() const { return fd_; }
  // Waits for the next connection. Fails once Close has been called.
  Result<std::unique_ptr<Socket>> Accept();
  // Stops listening; a blocked Accept returns an error. Any thread.
  void Close();

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  const int fd_;
  const int port_;
  int wake_[2] = {-1, -1};  // self-pipe that ends a blocked Accept
};

// Connects to `addr` ("host:port", "[v6]:port") within `timeout`. The error
// text is "dial tcp <addr>: <reason>".
Result<std::unique_ptr<Socket>> Dial(const std::string& addr, std::chrono::milliseconds timeout);

// Reads one frame and decodes its record. The wait for the frame's first
// byte is bound by `idle`; the whole frame must then arrive within
// `frame_timeout`. Oversized, empty or undecodable frames are errors.
Result<Record> ReadRecord(Socket& s, std::chrono::milliseconds idle,
                          std::chrono::milliseconds frame_timeout);
// The same within `limits`: a frame announced longer than limits.max_bytes
// is refused before its payload is read.
Result<Record> ReadRecord(Socket& s, std::chrono::milliseconds idle,
                          std::chrono::milliseconds frame_timeout, const DecodeLimits& limits);
// Reads one frame's payload (at most `max_bytes`) without decoding it.
Result<std::string> ReadFramePayload(Socket& s, std::chrono::milliseconds idle,
                                     std::chrono::milliseconds frame_timeout, size_t max_bytes);

// Splits "host:port" (host may be "[v6]" or empty) into its parts.
Status SplitHostPort(const std::string& addr, std::string* host, std::string* port);

}  // namespace fl::common::rpc
