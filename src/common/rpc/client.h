// RPC client of the task server: one connection opened with an HTTP CONNECT
// on kRpcPath, carrying any number of concurrent calls.
//
// Each call gets the next sequence number, is written whole under the write
// lock and then waits for the reply with its number. There is no reader
// thread: one waiting call at a time reads the connection, hands the
// replies of other calls to them, and returns when its own has come; a
// waiting call takes the reading over when no other reads. A call alone on
// the connection thus reads its own reply, with no thread hand-off, and
// replies may still come in any order. A reply body is read within the
// limits of the call it answers (CallOptions::reply_limits). When the
// connection breaks (peer closed, read or write error, undecodable or
// oversized reply) or Close is called, every outstanding and every later
// call fails with ErrorCode::kShutdown and the text kErrShutdown; the owner
// then dials a new connection. A call whose deadline passes fails with
// ErrorCode::kDeadlineExceeded and breaks the connection too: a peer that
// does not answer one call in time is not trusted with the next. While no
// call is outstanding nothing may arrive: IsShutdown then looks, without
// waiting, whether the peer closed the connection (or sent something
// unasked), so a connection closed while idle is found broken before it is
// used. The socket has TCP keep-alive on, so a vanished agent is noticed
// even when idle.
//
// Threads: Call may be used from any number of threads at once. Close may be
// called from any thread except from inside a call. The destructor closes;
// no call may still run on the client then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/rpc/frame.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::common::rpc {

class Socket;

// Error text of every call on a broken or closed connection.
inline constexpr char kErrShutdown[] = "connection is shut down";

struct CallOptions {
  // Time for the whole call, writing included (kNoTimeout: no limit).
  std::chrono::milliseconds timeout{-1};
  // Limits of the reply body.
  DecodeLimits reply_limits;
};

class Client {
 public:
  // Connects to `addr` ("host:port") and opens the RPC connection. The
  // connect and the CONNECT exchange together must finish within `timeout`.
  // Errors: "dial tcp <addr>: <reason>", or "unexpected HTTP response: <status
  // line>" when the server refuses the CONNECT.
  static Result<std::unique_ptr<Client>> Dial(const std::string& addr,
                                              std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls "Service.Method" with `request` and waits for the reply within
  // `options.timeout`. Returns the response record, the server's error text
  // for a failed call (code from ReplyErrorCode), kErrShutdown (kShutdown)
  // when the connection is or becomes unusable before the reply arrives, or
  // kDeadlineExceeded.
  Result<Record> Call(const std::string& service_method, const Record& request,
                      const CallOptions& options = {});

  // Breaks the connection; outstanding calls fail with kErrShutdown.
  // Idempotent.
  void Close();

  // True once the connection is broken or closed, or found closed by the
  // peer (or sending unasked) while no call is outstanding.
  bool IsShutdown();

 private:
  struct Pending {
    DecodeLimits limits;
    std::condition_variable cv;            // waits on mu_.native()
    std::optional<Result<Record>> result;  // guarded by mu_
  };

  explicit Client(std::unique_ptr<Socket> sock);
  // Reads replies as the connection's reader, handing each to its call,
  // until `mine` has its result or the stream fails; a failure breaks the
  // connection. Returns true when it failed because `deadline` passed.
  bool ReadUntil(Pending& mine, std::chrono::steady_clock::time_point deadline) FL_EXCLUDES(mu_);
  // Marks the connection broken and fails every outstanding call.
  void Terminate() FL_EXCLUDES(mu_);
  void TerminateLocked() FL_REQUIRES(mu_);
  static void FinishLocked(Pending& p, Result<Record> r);

  std::unique_ptr<Socket> sock_;
  Mutex write_mu_;  // held while one call is written

  mutable Mutex mu_;
  uint64_t next_seq_ FL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_ FL_GUARDED_BY(mu_);
  bool reading_ FL_GUARDED_BY(mu_) = false;  // a call reads the connection
  bool shutdown_ FL_GUARDED_BY(mu_) = false;
};

}  // namespace fl::common::rpc
