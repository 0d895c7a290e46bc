// RPC server of the task server: an HTTP/1.x listener with two paths.
//
//   kRpcPath     "CONNECT <path> HTTP/1.0" followed by an empty line is
//                answered "HTTP/1.0 200 Connected to ferrolane RPC" and the
//                connection then carries RPC traffic only (frame.h); any
//                other method is answered 405.
//   kDebugPath   GET or HEAD: a readable page with every registered service,
//                its methods and how often each has been called.
//   other paths  404.
//
// RPC traffic: calls arrive as a header record (method "Service.Method" and
// the caller's sequence number) and a request record; every call runs on a
// thread of its own and its reply (header with method, sequence number and
// error text, then the response record or an empty map) is written whole
// under the connection's write lock, so replies may leave in any order.
// A connection that sends an oversized or undecodable frame, calls an
// unknown method (answered first with an error reply), sends a head that is
// not HTTP or does not complete a started frame in time is closed with a
// log line; other connections are not affected.
//
// Threads: one accept thread, one thread per connection, one per call.
// Register before Start; everything else may be called from any thread.
// Shutdown (also run by the destructor) stops accepting, breaks every
// connection and waits for all of the server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/frame.h"
#include "log/log.h"
#include "utils/status.h"

namespace fl::common::rpc {

class Socket;
class Listener;

// The HTTP path that opens an RPC connection (same constant in the client).
inline constexpr char kRpcPath[] = "/_ferrolane_rpc_";
// The path of the readable status page.
inline constexpr char kDebugPath[] = "/debug/rpc";
// The status line that accepts a CONNECT.
inline constexpr char kConnectedStatus[] = "HTTP/1.0 200 Connected to ferrolane RPC";

struct ServerOptions {
  // The whole HTTP request head must arrive within this time.
  std::chrono::milliseconds head_timeout{10000};
  // Once a frame's first byte has arrived, the rest of it (and the body
  // record that follows a call header) must arrive within this time. The
  // wait between calls is not limited: workers keep idle connections.
  std::chrono::milliseconds frame_timeout{30000};
  // A reply must be taken by the peer within this time, else the
  // connection is closed.
  std::chrono::milliseconds write_timeout{30000};
  // Calls of one connection running at once; further calls wait to be read.
  size_t max_calls_per_connection = 256;
  // Largest HTTP request head.
  size_t max_head_bytes = 8192;
  // Where connection problems are logged.
  log::Logger* logger = &log::AgentLogger();
};

class Server {
 public:
  // A method: takes the request record, returns the response record or the
  // call's error text. Runs on a call thread; must be thread-safe.
  using Method = std::function<Result<Record>(const Record& request)>;

  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers `service` with its methods, callable as "service.method".
  // Fails for an empty or already registered service name. Before Start.
  Status Register(const std::string& service,
                  const std::vector<std::pair<std::string, Method>>& methods);

  // Listens on `host`:`port` ("" = every local address; port 0 = any free
  // port) and starts the accept thread; returns at once. The error text is
  // the system's reason ("listen tcp :8080: Address already in use").
  Status Start(const std::string& host, int port);

  // The port listened on (after a successful Start).
  int port() const { return port_; }

  // Stops accepting, closes every connection and waits until all threads of
  // the server have ended. Idempotent.
  void Shutdown();

  // Calls made to "service.method" since start (0 for an unknown name).
  uint64_t CallCount(const std::string& service_method) const;
  // Connections being served now (HTTP or RPC).
  size_t OpenConnections() const;
  // The readable status page (HTML).
  std::string DebugPage() const;

 private:
  struct MethodEntry {
    Method fn;
    std::atomic<uint64_t> calls{0};
  };
  struct Conn;

  void AcceptLoop();
  void ServeConn(std::shared_ptr<Conn> conn);
  void ServeRpc(const std::shared_ptr<Conn>& conn);
  void RunCall(std::shared_ptr<Conn> conn, std::string method, uint64_t seq, MethodEntry* entry,
               Record request);
  // Writes one reply whole; on failure the connection is shut down.
  void WriteReply(Conn& conn, const std::string& method, uint64_t seq, const std::string& error,
                  const Record& body);
  // Starts `fn` on a detached thread counted in threads_; false when the
  // system refuses a thread.
  bool Spawn(std::function<void()> fn);

  const ServerOptions opts_;
  // service -> method -> entry; filled before Start, read-only afterwards.
  std::map<std::string, std::map<std::string, std::unique_ptr<MethodEntry>>> services_;
  std::unique_ptr<Listener> listener_;
  std::thread accept_thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable threads_done_;
  size_t threads_ = 0;                      // guarded by mu_: live connection and call threads
  std::set<std::shared_ptr<Conn>> conns_;   // guarded by mu_
  bool shutting_down_ = false;              // guarded by mu_
};

}  // namespace fl::common::rpc
