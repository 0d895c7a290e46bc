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
// the caller's sequence number) and a request record. Each frame kind has
// its own size limits (frame.h), checked on the length prefix before the
// payload is read. The method is looked up from the header and the
// service's admission check (the caller's token) runs on the raw request
// bytes before the request is decoded. Replies (header with method,
// sequence number and error text, then the response record or an empty
// map) are queued whole per connection, so replies may leave in any order
// but never interleave.
//
// Connections are bounded: at most max_connections at once (the one over
// the cap is closed with a log line); the HTTP head (the CONNECT hand-over)
// and then the first call must arrive within their limits; between calls a
// connection may stay silent for idle_timeout; a started frame must be
// complete within frame_timeout; a reply must be taken within
// write_timeout. Every accepted connection has TCP keep-alive on. A
// connection that breaks a rule (oversized or undecodable frame, unknown
// method - answered first -, a head that is not HTTP) is closed with a log
// line; other connections are not affected.
//
// Threads: one reactor thread (epoll) accepts, reads, parses and flushes
// for every connection; a fixed pool of call_threads runs the methods and
// writes their replies. The thread count does not grow with connections or
// calls; calls of one connection run concurrently (up to
// max_calls_per_connection, then its reading pauses) and calls of all
// connections share the pool. A method registered to run on the reactor
// (for the requests it says so) runs there as soon as its call is read and
// its reply is written from there: no hand-off to a pool thread and back,
// at the price of holding up every connection while it runs, so only for
// methods that never block and end within microseconds. Register before
// Start; everything else may be called from any thread. Shutdown (also run
// by the destructor) stops accepting, closes every connection and joins
// every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/rpc/frame.h"
#include "log/log.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::common::rpc {

class Listener;

// The HTTP path that opens an RPC connection (same constant in the client).
inline constexpr char kRpcPath[] = "/_ferrolane_rpc_";
// The path of the readable status page.
inline constexpr char kDebugPath[] = "/debug/rpc";
// The status line that accepts a CONNECT.
inline constexpr char kConnectedStatus[] = "HTTP/1.0 200 Connected to ferrolane RPC";

struct ServerOptions {
  // The whole HTTP request head (for RPC: the CONNECT hand-over) must
  // arrive within this time of the accept.
  std::chrono::milliseconds head_timeout{10000};
  // After the CONNECT answer, the first call must start within this time.
  std::chrono::milliseconds first_call_timeout{30000};
  // A connection with no call running and nothing to send may stay silent
  // this long between calls. A worker fetches at least every
  // RPCFreeRequestInterval (a second in the sample configuration) and
  // renews every RenewTaskInterval while it runs transfers, so a healthy
  // one never comes near it; a half-open one is dropped after it.
  std::chrono::milliseconds idle_timeout{15 * 60 * 1000};
  // Once a call's first byte has arrived, the rest of its header and body
  // must arrive within this time.
  std::chrono::milliseconds frame_timeout{30000};
  // Queued reply bytes must be taken by the peer within this time, else the
  // connection is closed.
  std::chrono::milliseconds write_timeout{30000};
  // Connections open at once; the next one is closed at once.
  size_t max_connections = 4096;
  // Threads that run calls (0: twice the processors, at least 8).
  size_t call_threads = 0;
  // Calls of one connection running or waiting at once; its reading
  // pauses at this count.
  size_t max_calls_per_connection = 256;
  // Largest HTTP request head.
  size_t max_head_bytes = 8192;
  // Limits of a call header and of a request body.
  DecodeLimits header_limits = kCallHeaderLimits;
  DecodeLimits request_limits = kRequestLimits;
  // Where connection problems are logged.
  log::Logger* logger = &log::AgentLogger();
};

class Server {
 public:
  // A method: takes the request record, returns the response record or the
  // call's error. Runs on a pool thread; must be thread-safe.
  using Method = std::function<Result<Record>(const Record& request)>;

  // A response that knows how to undo its effect when it cannot be
  // delivered: `undelivered` (may be empty) runs, on some server thread,
  // when the reply could not be handed to the connection whole (connection
  // closed or broken first, reply too large, server shutting down).
  struct Response {
    Record body;
    std::function<void()> undelivered;
    // When set, used instead of `body`: appends the response record's CBOR
    // (one data item, no frame prefix; rpc::CborWriter) to `out`, which
    // already holds the reply's header frame and the body's length prefix,
    // so the record is encoded straight into the bytes that are sent. Runs
    // once, on the thread that replies; an error fails the call as a
    // record that cannot be encoded does.
    std::function<Status(std::string* out)> write_body = nullptr;
  };
  using DeliveringMethod = std::function<Result<Response>(const Record& request)>;

  // Where a call came from: the connection it arrived on, with an id that
  // no other connection of this process ever gets, and the peer's address
  // ("ip:port").
  struct CallContext {
    uint64_t connection = 0;
    std::string peer;
  };
  using ContextMethod =
      std::function<Result<Response>(const CallContext& caller, const Record& request)>;
  // A method with its name and where its calls run: on the reactor thread
  // when `on_reactor` (empty: never) says so for the request, else on a
  // call thread. A method that runs on the reactor must never block.
  struct MethodSpec {
    std::string name;
    ContextMethod fn;
    std::function<bool(const Record& request)> on_reactor;
  };
  // Told the id of an RPC connection (one that got past the CONNECT) once it
  // has closed, for whatever reason. Runs on the reactor thread: must be
  // quick and must not call back into the server.
  using ConnectionClosed = std::function<void(uint64_t connection)>;

  // Checks a call before its request is decoded: gets the method name
  // ("Service.Method") and the raw request payload. An error fails the call
  // with its text; the connection stays open. Runs on the reactor thread:
  // must be quick and thread-safe.
  using Admission = std::function<Status(std::string_view method, std::string_view request)>;

  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers `service` with its methods, callable as "service.method".
  // Fails for an empty or already registered service name. Before Start.
  Status Register(const std::string& service,
                  const std::vector<std::pair<std::string, Method>>& methods);
  Status RegisterDelivering(const std::string& service,
                            const std::vector<std::pair<std::string, DeliveringMethod>>& methods,
                            Admission admission = nullptr);
  Status RegisterWithContext(const std::string& service,
                             const std::vector<std::pair<std::string, ContextMethod>>& methods,
                             Admission admission = nullptr);
  Status RegisterMethods(const std::string& service, std::vector<MethodSpec> methods,
                         Admission admission = nullptr);
  // Adds a listener of closed RPC connections. Before Start.
  void OnConnectionClosed(ConnectionClosed listener);

  // Listens on `host`:`port` ("" = every local address; port 0 = any free
  // port) and starts the reactor and the call threads; returns at once. The
  // error text is the system's reason ("listen tcp :8080: Address already
  // in use").
  Status Start(const std::string& host, int port);

  // The port listened on (after a successful Start).
  int port() const { return port_; }

  // Stops accepting, closes every connection and waits until all threads of
  // the server have ended. Calls not yet started are dropped; replies not
  // yet delivered run their `undelivered`. Idempotent.
  void Shutdown();

  // Calls made to "service.method" since start (0 for an unknown name).
  uint64_t CallCount(const std::string& service_method) const;
  // Connections being served now (HTTP or RPC).
  size_t OpenConnections() const;
  // Threads the server runs (reactor and call threads).
  size_t ThreadCount() const;
  // The readable status page (HTML).
  std::string DebugPage() const;

 private:
  struct MethodEntry {
    ContextMethod fn;
    std::function<bool(const Record& request)> on_reactor;
    std::atomic<uint64_t> calls{0};
  };
  struct ServiceEntry {
    std::map<std::string, std::unique_ptr<MethodEntry>> methods;
    Admission admission;
  };
  struct Conn;
  struct Job {
    std::shared_ptr<Conn> conn;
    MethodEntry* entry;
    std::string method;
    uint64_t seq;
    Record request;
  };
  struct MethodRef {
    ServiceEntry* service;
    MethodEntry* method;
  };

  // Reactor side (reactor thread only).
  void ReactorLoop();
  // Accepts every waiting connection; false when accepting fails (out of
  // descriptors and the like).
  bool AcceptAll();
  void OnReadable(const std::shared_ptr<Conn>& c);
  // Parses what the connection's buffer holds; false when it was closed.
  bool ParseHead(const std::shared_ptr<Conn>& c);
  bool ParseCalls(const std::shared_ptr<Conn>& c);
  void CheckDeadlines();
  void CloseConn(const std::shared_ptr<Conn>& c, const std::string& why);
  void DrainWakeups();
  // Reply side (any thread).
  void Reply(const std::shared_ptr<Conn>& c, const std::string& method, uint64_t seq,
             const std::string& error, Response resp);
  // Sends `bytes` whole on `c`: at once what the socket takes when nothing
  // is queued before them, the rest queued; runs `undelivered` when the
  // connection is already closed.
  void Send(const std::shared_ptr<Conn>& c, std::string_view bytes,
            std::function<void()> undelivered);
  // Asks the reactor to look at `c` again (reading resumed, close wanted).
  void Wake(const std::shared_ptr<Conn>& c);
  void WorkerLoop();
  // Runs one call and replies to it (any thread).
  void RunCall(const std::shared_ptr<Conn>& c, MethodEntry* entry, const std::string& method,
               uint64_t seq, const Record& request);

  const ServerOptions opts_;
  // service -> entry; filled before Start, read-only afterwards.
  std::map<std::string, ServiceEntry> services_;
  // "service.method" -> its entries; filled before Start, read-only
  // afterwards.
  std::map<std::string, MethodRef, std::less<>> methods_;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  int epfd_ = -1;
  int wakefd_ = -1;  // eventfd: wakes the reactor
  std::thread reactor_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};

  // Reactor-owned: live connections by id (read under conns_mu_ elsewhere).
  mutable Mutex conns_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_ FL_GUARDED_BY(conns_mu_);
  // Filled before Start, read-only afterwards.
  std::vector<ConnectionClosed> closed_listeners_;
  std::vector<char> read_buf_;  // reactor thread only: one read's bytes
  std::chrono::steady_clock::time_point last_refusal_log_;  // reactor thread only
  size_t refused_unlogged_ = 0;                             // reactor thread only

  Mutex wake_mu_;
  std::vector<std::shared_ptr<Conn>> woken_ FL_GUARDED_BY(wake_mu_);

  Mutex jobs_mu_;
  std::condition_variable_any jobs_cv_;
  std::deque<Job> jobs_ FL_GUARDED_BY(jobs_mu_);
  bool jobs_stop_ FL_GUARDED_BY(jobs_mu_) = false;
};

}  // namespace fl::common::rpc
