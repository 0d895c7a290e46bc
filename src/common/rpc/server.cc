/*
 * Runs an RPC server over TCP: one reactor thread accepts, reads and parses, and a pool of call
 * threads runs the methods. A connection opens with an HTTP head; CONNECT on the RPC path turns it
 * into a stream of framed calls, other requests get one HTTP answer and a close. Each complete
 * call goes through RunCall, Reply and Send, on the reactor if quick and otherwise through the job
 * queue. Only the reactor closes connections; other threads set flags under the connection's mutex
 * and call Wake. Registration fills tables that are later read without a lock, so it must be
 * finished before Start.
 */
#include "common/rpc/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/rpc/socket.h"
#include "utils/strformat.h"

namespace fl::common::rpc {
namespace {

using Clock = std::chrono::steady_clock;

// Epoll events carry an id, not a pointer, so an event for a connection that is already closed
// simply finds nothing in conns_. Connection ids count up from 1, which leaves 0 for the listener
// and the all-ones value for the wake descriptor.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = ~uint64_t{0};
// How often the reactor looks at the connections' deadlines.
constexpr std::chrono::milliseconds kTick{50};
// Reading of a connection pauses while this many reply bytes wait for it.
constexpr size_t kMaxQueuedReplyBytes = 4u << 20;
// Bytes read from a socket per call.
constexpr size_t kReadChunk = 64u << 10;
// A thread's reply buffer is kept for the next reply up to this size.
constexpr size_t kKeptReplyBuffer = 256u << 10;

// Connection ids are unique in the process, not only per server, so that a
// listener serving several servers never mixes two connections up.
std::atomic<uint64_t> g_next_conn_id{1};

int64_t Ms(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()); }

struct RequestLine {
  std::string method;
  std::string path;  // without query
};

// Accepts capital ASCII letters only, which is narrower than HTTP allows: "get" is refused as a
// malformed request line. The empty string is refused too.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// Parses the first line of an HTTP/1.x request head.
Result<RequestLine> ParseRequestLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  // Exactly two spaces are required. For "CONNECT /x HTTP/1.0" sp1 is 7 and sp2 is 10, so the
  // method is bytes 0 to 6, the target the 2 bytes from 8, and the protocol the 8 bytes from 11.
  // With no first space sp2 becomes npos as well, and one test covers both cases.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Status::Error(ErrorCode::kInvalidArgument, "malformed HTTP request line");
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view proto = line.substr(sp2 + 1);
  // The size test must come before proto[7] is read. Together the tests accept "HTTP/1." followed
  // by one digit, and only a target that starts with a slash.
  if (!IsToken(method) || proto.size() != 8 || proto.substr(0, 7) != "HTTP/1." ||
      proto[7] < '0' || proto[7] > '9' || target.empty() || target.front() != '/') {
    return Status::Error(ErrorCode::kInvalidArgument, "malformed HTTP request line");
  }
  for (char c : target) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // refused as control characters. As written they pass, while space, controls and DEL do not.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Status::Error(ErrorCode::kInvalidArgument, "malformed HTTP request line");
    }
  }
  target = target.substr(0, target.find('?'));
  return RequestLine{std::string(method), std::string(target)};
}

// Builds a complete response. Content-Length counts the body even when head_only leaves it out, as
// a HEAD answer needs. Every line in extra_headers must bring its own CRLF, because the text is
// placed directly before the Connection line.
std::string HttpResponse(int code, std::string_view reason, std::string_view content_type,
                         std::string_view body, std::string_view extra_headers, bool head_only) {
  std::string out = Sprintf("HTTP/1.0 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s"
                            "Connection: close\r\n\r\n",
                            code, reason, content_type, body.size(), extra_headers);
  if (!head_only) out.append(body);
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Where the first empty line of an HTTP head ends ("\r\n\r\n" or "\n\n"),
// or npos.
size_t HeadEnd(std::string_view buf) {
  // The index tests keep the look-back inside the buffer. For "A\r\n\r\n" the match is at i = 4
  // and the result is 5, one past the last newline, so it serves both as the length of the head
  // and as the offset of what follows.
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i >= 1 && buf[i - 1] == '\n') return i + 1;
    if (i >= 3 && buf[i - 1] == '\r' && buf[i - 2] == '\n' && buf[i - 3] == '\r') return i + 1;
  }
  return std::string_view::npos;
}


}  // namespace

// One accepted connection. The reactor thread alone reads it and owns the
// fields above `mu`; the reply side (any thread) shares the fields guarded
// by `mu`. The descriptor is closed by the destructor only, so a thread
// still holding the connection never writes to a reused descriptor.
struct Server::Conn {
  Conn(uint64_t i, int f) : id(i), fd(f) {}
  ~Conn() { close(fd); }

  const uint64_t id;
  const int fd;
  std::string peer;
  CallContext ctx;  // what every call of this connection is told; set at accept

  // Reactor thread only.
  bool rpc_opened = false;  // the CONNECT was answered
  // Moves forward only: kHead to kRpc on a CONNECT, and to kClosing from either. In kClosing no
  // more input is parsed; the connection stays open only until its queued bytes are sent or the
  // write timeout ends it.
  enum class Phase { kHead, kRpc, kClosing } phase = Phase::kHead;
  std::string in;  // bytes read and not yet consumed, from in_pos
  size_t in_pos = 0;
  Clock::time_point accepted;
  Clock::time_point connected;      // CONNECT answered
  Clock::time_point call_started;   // first byte of the call being read
  bool mid_call = false;            // a call has started but is not complete
  bool got_call = false;            // at least one call has been read
  std::optional<CallHeader> hdr;    // header of the call whose body is awaited
  MethodEntry* entry = nullptr;     // its method (nullptr: unknown)
  ServiceEntry* service = nullptr;

  // Shared.
  std::atomic<bool> paused{false};        // reading paused (set by the reactor)
  // Raised by the reactor before a call is run or answered, and lowered once by Reply on whichever
  // thread answers. A path that closes without a Reply has to lower it itself.
  std::atomic<size_t> calls{0};           // calls read and not yet answered
  std::atomic<int64_t> last_activity{0};  // steady ms of the latest call or reply

  // The unsent rest of one reply. `off` counts the bytes the socket has taken since it was queued,
  // and `undelivered` is run only if the entry is dropped before its last byte is handed over.
  struct Out {
    std::string bytes;
    size_t off = 0;
    std::function<void()> undelivered;
  };
  Mutex mu;
  std::deque<Out> out FL_GUARDED_BY(mu);  // replies waiting for the socket, whole
  // Equals the sum of bytes.size() - off over `out`, so every change to the queue must adjust it
  // under the same lock.
  size_t out_bytes FL_GUARDED_BY(mu) = 0;
  // Set when the queue becomes non-empty and again each time its front reply is sent whole. The
  // write timeout therefore limits the time for one reply at the front, not for the entire queue;
  // partial progress does not restart it.
  Clock::time_point out_since FL_GUARDED_BY(mu);
  bool closed FL_GUARDED_BY(mu) = false;               // no more bytes may be queued
  bool close_when_flushed FL_GUARDED_BY(mu) = false;   // close once `out` is empty
  bool close_requested FL_GUARDED_BY(mu) = false;      // a write failed: close now

  // Sends queued bytes until the socket is full; on a write error marks the
  // connection for closing (the reactor then closes it and undoes what is
  // still queued).
  void FlushLocked() FL_REQUIRES(mu);
  // Sends from `p` until the socket is full or all `n` bytes are gone;
  // returns how many were sent. A write error marks the connection for
  // closing.
  size_t SendSomeLocked(const char* p, size_t n) FL_REQUIRES(mu);
};

namespace {
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}
}  // namespace

Server::Server(ServerOptions options) : opts_(std::move(options)) {}

// After an explicit Shutdown this second run finds no joinable reactor, no workers and descriptors
// of -1, so it has nothing left to stop or close.
Server::~Server() { Shutdown(); }

// The simpler registration forms are adapters: each wraps its functions for the next one, down to
// RegisterMethods, which alone touches the tables. Here the wrapper adds a null undelivered
// callback, so a reply that is lost undoes nothing.
Status Server::Register(const std::string& service,
                        const std::vector<std::pair<std::string, Method>>& methods) {
  std::vector<std::pair<std::string, DeliveringMethod>> wrapped;
  for (const auto& [name, fn] : methods) {
    wrapped.emplace_back(name, [fn](const Record& req) -> Result<Response> {
      FL_ASSIGN_OR_RETURN(Record body, fn(req));
      return Response{std::move(body), nullptr};
    });
  }
  return RegisterDelivering(service, wrapped);
}

Status Server::RegisterDelivering(
    const std::string& service,
    const std::vector<std::pair<std::string, DeliveringMethod>>& methods, Admission admission) {
  std::vector<std::pair<std::string, ContextMethod>> wrapped;
  for (const auto& [name, fn] : methods) {
    wrapped.emplace_back(name, [fn](const CallContext&, const Record& req) { return fn(req); });
  }
  return RegisterWithContext(service, wrapped, std::move(admission));
}

void Server::OnConnectionClosed(ConnectionClosed listener) {
  if (listener) closed_listeners_.push_back(std::move(listener));
}

Status Server::RegisterWithContext(
    const std::string& service, const std::vector<std::pair<std::string, ContextMethod>>& methods,
    Admission admission) {
  std::vector<MethodSpec> specs;
  // The null predicate means that methods registered this way are run on a call thread, never on
  // the reactor.
  for (const auto& [name, fn] : methods) specs.push_back(MethodSpec{name, fn, nullptr});
  return RegisterMethods(service, std::move(specs), std::move(admission));
}

Status Server::RegisterMethods(const std::string& service, std::vector<MethodSpec> methods,
                               Admission admission) {
  // Both checks come before anything is inserted, so a refused registration leaves the tables as
  // they were.
  if (service.empty() || service.find('.') != std::string::npos) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("rpc: invalid service name %q", service));
  }
  if (services_.count(service) != 0) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("rpc: service already defined: %s", service));
  }
  // methods_ and the connections keep raw pointers to this entry and to its methods, so entries
  // must neither move nor be erased while the server runs.
  ServiceEntry& s = services_[service];
  s.admission = std::move(admission);
  for (MethodSpec& m : methods) {
    auto entry = std::make_unique<MethodEntry>();
    entry->fn = std::move(m.fn);
    entry->on_reactor = std::move(m.on_reactor);
    // If a name is given twice the last one wins: the assignment destroys the earlier entry, and
    // the lookup table is pointed at the new one in the same pass, so no stale pointer stays
    // behind.
    auto& slot = s.methods[m.name];
    slot = std::move(entry);
    // A call names "service.method" and is split at its last dot, so a
    // method name holding a dot can never be called.
    if (m.name.find('.') == std::string::npos) {
      methods_[service + "." + m.name] = MethodRef{&s, slot.get()};
    }
  }
  return Status::OK();
}

Status Server::Start(const std::string& host, int port) {
  if (listener_ != nullptr) return Status::Error("rpc: server already started");
  FL_ASSIGN_OR_RETURN(listener_, Listener::Listen(host, port));
  port_ = listener_->port();
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakefd_ < 0) {
    // errno is saved first because releasing the listener may make system calls that change it.
    const int err = errno;
    listener_.reset();
    return Status::Error(Sprintf("rpc: epoll: %s", std::strerror(err)));
  }
  // The listener and the wake descriptor are level-triggered, unlike the connections: whatever is
  // left unread or unaccepted is reported again by the next epoll_wait.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerId;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, listener_->fd(), &ev);
  ev.data.u64 = kWakeId;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);

  size_t n = opts_.call_threads;
  // With 4 hardware threads this gives max(8, 8) = 8, with 16 it gives 32. hardware_concurrency
  // may return 0 when the number is unknown, and then the floor of 8 applies.
  if (n == 0) n = std::max<size_t>(8, 2 * std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  reactor_ = std::thread([this] { ReactorLoop(); });
  return Status::OK();
}

// The order matters. The reactor ends first and closes every connection, so calls still running
// find theirs closed and have their replies undone. The call threads are joined next, and only
// then are the descriptors closed, because a late Reply may still write to wakefd_ through Wake.
void Server::Shutdown() {
  stopping_.store(true);
  if (reactor_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = write(wakefd_, &one, sizeof(one));
    reactor_.join();
  }
  {
    MutexLock l(jobs_mu_);
    // Set under the mutex so that a worker cannot test the condition, miss the change and then
    // sleep through the notification.
    jobs_stop_ = true;
  }
  jobs_cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // Calls that never ran have nothing to undo.
  {
    MutexLock l(jobs_mu_);
    // Dropping the jobs also releases their references to connections, and the last reference is
    // what closes a socket.
    jobs_.clear();
  }
  if (epfd_ >= 0) close(epfd_);
  if (wakefd_ >= 0) close(wakefd_);
  epfd_ = wakefd_ = -1;
  listener_.reset();
}

// ---- reactor ----

void Server::ReactorLoop() {
  read_buf_.resize(kReadChunk);
  std::vector<epoll_event> events(256);
  auto next_tick = Clock::now() + kTick;
  bool accept_paused = false;
  Clock::time_point accept_paused_until{};
  while (!stopping_.load()) {
    // The timeout equals the tick, so deadlines and queued wake-ups are looked at about every 50
    // ms even when no descriptor reports anything.
    const int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()),
                             static_cast<int>(kTick.count()));
    if (n < 0 && errno != EINTR) {
      opts_.logger->Error("rpc: epoll_wait: %s", std::strerror(errno)).IgnoreError();
      std::this_thread::sleep_for(kTick);
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      const uint32_t ev = events[i].events;
      if (id == kWakeId) {
        uint64_t v;
        // One read resets the counter however many threads wrote to it; the work itself is in
        // woken_. The reset comes before DrainWakeups, so an entry added after the drain leaves
        // the counter non-zero and the next epoll_wait returns at once.
        [[maybe_unused]] const ssize_t r = read(wakefd_, &v, sizeof(v));
        continue;
      }
      if (id == kListenerId) {
        if (!AcceptAll()) {
          // Out of descriptors: stop polling the listener for a moment
          // rather than spin; existing connections keep being served.
          epoll_ctl(epfd_, EPOLL_CTL_DEL, listener_->fd(), nullptr);
          accept_paused = true;
          accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
        }
        continue;
      }
      std::shared_ptr<Conn> c;
      {
        // An earlier event of the same batch may have closed this connection, hence the lookup for
        // each event. The copied shared_ptr keeps the object alive if handling the event removes
        // it from the map.
        MutexLock l(conns_mu_);
        auto it = conns_.find(id);
        if (it != conns_.end()) c = it->second;
      }
      if (c == nullptr) continue;
      if (ev & EPOLLERR) {
        CloseConn(c, c->mid_call ? "connection reset mid-call" : "");
        continue;
      }
      if (ev & EPOLLOUT) {
        bool close_now = false, resume = false;
        {
          MutexLock l(c->mu);
          c->FlushLocked();
          close_now = c->close_requested || (c->close_when_flushed && c->out.empty());
          // Resuming requires both reasons for a pause to be gone: the queue at or below 4 MiB and
          // the calls under way below the limit.
          resume = c->paused.load() && c->out_bytes <= kMaxQueuedReplyBytes &&
                   c->calls.load() < opts_.max_calls_per_connection;
        }
        if (close_now) {
          CloseConn(c, "");
          continue;
        }
        if (resume) {
          c->paused.store(false);
          // Input events that came during the pause were ignored, and edge triggering does not
          // repeat them. OnReadable must therefore be called here, both to parse what is buffered
          // and to read the socket until it is empty.
          OnReadable(c);
          continue;
        }
      }
      if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
        if (!c->paused.load()) OnReadable(c);
      }
    }
    DrainWakeups();
    const auto now = Clock::now();
    if (accept_paused && now >= accept_paused_until) {
      accept_paused = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerId;
      epoll_ctl(epfd_, EPOLL_CTL_ADD, listener_->fd(), &ev);
    }
    if (now >= next_tick) {
      CheckDeadlines();
      next_tick = now + kTick;
    }
  }
  // Stopping: close every connection; undelivered replies are undone.
  std::vector<std::shared_ptr<Conn>> all;
  {
    MutexLock l(conns_mu_);
    // Copied out first, because CloseConn locks conns_mu_ and erases from the map being walked.
    for (auto& [id, c] : conns_) all.push_back(c);
  }
  for (auto& c : all) CloseConn(c, "");
}

// Accepts until the queue is empty and then returns true; false means accept failed and the caller
// should wait before trying again. A peer that left before it was accepted (ECONNABORTED) is
// skipped.
bool Server::AcceptAll() {
  for (;;) {
    const int fd = accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      opts_.logger->Error("rpc: accept error: %s; retrying in 100ms", std::strerror(errno))
          .IgnoreError();
      return false;
    }
    // The Conn owns the descriptor from here on, so every way out of this loop turn closes it
    // through the last reference.
    auto c = std::make_shared<Conn>(g_next_conn_id.fetch_add(1), fd);
    c->peer = PeerAddress(fd);
    c->ctx = CallContext{c->id, c->peer};
    size_t open;
    {
      MutexLock l(conns_mu_);
      open = conns_.size();
    }
    if (open >= opts_.max_connections) {
      // One line per second at most, so that a flood does not flood the log.
      const auto now = Clock::now();
      if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
        opts_.logger->Warn("rpc: connection from %s refused: %d connections open, the limit; "
                           "%d more refused since the last such line",
                           c->peer, open, refused_unlogged_).IgnoreError();
        last_refusal_log_ = now;
        refused_unlogged_ = 0;
      } else {
        ++refused_unlogged_;
      }
      continue;  // the destructor closes it
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    EnableKeepAlive(fd);
    c->accepted = Clock::now();
    c->last_activity.store(NowMs());
    epoll_event ev{};
    // Registered once for both directions, so no epoll_ctl call is needed as the reply queue fills
    // and empties. The price of edge triggering is that reading has to go on until EAGAIN, unless
    // the connection is paused or closing.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->id;
    {
      MutexLock l(conns_mu_);
      // Entered in the map before epoll knows the descriptor, so that CloseConn finds the
      // connection if the registration below fails.
      conns_.emplace(c->id, c);
    }
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      CloseConn(c, Sprintf("epoll: %s", std::strerror(errno)));
    }
  }
}

// Alternates parsing and reading until the socket is empty, the connection is paused or it is
// closed. The parsers return false once the connection is closing, and then nothing more may be
// read; true means they need more bytes or are paused.
void Server::OnReadable(const std::shared_ptr<Conn>& c) {
  // Parse what is buffered first (reading may have paused mid-buffer).
  for (;;) {
    if (c->phase == Conn::Phase::kHead) {
      if (!ParseHead(c)) return;
    }
    if (c->phase == Conn::Phase::kRpc) {
      if (!ParseCalls(c)) return;
    }
    if (c->phase == Conn::Phase::kClosing || c->paused.load()) return;
    // Compact; an idle connection keeps no buffer at all.
    if (c->in_pos == c->in.size()) {
      if (c->in.capacity() > 4096) {
        std::string().swap(c->in);
      } else {
        c->in.clear();
      }
      c->in_pos = 0;
    } else if (c->in_pos >= kReadChunk) {
      c->in.erase(0, c->in_pos);
      c->in_pos = 0;
    }
    // Read into the reactor's scratch buffer, keep only what came.
    const ssize_t n = recv(c->fd, read_buf_.data(), read_buf_.size(), 0);
    if (n > 0) {
      c->in.append(read_buf_.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The peer closed (or the connection broke).
    std::string why;
    if (n < 0) {
      why = std::strerror(errno);
    } else if (c->phase == Conn::Phase::kHead && c->in.size() > c->in_pos) {
      why = "closed before the request head was complete";
    } else if (c->mid_call) {
      why = "closed mid-call";
    }
    CloseConn(c, why);
    return;
  }
}

bool Server::ParseHead(const std::shared_ptr<Conn>& c) {
  const std::string_view buf = std::string_view(c->in).substr(c->in_pos);
  const size_t end = HeadEnd(buf);
  // Answers once and closes. close_when_flushed is set before Send so that whichever thread
  // empties the queue sees it; if the socket took everything at once, the connection is closed
  // right here. The result is false in every case, which stops the caller.
  auto finish = [&](std::string reply) {
    c->phase = Conn::Phase::kClosing;
    bool close_now = false;
    {
      MutexLock l(c->mu);
      c->close_when_flushed = true;
    }
    Send(c, std::move(reply), nullptr);
    {
      MutexLock l(c->mu);
      close_now = c->out.empty() || c->close_requested;
    }
    if (close_now) CloseConn(c, "");
    return false;
  };
  // With a limit of 100, 100 bytes without an empty line wait for more, 101 are refused, and so is
  // a head whose end lies at 101 or later even though it is complete.
  if (end == std::string_view::npos || end > opts_.max_head_bytes) {
    if (buf.size() <= opts_.max_head_bytes && end == std::string_view::npos) return true;
    opts_.logger->Warn("rpc: connection from %s: request head larger than %d bytes; closing",
                       c->peer, opts_.max_head_bytes).IgnoreError();
    return finish(HttpResponse(431, "Request Header Fields Too Large",
                               "text/plain; charset=utf-8", "431 Request Header Fields Too Large\n",
                               "", false));
  }
  auto req = ParseRequestLine(buf.substr(0, end));
  // Only the head is consumed. Calls that a client sent together with its CONNECT stay in the
  // buffer, and OnReadable parses them in the same pass.
  c->in_pos += end;
  if (!req.ok()) {
    opts_.logger->Warn("rpc: connection from %s: %s; closing", c->peer, req.status()).IgnoreError();
    return finish(HttpResponse(400, "Bad Request", "text/plain; charset=utf-8",
                               "400 Bad Request\n", "", false));
  }
  if (req->path == kRpcPath) {
    if (req->method == "CONNECT") {
      c->phase = Conn::Phase::kRpc;
      c->rpc_opened = true;
      c->connected = Clock::now();
      Send(c, std::string(kConnectedStatus) + "\n\n", nullptr);
      return true;
    }
    return finish(HttpResponse(405, "Method Not Allowed", "text/plain; charset=utf-8",
                               "405 must CONNECT\n", "Allow: CONNECT\r\n", false));
  }
  if (req->path == kDebugPath) {
    if (req->method == "GET" || req->method == "HEAD") {
      return finish(HttpResponse(200, "OK", "text/html; charset=utf-8", DebugPage(), "",
                                 req->method == "HEAD"));
    }
    return finish(HttpResponse(405, "Method Not Allowed", "text/plain; charset=utf-8",
                               "405 method not allowed\n", "Allow: GET, HEAD\r\n", false));
  }
  return finish(HttpResponse(404, "Not Found", "text/plain; charset=utf-8",
                             "404 page not found\n", "", false));
}

// Each turn takes one frame: a header if `hdr` is empty, otherwise the body that belongs to it. An
// incomplete frame leaves in_pos alone, so the next read tries it again from its prefix.
bool Server::ParseCalls(const std::shared_ptr<Conn>& c) {
  for (;;) {
    if (c->paused.load()) return true;
    const std::string_view buf = std::string_view(c->in).substr(c->in_pos);
    if (buf.empty()) return true;
    if (!c->mid_call) {
      // The clock starts at the first byte of the header and is not restarted for the body, so
      // frame_timeout covers both frames together.
      c->mid_call = true;
      c->call_started = Clock::now();
    }
    if (buf.size() < kFrameHeaderSize) return true;
    const bool want_body = c->hdr.has_value();
    const DecodeLimits& limits = want_body ? opts_.request_limits : opts_.header_limits;
    // Checked as soon as the 4 prefix bytes are there, so an oversized frame closes the connection
    // without its payload being collected first.
    auto len = DecodeFrameLength(reinterpret_cast<const unsigned char*>(buf.data()),
                                 limits.max_bytes);
    if (!len.ok()) {
      if (want_body) {
        CloseConn(c, Sprintf("request of %q: %s", c->hdr->ServiceMethod, len.status()));
      } else {
        CloseConn(c, Sprintf("call header: %s", len.status()));
      }
      return false;
    }
    // The subtraction cannot wrap, since at least 4 bytes are known to be present. With an
    // announced length of 10, 12 buffered bytes leave 8 and wait; 14 complete the frame.
    if (buf.size() - kFrameHeaderSize < *len) return true;
    const std::string_view payload = buf.substr(kFrameHeaderSize, *len);
    c->in_pos += kFrameHeaderSize + *len;

    if (!want_body) {
      auto rec = DecodeRecord(payload, opts_.header_limits);
      Result<CallHeader> hdr = rec.ok() ? CallHeaderFromRecord(*rec) : Result<CallHeader>(rec.status());
      if (!hdr.ok()) {
        CloseConn(c, Sprintf("bad call header: %s", hdr.status()));
        return false;
      }
      // The method is looked up while the header is at hand, but an unknown one is answered only
      // after its body has been read too.
      c->entry = nullptr;
      c->service = nullptr;
      auto m = methods_.find(std::string_view(hdr->ServiceMethod));
      if (m != methods_.end()) {
        c->entry = m->second.method;
        c->service = m->second.service;
      }
      c->hdr = std::move(*hdr);
      continue;
    }

    // A whole call: header and request body.
    CallHeader hdr = std::move(*c->hdr);
    c->hdr.reset();
    c->mid_call = false;
    c->got_call = true;
    c->last_activity.store(NowMs());
    if (c->entry == nullptr) {
      // Answer so that the peer learns why, then drop a peer that does not
      // speak this service.
      opts_.logger->Warn("rpc: connection from %s called unknown method %q; closing", c->peer,
                         hdr.ServiceMethod).IgnoreError();
      c->phase = Conn::Phase::kClosing;
      {
        MutexLock l(c->mu);
        c->close_when_flushed = true;
      }
      // Reply lowers this counter by one, so even a call that is never run has to be counted
      // first; otherwise the unsigned value would wrap.
      c->calls.fetch_add(1);
      Reply(c, hdr.ServiceMethod, hdr.Seq, kErrNoMethodPrefix + hdr.ServiceMethod, {});
      bool close_now;
      {
        MutexLock l(c->mu);
        close_now = c->out.empty() || c->close_requested;
      }
      if (close_now) CloseConn(c, "");
      return false;
    }
    MethodEntry* entry = c->entry;
    // Relaxed order is enough for a statistic. It is raised before admission and decoding, so
    // calls refused there are counted as well.
    entry->calls.fetch_add(1, std::memory_order_relaxed);
    c->calls.fetch_add(1);
    if (c->service->admission) {
      // Admission sees the raw payload on the reactor thread, before it is decoded: a refusal
      // saves the decoding and is answered as an error, and the connection goes on. A slow
      // admission function would hold up every connection.
      Status st = c->service->admission(hdr.ServiceMethod, payload);
      if (!st.ok()) {
        Reply(c, hdr.ServiceMethod, hdr.Seq, st.ToString().empty() ? "rpc: call refused" : st.ToString(), {});
        continue;
      }
    }
    auto req = DecodeRecord(payload, opts_.request_limits);
    if (!req.ok()) {
      // No Reply will follow for this call, so its count is taken back here.
      c->calls.fetch_sub(1);
      CloseConn(c, Sprintf("request of %q: %s", hdr.ServiceMethod, req.status()));
      return false;
    }
    bool quick = false;
    if (entry->on_reactor) {
      try {
        quick = entry->on_reactor(*req);
      } catch (const std::exception&) {
        quick = false;  // the call thread's run reports the method's own failure
      }
    }
    if (quick) {
      // Quick: answered here and now, without a hand-off to a call thread.
      RunCall(c, entry, hdr.ServiceMethod, hdr.Seq, *req);
    } else {
      {
        MutexLock l(jobs_mu_);
        // The job holds a reference, so the connection object outlives a close while the call
        // waits or runs. Several calls of one connection may run at the same time and finish in
        // any order; the sequence number tells the peer which one a reply answers.
        jobs_.push_back(Job{c, entry, std::move(hdr.ServiceMethod), hdr.Seq, std::move(*req)});
      }
      jobs_cv_.notify_one();
    }
    bool out_full;
    {
      MutexLock l(c->mu);
      out_full = c->out_bytes > kMaxQueuedReplyBytes;
    }
    // The pause takes effect at the next turn of the loop and leaves the unread bytes in the
    // buffer. Calls already under way still add their replies, so the queue can grow past the
    // bound.
    if (out_full || c->calls.load() >= opts_.max_calls_per_connection) c->paused.store(true);
  }
}

// Expired connections are collected under conns_mu_ and closed after it is released, because
// CloseConn takes that mutex itself. The nested locking here fixes the order: conns_mu_ first,
// then a connection's mu.
void Server::CheckDeadlines() {
  std::vector<std::pair<std::shared_ptr<Conn>, std::string>> expired;
  const auto now = Clock::now();
  const int64_t now_ms = NowMs();
  {
    MutexLock l(conns_mu_);
    for (auto& [id, c] : conns_) {
      std::string why;
      bool writing;
      {
        MutexLock cl(c->mu);
        writing = !c->out.empty();
        // Tested in every phase, so a peer that does not take its final answer is dropped as well.
        if (writing && now - c->out_since > opts_.write_timeout) {
          why = Sprintf("reply not taken within %d ms", Ms(opts_.write_timeout));
        }
      }
      if (why.empty()) {
        // One input deadline applies at a time: the head, a call in progress, the first call after
        // the CONNECT, or idleness. A connection counts as idle only with no call under way and no
        // reply queued, so a method that runs longer than idle_timeout does not lose its
        // connection.
        switch (c->phase) {
          case Conn::Phase::kHead:
            if (now - c->accepted > opts_.head_timeout) {
              why = Sprintf("no complete request head within %d ms", Ms(opts_.head_timeout));
            }
            break;
          case Conn::Phase::kRpc:
            if (c->mid_call) {
              if (now - c->call_started > opts_.frame_timeout) {
                why = Sprintf("call not complete within %d ms", Ms(opts_.frame_timeout));
              }
            } else if (!c->got_call) {
              if (now - c->connected > opts_.first_call_timeout) {
                why = Sprintf("no call within %d ms of the CONNECT", Ms(opts_.first_call_timeout));
              }
            } else if (c->calls.load() == 0 && !writing &&
                       now_ms - c->last_activity.load() > Ms(opts_.idle_timeout)) {
              why = Sprintf("idle for more than %d ms", Ms(opts_.idle_timeout));
            }
            break;
          case Conn::Phase::kClosing:
            break;
        }
      }
      if (!why.empty()) expired.emplace_back(c, std::move(why));
    }
  }
  for (auto& [c, why] : expired) CloseConn(c, why);
}

// Runs on the reactor thread only. Erasing the id acts as the gate: a second call finds nothing
// and returns, so the undelivered callbacks and the close listeners run once per connection.
void Server::CloseConn(const std::shared_ptr<Conn>& c, const std::string& why) {
  {
    MutexLock l(conns_mu_);
    if (conns_.erase(c->id) == 0) return;  // already closed
  }
  epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
  // Ends the traffic but keeps the descriptor number reserved until the last reference is gone.
  shutdown(c->fd, SHUT_RDWR);
  c->phase = Conn::Phase::kClosing;
  std::deque<Conn::Out> dropped;
  {
    MutexLock l(c->mu);
    // Marking the connection closed and taking its queue happen under one lock, so a reply is
    // either in `dropped` or is refused and undone by Send. The callbacks run after the lock is
    // released.
    c->closed = true;
    dropped.swap(c->out);
    c->out_bytes = 0;
  }
  if (!why.empty()) {
    opts_.logger->Warn("rpc: connection from %s: %s; closing", c->peer, why).IgnoreError();
  }
  for (auto& o : dropped) {
    if (o.undelivered) o.undelivered();
  }
  // rpc_opened is tested because the phase is already kClosing here. Connections that never
  // completed a CONNECT are not reported.
  if (c->rpc_opened) {
    for (const ConnectionClosed& listener : closed_listeners_) listener(c->id);
  }
}

// The entry is queued before the descriptor is written, so the reactor finds it when it wakes. The
// result of the write can be ignored: the reactor drains the list on every turn, at the latest
// after a tick.
void Server::Wake(const std::shared_ptr<Conn>& c) {
  {
    MutexLock l(wake_mu_);
    woken_.push_back(c);
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = write(wakefd_, &one, sizeof(one));
}

void Server::DrainWakeups() {
  std::vector<std::shared_ptr<Conn>> woken;
  {
    MutexLock l(wake_mu_);
    // Swapped out because handling an entry can call Wake again, which takes wake_mu_ and appends
    // to woken_.
    woken.swap(woken_);
  }
  for (auto& c : woken) {
    {
      MutexLock l(conns_mu_);
      if (conns_.count(c->id) == 0) continue;
    }
    bool close_now, out_full;
    {
      MutexLock l(c->mu);
      close_now = c->close_requested || (c->close_when_flushed && c->out.empty());
      out_full = c->out_bytes > kMaxQueuedReplyBytes;
    }
    if (close_now) {
      CloseConn(c, "");
      continue;
    }
    if (c->paused.load() && !out_full && c->calls.load() < opts_.max_calls_per_connection) {
      c->paused.store(false);
      OnReadable(c);
    }
  }
}

// ---- reply side ----

namespace {

// Appends the body frame of a reply: the response record, or an empty map
// when the call failed.
Status AppendBodyFrame(const std::string& error, const Server::Response& resp, std::string* out) {
  // The body follows the header frame already in `out`. A failed call gets an empty map, one byte
  // of payload; otherwise write_body takes precedence over the stored record. On failure the
  // buffer is cut back to `start`, which removes the reserved prefix too and keeps the header
  // frame.
  const size_t start = BeginFrame(out);
  Status st;
  if (!error.empty()) {
    CborWriter(out).Map(0);
  } else if (resp.write_body) {
    try {
      st = resp.write_body(out);
    } catch (const std::exception& e) {
      st = Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("rpc: cannot encode record: %s", e.what()));
    }
  } else {
    st = AppendRecord(resp.body, out);
  }
  if (!st.ok()) {
    out->resize(start);
    return st;
  }
  return EndFrame(out, start);
}

}  // namespace

void Server::Reply(const std::shared_ptr<Conn>& c, const std::string& method, uint64_t seq,
                   const std::string& error, Response resp) {
  // Each thread encodes its replies into one buffer it keeps, and the bytes
  // the socket takes at once are never copied: a small reply costs no
  // allocation.
  thread_local std::string buf;
  buf.clear();
  Status st = AppendReplyHeaderFrame(method, seq, error, &buf);
  if (st.ok()) st = AppendBodyFrame(error, resp, &buf);
  if (!st.ok()) {
    // The response cannot be sent (too large): the call fails instead, and
    // what it did is undone.
    opts_.logger->Error("rpc: reply to %s from %s: %s", method, c->peer, st).IgnoreError();
    // Undone here and then cleared, so that the callback is not passed on to Send and run a second
    // time. The buffer is cleared as well, because it may already hold a header that reports
    // success.
    if (resp.undelivered) resp.undelivered();
    resp.undelivered = nullptr;
    buf.clear();
    const std::string failed = st.ToString();
    st = AppendReplyHeaderFrame(method, seq, failed, &buf);
    if (st.ok()) st = AppendBodyFrame(failed, resp, &buf);
  }
  if (st.ok()) {
    Send(c, buf, std::move(resp.undelivered));
  } else {
    {
      MutexLock l(c->mu);
      // Not even the error could be encoded, so the peer would wait for nothing; the connection is
      // closed through the reactor instead.
      c->close_requested = true;
    }
    Wake(c);
  }
  // A buffer grown by a very large reply is not kept.
  if (buf.capacity() > kKeptReplyBuffer) std::string().swap(buf);
  c->last_activity.store(NowMs());
  // fetch_sub returns the old value: at a limit of 8, going from 8 leaves 7 and wakes a paused
  // connection. The activity time is stored before the count drops, so the idle check, which tests
  // the count first, does not see zero calls with an old time.
  const size_t left = c->calls.fetch_sub(1) - 1;
  if (c->paused.load() && left < opts_.max_calls_per_connection) Wake(c);
}

void Server::Send(const std::shared_ptr<Conn>& c, std::string_view bytes,
                  std::function<void()> undelivered) {
  std::vector<std::function<void()>> failed;
  bool wake = false;
  {
    MutexLock l(c->mu);
    if (c->closed) {
      // Kept aside and run after the lock is released, since the callback is foreign code and must
      // not run while `mu` is held.
      failed.push_back(std::move(undelivered));
    } else {
      size_t sent = 0;
      // Writing directly is allowed only when nothing is queued; otherwise these bytes would
      // overtake or split an earlier reply.
      if (c->out.empty() && !c->close_requested) {
        // Nothing waits before these bytes: the socket takes them now.
        sent = c->SendSomeLocked(bytes.data(), bytes.size());
      }
      // Handed to the system whole: delivered. Otherwise the rest waits (a
      // failed write leaves it queued, so that closing undoes it).
      if (sent < bytes.size()) {
        if (c->out.empty()) c->out_since = Clock::now();
        // If the socket takes 600 of 1000 bytes, 400 are copied and counted. No wake-up is needed
        // for them, because epoll reports the socket when it becomes writable again.
        c->out_bytes += bytes.size() - sent;
        c->out.push_back(Conn::Out{std::string(bytes.substr(sent)), 0, std::move(undelivered)});
      }
      wake = c->close_requested || (c->close_when_flushed && c->out.empty()) ||
             (c->paused.load() && c->out_bytes <= kMaxQueuedReplyBytes);
    }
  }
  for (auto& f : failed) {
    if (f) f();
  }
  if (wake) Wake(c);
}

size_t Server::Conn::SendSomeLocked(const char* p, size_t n) {
  size_t sent = 0;
  while (sent < n && !closed && !close_requested) {
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE, which would by
    // default end the process. MSG_DONTWAIT keeps a full socket from blocking the thread while it
    // holds the lock.
    const ssize_t k = send(fd, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      sent += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close_requested = true;
    shutdown(fd, SHUT_RDWR);
    break;
  }
  return sent;
}

void Server::Conn::FlushLocked() {
  while (!out.empty() && !closed && !close_requested) {
    Out& o = out.front();
    const size_t n = SendSomeLocked(o.bytes.data() + o.off, o.bytes.size() - o.off);
    o.off += n;
    out_bytes -= n;
    if (o.off < o.bytes.size()) break;  // the socket is full, or the write failed
    // Removing the entry discards its undelivered callback without running it: from here on the
    // reply counts as delivered.
    out.pop_front();                    // handed to the system whole: delivered
    out_since = Clock::now();
  }
}

void Server::WorkerLoop() {
  for (;;) {
    // Declared inside the loop so that the job and its reference to the connection are released
    // before the thread waits again. The request runs without jobs_mu_ held.
    std::optional<Job> job;
    {
      MutexLock l(jobs_mu_);
      jobs_cv_.wait(jobs_mu_, [&] {
        jobs_mu_.AssertHeld();
        return jobs_stop_ || !jobs_.empty();
      });
      // Stopping takes precedence over waiting jobs, so whatever is still queued is left for
      // Shutdown to discard.
      if (jobs_stop_) return;
      job.emplace(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    RunCall(job->conn, job->entry, job->method, job->seq, job->request);
  }
}

// Runs on a call thread or, for quick calls, on the reactor. A returned error and a standard
// exception both become error text, and the call ends in one Reply, which balances the count
// raised in ParseCalls.
void Server::RunCall(const std::shared_ptr<Conn>& c, MethodEntry* entry, const std::string& method,
                     uint64_t seq, const Record& request) {
  std::string error;
  Response response;
  try {
    Result<Response> r = entry->fn(c->ctx, request);
    if (r.ok()) {
      response = std::move(*r);
    } else {
      error = r.status().ToString();
      // An empty error text means success on the wire, so a failure without a text must be given
      // one.
      if (error.empty()) error = "rpc: call failed";
    }
  } catch (const std::exception& e) {
    error = Sprintf("rpc: %s failed: %s", method, e.what());
  }
  Reply(c, method, seq, error, std::move(response));
}

// ---- status ----

uint64_t Server::CallCount(const std::string& service_method) const {
  // Split at the last dot, as "Svc.Get" into "Svc" and "Get". An unknown service or method, or a
  // name without a dot, counts as 0.
  const auto dot = service_method.rfind('.');
  if (dot == std::string::npos) return 0;
  auto svc = services_.find(service_method.substr(0, dot));
  if (svc == services_.end()) return 0;
  auto m = svc->second.methods.find(service_method.substr(dot + 1));
  return m == svc->second.methods.end() ? 0 : m->second->calls.load(std::memory_order_relaxed);
}

size_t Server::OpenConnections() const {
  MutexLock l(conns_mu_);
  return conns_.size();
}

size_t Server::ThreadCount() const { return workers_.size() + (reactor_.joinable() ? 1 : 0); }

// Built on the reactor thread for each GET or HEAD of the debug path, so the tables need no lock
// as long as registration has ended. Names are escaped before they enter the page: "a<b" is shown
// through "a&lt;b".
std::string Server::DebugPage() const {
  std::string out =
      "<html>\n<head><title>Services</title></head>\n<body>\n<h1>Services</h1>\n";
  for (const auto& [service, entry] : services_) {
    out += Sprintf("<hr>\n<h2>Service %s</h2>\n<table border=\"1\" cellpadding=\"5\">\n"
                   "<tr><th align=\"center\">Method</th><th align=\"center\">Calls</th></tr>\n",
                   HtmlEscape(service));
    for (const auto& [name, m] : entry.methods) {
      out += Sprintf("<tr><td align=\"left\">%s.%s</td><td align=\"center\">%d</td></tr>\n",
                     HtmlEscape(service), HtmlEscape(name),
                     m->calls.load(std::memory_order_relaxed));
    }
    out += "</table>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace fl::common::rpc
