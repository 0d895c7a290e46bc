// The HTTP clients: libcurl exchanges over per-client pools of reusable
// transfers.
//
// Design. A pooled transfer is an easy handle added to a multi handle of its
// own; libcurl keeps a connection in the multi handle's cache when the
// exchange that used it ends cleanly, so the pair carries one live
// connection from one exchange to the next. Pairs are kept per host key
// (scheme, host, port, proxy): an exchange borrows the most recently
// returned pair for its key, or makes a fresh one, drives it on the calling
// thread only, and returns it when the transfer has ended cleanly. A
// transfer that failed, was cut short or may not be reused is destroyed
// with its connection. libcurl supports this: a handle is used by one
// thread at a time, and only name lookups and TLS sessions go through a
// share object, which libcurl allows across threads given the lock
// callbacks below. "Dropping the idle connections" destroys the idle pairs
// and starts a new generation, so pairs still out in exchanges are
// destroyed rather than pooled when they come back. A client without reuse
// keeps no connection: its transfers close theirs when they end and always
// open a new one (FORBID_REUSE and FRESH_CONNECT), and only the bare pairs
// are kept as spares, so that an exchange does not pay for setting up and
// tearing down libcurl's handles and buffers.
//
// Idle connections. A client keeps at most `max_idle_connections` idle
// per host and `max_idle_connections_per_client` in all; a connection
// coming back to a full pool closes the one idle longest. One reaper thread
// per process visits every live pool in the background and closes what
// should not be kept: connections idle past `idle_timeout`, and
// connections whose socket is readable, which on an idle HTTP/1.1
// connection means the peer closed it (its socket would otherwise sit in
// CLOSE_WAIT, holding a descriptor, until the next reuse attempt). The
// reaper looks at a transfer only while it lies idle in the pool, under
// the pool's lock, and closes it after letting go of the lock.
//
// Execute pumps the multi handle until the response headers are in; each
// Read of the response body pumps it again. While a Read waits, the write
// callback copies straight into the reader's buffer and only keeps what
// does not fit; when the reader falls behind by more than a bounded buffer
// the transfer pauses, so memory per response stays bounded whatever the
// body size.
//
// Resends. libcurl sends a request again on a fresh connection when a
// reused connection dies before any byte of the answer. One exchange is
// one request on the wire here: the socket callback refuses to open a
// connection once the request has been written, which fails the exchange
// with kUnavailable.
//
// Time-outs enforced here (not by libcurl, because libcurl's own clocks
// keep running while a transfer is paused for a slow reader): the
// whole-exchange deadline, the wait for response headers after the request
// has been written, and the no-progress limit on reads and writes. The
// connect time-out is libcurl's.
//
// Nothing thrown crosses libcurl: every callback catches what it can throw
// (std::bad_alloc included) and fails its exchange with it, and Execute
// turns anything else into an error of that one exchange.
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "qmx/http/http.h"
#include "qmx/http/transport_options.h"
#include "utils/strformat.h"
#include "utils/thread_annotations.h"

namespace fl::qmx::http {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kRedirectDrainBytes = 2048;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Name-lookup and TLS-session caches shared by the transfers of one client.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  // Runs after every handle using the share is gone.
  ~Share() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) FL_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) FL_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr size_t kLocks = static_cast<size_t>(CURL_LOCK_DATA_LAST);

  CURLSH* share_;
  Mutex mu_[kLocks];
};

// One reusable transfer: an easy handle and the multi handle that drives it
// and caches its connection. Used by one thread at a time.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;          // host key it connects to
  uint64_t generation = 0;  // pool generation it was made in
  // While idle in the pool: the socket of its cached connection (none
  // known: CURL_SOCKET_BAD) and when it is due to be closed.
  curl_socket_t socket = CURL_SOCKET_BAD;
  SteadyClock::time_point idle_until{};
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  // Closes the cached connection, if any. The easy handle is never inside
  // the multi handle here.
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

}  // namespace

// The pool of one client. Shared by the client and its open exchanges, so
// it lives until the last of them is gone.
struct Client::Pool {
  explicit Pool(bool reuse) : reuse(reuse) {}

  // An idle transfer for `key`, or a fresh one; null when libcurl cannot
  // allocate one.
  std::unique_ptr<Handles> Borrow(const std::string& key) FL_EXCLUDES(mu) {
    {
      MutexLock l(mu);
      if (reuse) {
        auto it = idle.find(key);
        if (it != idle.end() && !it->second.empty()) {
          std::unique_ptr<Handles> h = std::move(it->second.back());
          it->second.pop_back();
          --idle_count;
          return h;
        }
      } else if (!spare.empty()) {
        std::unique_ptr<Handles> h = std::move(spare.back());
        spare.pop_back();
        h->key = key;
        return h;
      }
    }
    auto h = std::make_unique<Handles>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    if (h->multi == nullptr || h->easy == nullptr) return nullptr;
    handles_made.fetch_add(1, std::memory_order_relaxed);
    // One connection per transfer: a cached connection that died is
    // replaced, never joined by a second one.
    curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, 1L);
    if (share.get() != nullptr) curl_easy_setopt(h->easy, CURLOPT_SHARE, share.get());
    h->key = key;
    {
      MutexLock l(mu);
      h->generation = generation;
    }
    return h;
  }

  // Takes back a transfer that ended cleanly, to be closed by the reaper
  // once idle for `limits.idle_timeout`. With reuse on it is kept with its
  // connection unless the idle connections were dropped since it was
  // borrowed; when its host already has `max_idle_connections` idle
  // transfers, the oldest of that host goes, and when the client already
  // has `max_idle_connections_per_client`, the oldest of any host. With
  // reuse off its connection is already closed (see Exchange::Start) and
  // the bare handles are kept as spares, within the same two bounds, to
  // spare the next exchange their set-up.
  void Return(std::unique_ptr<Handles> h, const TransportLimits& limits) FL_EXCLUDES(mu) {
    const long per_host = limits.max_idle_connections;
    const long per_client = limits.max_idle_connections_per_client;
    h->idle_until = SteadyClock::now() + limits.idle_timeout;
    std::unique_ptr<Handles> evicted;  // destroyed outside the lock
    bool over_bound = false;           // a kept connection made room
    {
      MutexLock l(mu);
      if (h->generation != generation || per_host <= 0 || per_client <= 0) {
        evicted = std::move(h);
      } else if (!reuse) {
        if (static_cast<long>(spare.size()) >= std::min(per_host, per_client)) {
          evicted = std::move(h);
        } else {
          spare.push_back(std::move(h));
        }
      } else {
        auto& list = idle[h->key];
        if (static_cast<long>(list.size()) >= per_host) {
          evicted = std::move(list.front());
          list.erase(list.begin());
          --idle_count;
        } else if (static_cast<long>(idle_count) >= per_client) {
          evicted = TakeOldestIdle();
        }
        over_bound = evicted != nullptr;
        list.push_back(std::move(h));
        ++idle_count;
      }
    }
    if (over_bound) idle_closed.fetch_add(1, std::memory_order_relaxed);
  }

  // Closes the idle connections due to go (see SetIdleReapIntervalForTesting)
  // and spare handles idle past their time.
  void Reap(SteadyClock::time_point now) FL_EXCLUDES(mu) {
    std::vector<std::unique_ptr<Handles>> closing;  // destroyed outside the lock
    {
      MutexLock l(mu);
      // One poll for every idle socket of this pool; nothing waits.
      std::vector<pollfd> fds;
      for (const auto& [key, list] : idle) {
        for (const auto& h : list) {
          if (h->socket != CURL_SOCKET_BAD) fds.push_back(pollfd{h->socket, POLLIN, 0});
        }
      }
      if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) < 0) {
        for (pollfd& p : fds) p.revents = 0;  // no word on the peers this time
      }
      size_t next_fd = 0;
      for (auto it = idle.begin(); it != idle.end();) {
        auto& list = it->second;
        size_t kept = 0;
        for (auto& h : list) {
          bool peer_gone = false;
          if (h->socket != CURL_SOCKET_BAD) peer_gone = fds[next_fd++].revents != 0;
          if (peer_gone || now >= h->idle_until) {
            closing.push_back(std::move(h));
          } else {
            list[kept++] = std::move(h);
          }
        }
        idle_count -= list.size() - kept;
        list.resize(kept);
        it = list.empty() ? idle.erase(it) : std::next(it);
      }
      const size_t connections = closing.size();
      std::erase_if(spare, [&](std::unique_ptr<Handles>& h) {
        if (now < h->idle_until) return false;
        closing.push_back(std::move(h));
        return true;
      });
      idle_closed.fetch_add(connections, std::memory_order_relaxed);
    }
  }

  // Closes every idle connection; transfers out now are not pooled again.
  void DropIdle() FL_EXCLUDES(mu) {
    std::unordered_map<std::string, std::vector<std::unique_ptr<Handles>>> old;
    std::vector<std::unique_ptr<Handles>> old_spare;
    {
      MutexLock l(mu);
      old.swap(idle);
      old_spare.swap(spare);
      idle_count = 0;
      ++generation;
    }
    pool_flushes.fetch_add(1, std::memory_order_relaxed);
  }

  uint64_t IdleCount() const FL_EXCLUDES(mu) {
    MutexLock l(mu);
    return idle_count;
  }

  // Takes the idle transfer due to go first, of any host; the caller has
  // checked that one is idle.
  std::unique_ptr<Handles> TakeOldestIdle() FL_REQUIRES(mu) {
    std::vector<std::unique_ptr<Handles>>* oldest = nullptr;
    for (auto& [key, list] : idle) {
      if (!list.empty() &&
          (oldest == nullptr || list.front()->idle_until < oldest->front()->idle_until)) {
        oldest = &list;
      }
    }
    if (oldest == nullptr) return nullptr;
    std::unique_ptr<Handles> h = std::move(oldest->front());
    oldest->erase(oldest->begin());
    --idle_count;
    return h;
  }

  const bool reuse;
  // Declared before the idle lists, so it is destroyed after every handle.
  Share share;
  mutable Mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Handles>>> idle FL_GUARDED_BY(mu);
  uint64_t idle_count FL_GUARDED_BY(mu) = 0;
  uint64_t generation FL_GUARDED_BY(mu) = 0;
  // Without reuse: handles whose transfer ended cleanly, connection closed.
  std::vector<std::unique_ptr<Handles>> spare FL_GUARDED_BY(mu);

  std::atomic<uint64_t> exchanges{0};
  std::atomic<uint64_t> new_connections{0};
  std::atomic<uint64_t> pool_flushes{0};
  std::atomic<uint64_t> resends_refused{0};
  std::atomic<uint64_t> handles_made{0};
  std::atomic<uint64_t> idle_closed{0};
};

namespace {

// The process's reaper of idle connections (see the file comment). Made on
// the first client and never destroyed, so it outlives every client and
// every thread at exit. It holds the pools weakly: a pool still goes with
// its client and last exchange, and one that is gone is forgotten.
class IdleReaper {
 public:
  static IdleReaper& Get() {
    static IdleReaper* const kReaper = new IdleReaper();
    return *kReaper;
  }

  // Puts `pool` in the reaper's rounds. Starts the thread on first use; if
  // the thread cannot be made, the pools wait for the next client to try
  // again, and until then libcurl's own check still keeps a connection idle
  // too long from being reused.
  void Add(const std::shared_ptr<Client::Pool>& pool) FL_EXCLUDES(mu_) {
    MutexLock l(mu_);
    pools_.push_back(pool);
    if (started_) return;
    try {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
  }

  void SetInterval(std::chrono::milliseconds interval) FL_EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      interval_ = interval;
    }
    wake_.notify_all();
  }

 private:
  IdleReaper() = default;

  [[noreturn]] void Run() FL_EXCLUDES(mu_) {
    for (;;) {
      std::vector<std::shared_ptr<Client::Pool>> live;
      {
        MutexLock l(mu_);
        wake_.wait_for(mu_, interval_);
        live.reserve(pools_.size());
        std::erase_if(pools_, [&](const std::weak_ptr<Client::Pool>& w) {
          std::shared_ptr<Client::Pool> p = w.lock();
          if (p == nullptr) return true;
          live.push_back(std::move(p));
          return false;
        });
      }
      const SteadyClock::time_point now = SteadyClock::now();
      for (const auto& p : live) p->Reap(now);
    }
  }

  Mutex mu_;
  std::condition_variable_any wake_;
  std::vector<std::weak_ptr<Client::Pool>> pools_ FL_GUARDED_BY(mu_);
  std::chrono::milliseconds interval_ FL_GUARDED_BY(mu_){5000};
  bool started_ FL_GUARDED_BY(mu_) = false;
};

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr)))
      return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool IsValidHost(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || std::strchr("/?#@\\", c) != nullptr) return false;
  }
  return true;
}

// `text` with every byte for which `keep` is false written as %XX.
template <typename Keep>
std::string PercentEncode(std::string_view text, Keep keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A request target taken as written, with only the bytes that may not stand
// in a request line percent-encoded (existing escapes stay as they are).
std::string EscapeRawTarget(std::string_view target) {
  return PercentEncode(target, [](unsigned char c) {
    return c > 0x20 && c < 0x7f && std::strchr("\"#<>\\^`{|}", c) == nullptr;
  });
}

// Path escaping for the wire: unreserved characters and $&+,/:;=@ stay,
// everything else (including "?", "%" and spaces) becomes %XX.
std::string EscapePath(std::string_view path) {
  return PercentEncode(path, [](unsigned char c) {
    return c != 0 && (std::isalnum(c) || std::strchr("-_.~$&+,/:;=@", c) != nullptr);
  });
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// What goes on the wire for one exchange.
struct Target {
  std::string url;   // scheme://host/escaped-path?query
  std::string host;  // "Host" header text
  std::string key;   // pool key: scheme, host and proxy
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // as written
  std::string proxy;
  std::shared_ptr<ReadCloser> body;  // null: no body
  int64_t length = 0;                // > 0 known, < 0 chunked (with body)
};

std::string PoolKey(std::string_view url, std::string_view proxy) {
  // scheme://host[:port] of the URL; the path starts at the first "/"
  // after "://".
  size_t start = url.find("://");
  size_t end = start == std::string_view::npos ? url.size() : url.find('/', start + 3);
  std::string key(url.substr(0, end == std::string_view::npos ? url.size() : end));
  key += " ";
  key += proxy;
  return key;
}

Status TransportError(CURLcode rc, const char* text) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Status::Error(ErrorCode::kDeadlineExceeded, text);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return Status::Error(ErrorCode::kUnavailable, text);
    case CURLE_OUT_OF_MEMORY:
      return Status::Error(ErrorCode::kResourceExhausted, text);
    default:
      return Status::Error(text);
  }
}

// One exchange on a borrowed transfer; also the response body stream.
class Exchange final : public ReadCloser {
 public:
  Exchange(std::shared_ptr<Client::Pool> pool, const ClientOptions& options,
           const TransportLimits& limits, std::optional<SteadyClock::time_point> deadline)
      : pool_(std::move(pool)),
        reuse_(options.reuse_connections),
        limits_(limits),
        deadline_(deadline) {}
  ~Exchange() override { Release(false); }

  // Sets up the transfer; an error means nothing was sent.
  Status Start(const Target& t);
  // Drives the exchange until the final response headers are in. An error
  // is a transport error.
  Status AwaitHeaders(Response* out);
  // Marks the connection as not to be reused.
  void ForbidReuse() {
    forbid_reuse_ = true;
    if (h_ != nullptr) curl_easy_setopt(h_->easy, CURLOPT_FORBID_REUSE, 1L);
  }

  Result<size_t> Read(char* buf, size_t n) override;
  void Close() override {
    closed_ = true;
    Release(false);
    buf_.clear();
    buf_.shrink_to_fit();
    off_ = 0;
  }

 private:
  static size_t HeaderCb(char* data, size_t size, size_t n, void* user);
  static size_t WriteCb(char* data, size_t size, size_t n, void* user);
  static size_t ReadCb(char* data, size_t size, size_t n, void* user);
  static int DebugCb(CURL*, curl_infotype type, char*, size_t, void* user);
  static int SockoptCb(void* user, curl_socket_t, curlsocktype purpose);
  static curl_socket_t OpenSocketCb(void* user, curlsocktype purpose, curl_sockaddr* addr);

  size_t HeaderLine(std::string_view line, size_t len);
  size_t Write(const char* data, size_t len);
  size_t Buffered() const { return buf_.size() - off_; }
  // Runs the transfer until `ready()` holds or the transfer ends.
  template <typename Ready>
  void Pump(Ready ready);
  // Records the end of the transfer.
  void Finish(CURLcode rc);
  // Ends the transfer with `error` (a time-out or a fault found here).
  void Abort(Status error) {
    if (done_) return;
    error_ = std::move(error);
    done_ = true;
    Release(false);
  }
  // Fails an answer whose headers are in (the transfer may have ended).
  Status Refuse(Status error) {
    Abort(error);
    error_ = error;
    return error;
  }
  // The socket of the connection a finished transfer leaves in its multi
  // handle's cache; CURL_SOCKET_BAD when none is kept.
  static curl_socket_t KeptSocket(CURL* easy);
  // Ends this exchange's use of the transfer: returns it to the pool when
  // `keep`, else destroys it (an unfinished transfer loses its connection).
  void Release(bool keep);
  std::optional<Status> CheckTimers(SteadyClock::time_point now);
  void Progress() { last_progress_ = SteadyClock::now(); }

  std::shared_ptr<Client::Pool> pool_;
  const bool reuse_;
  const TransportLimits limits_;
  const std::optional<SteadyClock::time_point> deadline_;

  std::unique_ptr<Handles> h_;
  bool in_multi_ = false;
  bool forbid_reuse_ = false;
  // PUT or POST: a refused write (status 400 or above) never gives its
  // connection back, even when it ends before the caller sees the status.
  bool is_write_ = false;
  curl_slist* slist_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  // Request body.
  std::shared_ptr<ReadCloser> body_;
  int64_t length_ = 0;
  int64_t sent_ = 0;
  bool sends_body_ = false;
  bool request_sent_ = false;  // the request head went out
  std::optional<SteadyClock::time_point> written_at_;

  // Response.
  int status_ = 0;
  std::string status_text_;
  std::string protocol_;
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t header_bytes_ = 0;
  bool headers_done_ = false;
  bool opened_socket_ = false;  // a new connection was made (not reused)
  uint64_t received_ = 0;

  std::string buf_;  // unread body bytes are buf_[off_..]
  size_t off_ = 0;
  bool paused_ = false;
  // The caller's buffer while a Read waits: the write callback fills
  // dst_[0..dst_len_) of dst_cap_ bytes before anything goes to buf_.
  char* dst_ = nullptr;
  size_t dst_cap_ = 0;
  size_t dst_len_ = 0;

  SteadyClock::time_point started_;
  SteadyClock::time_point last_progress_;
  bool done_ = false;
  bool closed_ = false;
  Status callback_error_;  // a fault found inside a callback
  Status error_;           // the transfer's final error, if any
};

Status Exchange::Start(const Target& t) {
  h_ = pool_->Borrow(t.key);
  if (h_ == nullptr) {
    return Status::Error(ErrorCode::kResourceExhausted, "cannot allocate an HTTP transfer");
  }
  body_ = t.body;
  length_ = t.length;
  sends_body_ = body_ != nullptr && length_ != 0;
  is_write_ = t.method == "PUT" || t.method == "POST";

  auto has = [&](std::string_view name) {
    return std::any_of(t.headers.begin(), t.headers.end(),
                       [&](const auto& h) { return EqualsFold(h.first, name); });
  };
  for (const auto& [name, value] : t.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    slist_ = curl_slist_append(slist_, line.c_str());
  }
  slist_ = curl_slist_append(slist_, ("Host: " + t.host).c_str());
  // libcurl's own defaults are not ours to send: no Accept unless asked,
  // and "Expect: 100-continue" only when the caller set it.
  if (!has("Accept")) slist_ = curl_slist_append(slist_, "Accept:");
  if (!has("Expect")) slist_ = curl_slist_append(slist_, "Expect:");
  if (!reuse_ && !has("Connection")) slist_ = curl_slist_append(slist_, "Connection: close");

  // A pooled transfer comes back with every option at its default (see
  // Release); its cached connection and the share stay.
  CURL* e = h_->easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keep-alive probes serve connections that wait in the pool; one closed
  // after its exchange is spared the socket options.
  if (reuse_) curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!reuse_) {
    // The connection closes when the transfer ends, and the transfer never
    // takes a cached one: a spare handle comes back without a connection,
    // and every exchange opens its own.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  // A pooled connection idle longer than the idle time-out is not used again
  // (should the reaper not have closed it yet).
  curl_easy_setopt(
      e, CURLOPT_MAXAGE_CONN,
      std::max(1L, static_cast<long>(
                       std::chrono::ceil<std::chrono::seconds>(limits_.idle_timeout).count())));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);
  // An empty proxy also keeps libcurl from taking one from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::HeaderCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::WriteCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Exchange::DebugCb);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);  // feeds DebugCb only
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Exchange::SockoptCb);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OpenSocketCb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);

  if (t.method == "PUT" || t.method == "POST" || sends_body_) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_off_t size = sends_body_ ? (length_ > 0 ? length_ : -1) : 0;
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::ReadCb);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    if (t.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  } else if (t.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }

  if (curl_multi_add_handle(h_->multi, e) != CURLM_OK) {
    Release(false);
    return Status::Error("cannot start an HTTP transfer");
  }
  in_multi_ = true;
  started_ = SteadyClock::now();
  last_progress_ = started_;
  return Status::OK();
}

size_t Exchange::HeaderCb(char* data, size_t size, size_t n, void* user) {
  auto* self = static_cast<Exchange*>(user);
  size_t len = size * n;
  try {
    return self->HeaderLine(std::string_view(data, len), len);
  } catch (const std::exception& ex) {
    self->callback_error_ =
        Status::Error(ErrorCode::kResourceExhausted, std::string("response headers: ") + ex.what());
    return 0;
  }
}

size_t Exchange::HeaderLine(std::string_view line, size_t len) {
  Progress();
  if (headers_done_) return len;  // trailers of a chunked body
  header_bytes_ += len;
  if (header_bytes_ > limits_.max_response_header_bytes) {
    callback_error_ = Status::Error(ErrorCode::kResourceExhausted,
                                    Sprintf("server response headers exceeded %d bytes; aborted",
                                            limits_.max_response_header_bytes));
    return 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    protocol_ = std::string(line.substr(0, sp));
    std::string rest = sp == std::string_view::npos ? "" : TrimSpace(line.substr(sp + 1));
    status_text_ = rest;
    int code = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
    status_ = code;
    headers_.clear();
  } else if (line.empty()) {
    // The end of an interim (1xx) block starts another wait for the real one.
    if (status_ >= 200) headers_done_ = true;
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!headers_.empty()) headers_.back().second += " " + TrimSpace(line);
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers_.emplace_back(CanonicalHeaderKey(TrimSpace(line.substr(0, colon))),
                            TrimSpace(line.substr(colon + 1)));
    }
  }
  return len;
}

size_t Exchange::WriteCb(char* data, size_t size, size_t n, void* user) {
  auto* self = static_cast<Exchange*>(user);
  try {
    return self->Write(data, size * n);
  } catch (const std::exception& ex) {
    self->callback_error_ =
        Status::Error(ErrorCode::kResourceExhausted, std::string("response body: ") + ex.what());
    return 0;  // anything but the length fails the transfer
  }
}

size_t Exchange::Write(const char* data, size_t len) {
  Progress();
  // A waiting reader takes the bytes straight into its buffer.
  size_t direct = 0;
  if (dst_ != nullptr && Buffered() == 0) {
    direct = std::min(len, dst_cap_ - dst_len_);
    std::memcpy(dst_ + dst_len_, data, direct);
    dst_len_ += direct;
    received_ += direct;
    if (direct == len) return len;
  } else if (Buffered() > 0 && Buffered() + len > limits_.body_buffer_bytes) {
    // The reader is behind: hold the transfer until it catches up. libcurl
    // keeps this chunk and hands it over again after the unpause.
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // What the reader has not asked for yet (at most one chunk beyond the
  // bound above) waits here.
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  buf_.append(data + direct, len - direct);
  received_ += len - direct;
  return len;
}

size_t Exchange::ReadCb(char* data, size_t size, size_t n, void* user) {
  auto* self = static_cast<Exchange*>(user);
  size_t want = size * n;
  if (!self->sends_body_) return 0;
  if (self->length_ > 0) {
    want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(want), self->length_ - self->sent_));
    if (want == 0) {
      self->written_at_ = SteadyClock::now();
      return 0;
    }
  }
  Result<size_t> got = Status::OK();
  try {
    got = self->body_->Read(data, want);
  } catch (const std::exception& ex) {
    got = Status::Error(std::string("request body: ") + ex.what());
  }
  if (!got.ok()) {
    self->callback_error_ = got.status();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    if (self->length_ > 0) {
      self->callback_error_ = Status::Error(
          Sprintf("http: ContentLength=%d with Body length %d", self->length_, self->sent_));
      return CURL_READFUNC_ABORT;
    }
    self->written_at_ = SteadyClock::now();
    return 0;
  }
  self->sent_ += static_cast<int64_t>(*got);
  self->Progress();
  if (self->length_ > 0 && self->sent_ == self->length_) self->written_at_ = SteadyClock::now();
  return *got;
}

int Exchange::DebugCb(CURL*, curl_infotype type, char*, size_t, void* user) {
  auto* self = static_cast<Exchange*>(user);
  if (type == CURLINFO_HEADER_OUT) {
    self->Progress();
    self->request_sent_ = true;
    // Without a body the request is written once its header block is.
    if (!self->sends_body_) self->written_at_ = SteadyClock::now();
  }
  return 0;
}

int Exchange::SockoptCb(void* user, curl_socket_t, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Exchange*>(user)->opened_socket_ = true;
  return CURL_SOCKOPT_OK;
}

curl_socket_t Exchange::OpenSocketCb(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* self = static_cast<Exchange*>(user);
  if (self->request_sent_) {
    // The request went out on a kept-alive connection that died before
    // answering; libcurl wants to send it again on a new one.
    self->callback_error_ =
        Status::Error(ErrorCode::kUnavailable,
                      "connection closed after the request was sent and before any answer; "
                      "not sent again");
    self->pool_->resends_refused.fetch_add(1, std::memory_order_relaxed);
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

std::optional<Status> Exchange::CheckTimers(SteadyClock::time_point now) {
  using std::chrono::duration_cast;
  if (deadline_ && now >= *deadline_) {
    auto ms = duration_cast<milliseconds>(now - started_).count();
    return Status::Error(
        ErrorCode::kDeadlineExceeded,
        Sprintf("Operation timed out after %d milliseconds with %d bytes received", ms, received_));
  }
  if (!headers_done_ && written_at_ && limits_.response_header_timeout.count() > 0 &&
      now - *written_at_ >= limits_.response_header_timeout) {
    return Status::Error(ErrorCode::kDeadlineExceeded,
                         Sprintf("timeout awaiting response headers after %d milliseconds",
                                 limits_.response_header_timeout.count()));
  }
  if (limits_.stall_timeout.count() > 0 && now - last_progress_ >= limits_.stall_timeout) {
    return Status::Error(
        ErrorCode::kDeadlineExceeded,
        Sprintf("Operation too slow: no data transferred in the last %d milliseconds",
                limits_.stall_timeout.count()));
  }
  return std::nullopt;
}

template <typename Ready>
void Exchange::Pump(Ready ready) {
  while (!done_ && !ready()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h_->multi, &running);
    if (mc != CURLM_OK) {
      Abort(Status::Error(curl_multi_strerror(mc)));
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h_->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        Finish(msg->data.result);
        break;  // the handles may be gone now
      }
    }
    if (done_ || ready()) return;

    auto now = SteadyClock::now();
    if (auto err = CheckTimers(now)) {
      Abort(*err);
      return;
    }
    // Sleep until the socket is ready, libcurl wants to run, or the
    // nearest of our own timers is due.
    auto next = now + milliseconds(1000);
    if (limits_.stall_timeout.count() > 0)
      next = std::min(next, last_progress_ + limits_.stall_timeout);
    if (deadline_) next = std::min(next, *deadline_);
    if (!headers_done_ && written_at_ && limits_.response_header_timeout.count() > 0)
      next = std::min(next, *written_at_ + limits_.response_header_timeout);
    long wait = static_cast<long>(std::chrono::duration_cast<milliseconds>(next - now).count() + 1);
    long curl_wait = -1;
    curl_multi_timeout(h_->multi, &curl_wait);
    if (curl_wait >= 0) wait = std::min(wait, curl_wait);
    wait = std::clamp(wait, 0L, 1000L);
    if (wait > 0) curl_multi_poll(h_->multi, nullptr, 0, static_cast<int>(wait), nullptr);
  }
}

curl_socket_t Exchange::KeptSocket(CURL* easy) {
  curl_socket_t s = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK) return CURL_SOCKET_BAD;
  return s;
}

void Exchange::Finish(CURLcode rc) {
  if (done_) return;
  done_ = true;
  if (rc != CURLE_OK) {
    if (!callback_error_.ok()) {
      error_ = callback_error_;
    } else {
      error_ = TransportError(rc, errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc));
    }
  }
  // Hand the connection back to the pool (or close it) right away rather
  // than when the reader closes the body.
  Release(rc == CURLE_OK && !forbid_reuse_ && !(is_write_ && status_ >= 400));
}

void Exchange::Release(bool keep) {
  if (h_ != nullptr) {
    // The kept connection's socket, for the reaper's liveness check; libcurl
    // finds it only while the transfer is still in its multi handle.
    if (keep) h_->socket = KeptSocket(h_->easy);
    if (in_multi_) curl_multi_remove_handle(h_->multi, h_->easy);
    in_multi_ = false;
    if (keep) {
      // Nothing of this exchange (callbacks, header list, buffers) stays
      // reachable from the idle handle; its connection and share do.
      curl_easy_reset(h_->easy);
      pool_->Return(std::move(h_), limits_);
    } else {
      h_.reset();
    }
  }
  if (slist_ != nullptr) {
    curl_slist_free_all(slist_);
    slist_ = nullptr;
  }
  body_.reset();
}

Status Exchange::AwaitHeaders(Response* out) {
  Pump([this] { return headers_done_; });
  if (!headers_done_) {
    if (error_.ok())
      error_ = Status::Error(ErrorCode::kUnavailable,
                             "server closed the connection before sending response headers");
    return error_;
  }
  pool_->exchanges.fetch_add(1, std::memory_order_relaxed);
  if (opened_socket_) pool_->new_connections.fetch_add(1, std::memory_order_relaxed);
  // A length that cannot be trusted would make the body's end guesswork:
  // refuse the answer rather than hand on a body of unknown extent.
  int64_t content_length = -1;
  std::optional<std::string> first_length;
  for (const auto& [name, value] : headers_) {
    if (name != "Content-Length") continue;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || v < 0) {
      return Refuse(Status::Error(Sprintf("bad Content-Length %q", value)));
    }
    if (first_length && *first_length != value) {
      return Refuse(Status::Error("http: message cannot contain multiple Content-Length headers"));
    }
    first_length = value;
    content_length = v;
  }
  out->SetStatus(status_, status_text_, protocol_);
  for (const auto& [name, value] : headers_) out->AddHeader(name, value);
  out->SetContentLength(content_length);
  return Status::OK();
}

Result<size_t> Exchange::Read(char* buf, size_t n) {
  if (closed_) return Status::Error("http: read on closed response body");
  if (n == 0) return size_t{0};
  if (Buffered() == 0 && !done_) {
    if (deadline_ && SteadyClock::now() >= *deadline_) {
      if (auto err = CheckTimers(SteadyClock::now())) Abort(*err);
    }
    // From here the transfer writes straight into `buf` (the unpause below
    // may already hand over the chunk it held back).
    dst_ = buf;
    dst_cap_ = n;
    dst_len_ = 0;
    if (!done_ && paused_) {
      // Time spent waiting for this reader is not a stall of the peer.
      Progress();
      paused_ = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);
    }
    Pump([this] { return dst_len_ > 0 || Buffered() > 0; });
    dst_ = nullptr;
    if (dst_len_ > 0) return dst_len_;
  }
  if (Buffered() > 0) {
    size_t k = std::min(n, Buffered());
    std::memcpy(buf, buf_.data() + off_, k);
    off_ += k;
    return k;
  }
  if (!error_.ok()) return error_;
  return size_t{0};
}

// Builds the wire form of `req`, refusing what cannot be sent safely.
Result<Target> BuildTarget(const Request& req) {
  Target t;
  std::string scheme = req.Protocol();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return Status::Error(Sprintf("unsupported protocol scheme %q", req.Protocol()));
  }
  if (!IsValidHost(req.Host())) return Status::Error(Sprintf("invalid host %q", req.Host()));
  if (!IsToken(req.Method())) return Status::Error(Sprintf("invalid method %q", req.Method()));
  if (!req.RawTarget().empty()) {
    if (req.RawTarget().front() != '/') {
      return Status::Error(ErrorCode::kInvalidArgument,
                           Sprintf("request target %q does not begin with \"/\"", req.RawTarget()));
    }
    t.url = scheme + "://" + req.Host() + EscapeRawTarget(req.RawTarget());
  } else {
    std::string path = req.Uri().empty() ? "/" : EscapePath(req.Uri());
    if (path.front() != '/') path.insert(path.begin(), '/');
    t.url = scheme + "://" + req.Host() + path;
    std::string query = req.QueryString();
    if (!query.empty()) t.url += "?" + query;
  }
  t.host = req.Host();
  t.method = req.Method();
  for (const auto& [name, value] : req.Headers()) {
    if (!IsToken(name)) return Status::Error(Sprintf("invalid header field name %q", name));
    if (!IsValidHeaderValue(value)) {
      return Status::Error(Sprintf("invalid header field value for %q", name));
    }
    // The wire's Host, length and framing come from the request itself.
    if (EqualsFold(name, "Host") || EqualsFold(name, "Content-Length") ||
        EqualsFold(name, "Transfer-Encoding")) {
      continue;
    }
    t.headers.emplace_back(name, value);
  }
  t.proxy = req.ProxyUrl();
  t.key = PoolKey(t.url, t.proxy);
  if (req.Length() > 0 && req.Body() == nullptr) {
    return Status::Error(Sprintf("http: Request.ContentLength=%d with nil Body", req.Length()));
  }
  if (req.Length() != 0 && req.Body() != nullptr) {
    t.body = req.Body();
    t.length = req.Length();
  }
  return t;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Hostname(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    return std::string(host.substr(0, end == std::string_view::npos ? host.size() : end + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

// Credentials travel on only to the same host or one of its subdomains.
bool KeepsCredentials(const std::string& from_host, const std::string& to_host) {
  std::string a = Hostname(from_host), b = Hostname(to_host);
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
  if (a == b) return true;
  return b.size() > a.size() && b.compare(b.size() - a.size(), a.size(), a) == 0 &&
         b[b.size() - a.size() - 1] == '.';
}

// The request that follows a redirect answer, or nullopt when the answer is
// itself the result.
Result<std::optional<Target>> NextTarget(const Target& cur, const Response& resp) {
  std::string location = resp.GetHeader("Location");
  if (location.empty()) return std::optional<Target>();
  bool keep_body = resp.StatusCode() == 307 || resp.StatusCode() == 308;
  // A body stream cannot be sent twice.
  if (keep_body && cur.body != nullptr) return std::optional<Target>();

  CURLU* u = curl_url();
  if (u == nullptr) return Status::Error("cannot allocate a URL");
  std::string url, scheme, host, port;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, cur.url.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE);
  auto get = [&](CURLUPart part, std::string* out) {
    char* v = nullptr;
    CURLUcode r = curl_url_get(u, part, &v, 0);
    if (r == CURLUE_OK && v != nullptr) *out = v;
    curl_free(v);
    return r;
  };
  if (rc == CURLUE_OK) rc = get(CURLUPART_URL, &url);
  if (rc == CURLUE_OK) rc = get(CURLUPART_SCHEME, &scheme);
  if (rc == CURLUE_OK) rc = get(CURLUPART_HOST, &host);
  if (rc == CURLUE_OK && get(CURLUPART_PORT, &port) != CURLUE_OK) port.clear();
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Status::Error(
        Sprintf("failed to parse Location header %q: %s", location, curl_url_strerror(rc)));
  }
  if (scheme != "http" && scheme != "https") {
    return Status::Error(Sprintf("unsupported protocol scheme %q", scheme));
  }
  Target next;
  next.url = url;
  next.host = port.empty() ? host : host + ":" + port;
  next.proxy = cur.proxy;
  next.key = PoolKey(next.url, next.proxy);
  next.method = cur.method;
  if (!keep_body && cur.method != "GET" && cur.method != "HEAD") next.method = "GET";
  if (keep_body) {
    next.body = cur.body;
    next.length = cur.length;
  }
  bool same_site = KeepsCredentials(cur.host, next.host);
  for (const auto& [name, value] : cur.headers) {
    if (!keep_body && EqualsFold(name, "Expect")) continue;
    if (!same_site && (EqualsFold(name, "Authorization") || EqualsFold(name, "Www-Authenticate") ||
                       EqualsFold(name, "Cookie") || EqualsFold(name, "Cookie2"))) {
      continue;
    }
    next.headers.emplace_back(name, value);
  }
  return std::optional<Target>(std::move(next));
}

// The limits the store library's client starts with: the defaults, but as
// many idle connections per client as per host, because every transfer of
// the process writes through this one client, mostly to one endpoint.
TransportLimits StoreLimits() {
  TransportLimits l;
  l.max_idle_connections_per_client = l.max_idle_connections;
  return l;
}

// The store library's process-wide client and the limits it starts with.
struct StoreState {
  std::once_flag once;
  std::atomic<Client*> client{nullptr};
  Mutex mu;
  TransportLimits initial_limits FL_GUARDED_BY(mu) = StoreLimits();
};

StoreState& Store() {
  static StoreState* const s = new StoreState();  // never destroyed
  return *s;
}

}  // namespace

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      limits_(options_.limits),
      pool_(std::make_shared<Pool>(options_.reuse_connections)) {
  GlobalInit();
  IdleReaper::Get().Add(pool_);
}

// Idle connections close with the pool, once no open exchange holds it.
Client::~Client() = default;

TransportLimits Client::Limits() const {
  MutexLock l(mu_);
  return limits_;
}

void Client::SetLimitsForTesting(const TransportLimits& limits) {
  MutexLock l(mu_);
  limits_ = limits;
}

TransportCounters Client::Counters() const {
  TransportCounters c;
  c.exchanges = pool_->exchanges.load(std::memory_order_relaxed);
  c.new_connections = pool_->new_connections.load(std::memory_order_relaxed);
  c.pool_flushes = pool_->pool_flushes.load(std::memory_order_relaxed);
  c.resends_refused = pool_->resends_refused.load(std::memory_order_relaxed);
  c.handles_made = pool_->handles_made.load(std::memory_order_relaxed);
  c.idle_closed = pool_->idle_closed.load(std::memory_order_relaxed);
  c.idle_connections = pool_->IdleCount();
  return c;
}

Result<Response> Client::Execute(const Request& request) {
  try {
    Result<Target> target = BuildTarget(request);
    if (!target.ok()) return target.status();
    const bool is_write = request.Method() == "PUT" || request.Method() == "POST";

    TransportLimits limits = Limits();
    auto started = SteadyClock::now();
    std::optional<SteadyClock::time_point> deadline;
    if (request.Timeout() > 0) {
      deadline = started + std::chrono::seconds(request.Timeout());
    } else if (options_.overall_timeout.count() > 0) {
      deadline = started + options_.overall_timeout;
    }

    Target cur = std::move(*target);
    for (int redirects = 0;; ++redirects) {
      auto ex = std::make_shared<Exchange>(pool_, options_, limits, deadline);
      Status st = ex->Start(cur);
      if (!st.ok()) return st;
      Response resp;
      st = ex->AwaitHeaders(&resp);
      if (!st.ok()) {
        ex->Close();
        if (options_.drop_idle_after_failure) pool_->DropIdle();
        return st;
      }
      if (is_write && resp.StatusCode() >= 400) {
        ex->ForbidReuse();
        if (options_.drop_idle_after_failure) pool_->DropIdle();
      }
      resp.SetElapsedTime(SteadyClock::now() - started);
      resp.SetBody(ex);
      if (!options_.follow_redirects || !IsRedirect(resp.StatusCode())) return resp;

      Result<std::optional<Target>> next = NextTarget(cur, resp);
      if (!next.ok()) {
        ex->Close();
        return next.status();
      }
      if (!next->has_value()) return resp;
      if (redirects + 1 > options_.max_redirects) {
        ex->Close();
        return Status::Error(Sprintf("stopped after %d redirects", options_.max_redirects));
      }
      // A short redirect body is read off so its connection can be reused.
      char sink[kRedirectDrainBytes];
      size_t drained = 0;
      while (drained < sizeof(sink)) {
        Result<size_t> n = ex->Read(sink, sizeof(sink) - drained);
        if (!n.ok() || *n == 0) break;
        drained += *n;
      }
      ex->Close();
      cur = std::move(**next);
    }
  } catch (const std::bad_alloc&) {
    return Status::Error(ErrorCode::kResourceExhausted, "out of memory in an HTTP exchange");
  } catch (const std::exception& ex) {
    return Status::Error(ErrorCode::kInternal, std::string("HTTP exchange failed: ") + ex.what());
  }
}

TransportLimits GetTransportLimits() {
  if (Client* c = StoreClient()) return c->Limits();
  MutexLock l(Store().mu);
  return Store().initial_limits;
}

void SetTransportLimitsForTesting(const TransportLimits& limits) {
  {
    MutexLock l(Store().mu);
    Store().initial_limits = limits;
  }
  if (Client* c = StoreClient()) c->SetLimitsForTesting(limits);
}

TransportCounters GetTransportCounters() {
  if (Client* c = StoreClient()) return c->Counters();
  return TransportCounters{};
}

void SetIdleReapIntervalForTesting(std::chrono::milliseconds interval) {
  IdleReaper::Get().SetInterval(interval);
}

void InitClient(bool redirect_disabled) {
  StoreState& s = Store();
  std::call_once(s.once, [&s, redirect_disabled] {
    ClientOptions o;
    o.follow_redirects = !redirect_disabled;
    o.max_redirects = 10;
    o.reuse_connections = true;
    // Many exchanges of many transfers share this client: one failure
    // costs only its own connection, never the connections of the others.
    o.drop_idle_after_failure = false;
    {
      MutexLock l(s.mu);
      o.limits = s.initial_limits;
    }
    // Lives until the process ends, so it outlives every thread at exit.
    s.client.store(new Client(std::move(o)), std::memory_order_release);
  });
}

Client* StoreClient() { return Store().client.load(std::memory_order_acquire); }

Result<Response> Execute(const Request& request) {
  Client* c = StoreClient();
  if (c == nullptr) return Status::Error("http client used before InitClient");
  return c->Execute(request);
}

}  // namespace fl::qmx::http
