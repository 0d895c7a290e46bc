// The process-wide HTTP transport: libcurl exchanges over one shared
// connection cache.
//
// Design. Every exchange runs on its own curl multi handle, driven by the
// calling thread only: Execute pumps it until the response headers are in,
// and each Read of the response body pumps it again until some bytes are
// buffered. When the reader falls behind by more than a bounded buffer, the
// transfer pauses, so memory per response stays bounded whatever the body
// size. All exchanges share one CURLSH holding connections, DNS and TLS
// sessions, so a connection freed by one thread is picked up by another.
// "Dropping the idle connections" replaces that share by a fresh one; the
// old one closes its connections once the last exchange using it is gone.
//
// Time-outs enforced here (not by libcurl, because libcurl's own clocks
// keep running while a transfer is paused for a slow reader): the
// whole-exchange deadline, the wait for response headers after the request
// has been written, and the no-progress limit on reads and writes. The
// connect time-out is libcurl's.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "qmx/http/http.h"
#include "qmx/http/transport_options.h"
#include "utils/strformat.h"

namespace fl::qmx::http {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 10;
constexpr size_t kRedirectDrainBytes = 2048;

// One generation of the shared connection cache.
class SharePool {
 public:
  SharePool() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharePool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharePool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  SharePool(const SharePool&) = delete;
  SharePool& operator=(const SharePool&) = delete;
  // Runs once no easy handle uses the share any more; closes its connections.
  ~SharePool() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharePool*>(user)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharePool*>(user)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr size_t kLocks = static_cast<size_t>(CURL_LOCK_DATA_LAST);

  CURLSH* share_;
  std::mutex mu_[kLocks];
};

// Process-wide state; created once, never destroyed, so it outlives every
// thread at exit.
struct Transport {
  std::once_flag once;
  std::atomic<bool> initialized{false};
  bool redirect_disabled = false;  // written once under `once`

  std::mutex mu;  // guards pool and limits
  std::shared_ptr<SharePool> pool;
  TransportLimits limits;

  std::atomic<uint64_t> exchanges{0};
  std::atomic<uint64_t> new_connections{0};
  std::atomic<uint64_t> pool_flushes{0};
};

Transport& T() {
  static Transport* const t = new Transport();
  return *t;
}

std::shared_ptr<SharePool> CurrentPool() {
  std::lock_guard<std::mutex> lock(T().mu);
  return T().pool;
}

// Drops the idle connections: new exchanges start on a fresh cache.
void FlushPool() {
  auto fresh = std::make_shared<SharePool>();
  std::shared_ptr<SharePool> old;
  {
    std::lock_guard<std::mutex> lock(T().mu);
    old = std::move(T().pool);
    T().pool = std::move(fresh);
  }
  T().pool_flushes.fetch_add(1, std::memory_order_relaxed);
  // `old` goes out of scope here, outside the lock; its connections close
  // now or when the last exchange still using it ends.
}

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

// Path escaping for the wire: unreserved characters and $&+,/:;=@ stay,
// everything else (including "?", "%" and spaces) becomes %XX.
std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::strchr("-_.~$&+,/:;=@", c) != nullptr) {
      if (c != 0) {
        out.push_back(ch);
        continue;
      }
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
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
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // as written
  std::string proxy;
  std::shared_ptr<ReadCloser> body;  // null: no body
  int64_t length = 0;                // > 0 known, < 0 chunked (with body)
};

// One exchange on its own multi handle; also the response body stream.
class Exchange final : public ReadCloser {
 public:
  Exchange(std::shared_ptr<SharePool> pool, const TransportLimits& limits,
           std::optional<SteadyClock::time_point> deadline)
      : pool_(std::move(pool)), limits_(limits), deadline_(deadline) {}
  ~Exchange() override { Cleanup(); }

  // Sets up the handles; an error means nothing was sent.
  Status Start(const Target& t);
  // Drives the exchange until the final response headers are in. An error
  // is a transport error.
  Status AwaitHeaders(Response* out);
  // Marks the connection as not to be reused.
  void ForbidReuse() {
    if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  }

  Result<size_t> Read(char* buf, size_t n) override;
  void Close() override {
    closed_ = true;
    Cleanup();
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
    Cleanup();
  }
  // Fails an answer whose headers are in (the transfer may have ended).
  Status Refuse(Status error) {
    Abort(error);
    error_ = error;
    return error;
  }
  // Frees the curl handles; an unfinished transfer loses its connection.
  void Cleanup();
  std::optional<Status> CheckTimers(SteadyClock::time_point now);
  void Progress() { last_progress_ = SteadyClock::now(); }

  std::shared_ptr<SharePool> pool_;
  const TransportLimits limits_;
  const std::optional<SteadyClock::time_point> deadline_;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* slist_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  // Request body.
  std::shared_ptr<ReadCloser> body_;
  int64_t length_ = 0;
  int64_t sent_ = 0;
  bool sends_body_ = false;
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

  SteadyClock::time_point started_;
  SteadyClock::time_point last_progress_;
  bool done_ = false;
  bool closed_ = false;
  Status callback_error_;  // a fault found inside a callback
  Status error_;           // the transfer's final error, if any
};

Status Exchange::Start(const Target& t) {
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr || pool_ == nullptr || pool_->get() == nullptr) {
    return Status::Error("cannot allocate an HTTP transfer");
  }
  body_ = t.body;
  length_ = t.length;
  sends_body_ = body_ != nullptr && length_ != 0;

  for (const auto& [name, value] : t.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    slist_ = curl_slist_append(slist_, line.c_str());
  }
  auto has = [&](std::string_view name) {
    return std::any_of(t.headers.begin(), t.headers.end(),
                       [&](const auto& h) { return EqualsFold(h.first, name); });
  };
  slist_ = curl_slist_append(slist_, ("Host: " + t.host).c_str());
  // libcurl's own defaults are not ours to send: no Accept unless asked,
  // and "Expect: 100-continue" only when the caller set it.
  if (!has("Accept")) slist_ = curl_slist_append(slist_, "Accept:");
  if (!has("Expect")) slist_ = curl_slist_append(slist_, "Expect:");

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_SHARE, pool_->get());
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // A pooled connection idle longer than the long read deadline is not used
  // again.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 1200L);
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
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, limits_.max_idle_connections);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::HeaderCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::WriteCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Exchange::DebugCb);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);  // feeds DebugCb only
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Exchange::SockoptCb);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);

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

  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limits_.max_idle_connections);
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return Status::Error("cannot start an HTTP transfer");
  }
  started_ = SteadyClock::now();
  last_progress_ = started_;
  return Status::OK();
}

size_t Exchange::HeaderCb(char* data, size_t size, size_t n, void* user) {
  auto* self = static_cast<Exchange*>(user);
  size_t len = size * n;
  self->Progress();
  if (self->headers_done_) return len;  // trailers of a chunked body
  self->header_bytes_ += len;
  if (self->header_bytes_ > self->limits_.max_response_header_bytes) {
    self->callback_error_ =
        Status::Error(Sprintf("server response headers exceeded %d bytes; aborted",
                              self->limits_.max_response_header_bytes));
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    self->protocol_ = std::string(line.substr(0, sp));
    std::string rest = sp == std::string_view::npos ? "" : TrimSpace(line.substr(sp + 1));
    self->status_text_ = rest;
    int code = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
    self->status_ = code;
    self->headers_.clear();
  } else if (line.empty()) {
    // The end of an interim (1xx) block starts another wait for the real one.
    if (self->status_ >= 200) self->headers_done_ = true;
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!self->headers_.empty()) self->headers_.back().second += " " + TrimSpace(line);
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers_.emplace_back(CanonicalHeaderKey(TrimSpace(line.substr(0, colon))),
                                  TrimSpace(line.substr(colon + 1)));
    }
  }
  return len;
}

size_t Exchange::WriteCb(char* data, size_t size, size_t n, void* user) {
  auto* self = static_cast<Exchange*>(user);
  size_t len = size * n;
  self->Progress();
  // The reader is behind: hold the transfer until it catches up. libcurl
  // keeps this chunk and hands it over again after the unpause.
  if (self->Buffered() > 0 && self->Buffered() + len > self->limits_.body_buffer_bytes) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (self->off_ > 0 && self->off_ == self->buf_.size()) {
    self->buf_.clear();
    self->off_ = 0;
  } else if (self->off_ > self->buf_.size() / 2) {
    self->buf_.erase(0, self->off_);
    self->off_ = 0;
  }
  self->buf_.append(data, len);
  self->received_ += len;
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
  Result<size_t> got = self->body_->Read(data, want);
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
    // Without a body the request is written once its header block is.
    if (!self->sends_body_) self->written_at_ = SteadyClock::now();
  }
  return 0;
}

int Exchange::SockoptCb(void* user, curl_socket_t, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Exchange*>(user)->opened_socket_ = true;
  return CURL_SOCKOPT_OK;
}

std::optional<Status> Exchange::CheckTimers(SteadyClock::time_point now) {
  using std::chrono::duration_cast;
  if (deadline_ && now >= *deadline_) {
    auto ms = duration_cast<milliseconds>(now - started_).count();
    return Status::Error(
        Sprintf("Operation timed out after %d milliseconds with %d bytes received", ms, received_));
  }
  if (!headers_done_ && written_at_ && now - *written_at_ >= limits_.response_header_timeout) {
    return Status::Error(Sprintf("timeout awaiting response headers after %d milliseconds",
                                 limits_.response_header_timeout.count()));
  }
  if (now - last_progress_ >= limits_.stall_timeout) {
    return Status::Error(
        Sprintf("Operation too slow: no data transferred in the last %d milliseconds",
                limits_.stall_timeout.count()));
  }
  return std::nullopt;
}

template <typename Ready>
void Exchange::Pump(Ready ready) {
  while (!done_ && !ready()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      Abort(Status::Error(curl_multi_strerror(mc)));
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) Finish(msg->data.result);
    }
    if (done_ || ready()) return;

    auto now = SteadyClock::now();
    if (auto err = CheckTimers(now)) {
      Abort(*err);
      return;
    }
    // Sleep until the socket is ready, libcurl wants to run, or the
    // nearest of our own timers is due.
    auto next = last_progress_ + limits_.stall_timeout;
    if (deadline_) next = std::min(next, *deadline_);
    if (!headers_done_ && written_at_)
      next = std::min(next, *written_at_ + limits_.response_header_timeout);
    long wait = static_cast<long>(std::chrono::duration_cast<milliseconds>(next - now).count() + 1);
    long curl_wait = -1;
    curl_multi_timeout(multi_, &curl_wait);
    if (curl_wait >= 0) wait = std::min(wait, curl_wait);
    wait = std::clamp(wait, 0L, 1000L);
    if (wait > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
  }
}

void Exchange::Finish(CURLcode rc) {
  if (done_) return;
  done_ = true;
  if (rc != CURLE_OK) {
    if (!callback_error_.ok()) {
      error_ = callback_error_;
    } else if (errbuf_[0] != '\0') {
      error_ = Status::Error(errbuf_);
    } else {
      error_ = Status::Error(curl_easy_strerror(rc));
    }
  }
  // Hand the connection back to the pool (or close it) right away rather
  // than when the reader closes the body.
  Cleanup();
}

void Exchange::Cleanup() {
  if (easy_ != nullptr) {
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  if (slist_ != nullptr) {
    curl_slist_free_all(slist_);
    slist_ = nullptr;
  }
  body_.reset();
  pool_.reset();
}

Status Exchange::AwaitHeaders(Response* out) {
  Pump([this] { return headers_done_; });
  if (!headers_done_) {
    if (error_.ok())
      error_ = Status::Error("server closed the connection before sending response headers");
    return error_;
  }
  T().exchanges.fetch_add(1, std::memory_order_relaxed);
  if (opened_socket_) T().new_connections.fetch_add(1, std::memory_order_relaxed);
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
    if (!done_ && paused_) {
      // Time spent waiting for this reader is not a stall of the peer.
      Progress();
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    Pump([this] { return Buffered() > 0; });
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
  std::string path = req.Uri().empty() ? "/" : EscapePath(req.Uri());
  if (path.front() != '/') path.insert(path.begin(), '/');
  t.url = scheme + "://" + req.Host() + path;
  std::string query = req.QueryString();
  if (!query.empty()) t.url += "?" + query;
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

}  // namespace

TransportLimits GetTransportLimits() {
  std::lock_guard<std::mutex> lock(T().mu);
  return T().limits;
}

void SetTransportLimitsForTesting(const TransportLimits& limits) {
  std::lock_guard<std::mutex> lock(T().mu);
  T().limits = limits;
}

TransportCounters GetTransportCounters() {
  TransportCounters c;
  c.exchanges = T().exchanges.load(std::memory_order_relaxed);
  c.new_connections = T().new_connections.load(std::memory_order_relaxed);
  c.pool_flushes = T().pool_flushes.load(std::memory_order_relaxed);
  return c;
}

void InitClient(bool redirect_disabled) {
  std::call_once(T().once, [redirect_disabled] {
    curl_global_init(CURL_GLOBAL_ALL);
    {
      std::lock_guard<std::mutex> lock(T().mu);
      T().redirect_disabled = redirect_disabled;
      T().pool = std::make_shared<SharePool>();
    }
    T().initialized.store(true, std::memory_order_release);
  });
}

Result<Response> Execute(const Request& request) {
  if (!T().initialized.load(std::memory_order_acquire)) {
    return Status::Error("http client used before InitClient");
  }
  Result<Target> target = BuildTarget(request);
  if (!target.ok()) return target.status();
  const bool is_write = request.Method() == "PUT" || request.Method() == "POST";

  TransportLimits limits = GetTransportLimits();
  auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (request.Timeout() > 0) deadline = started + std::chrono::seconds(request.Timeout());

  Target cur = std::move(*target);
  for (int redirects = 0;; ++redirects) {
    auto ex = std::make_shared<Exchange>(CurrentPool(), limits, deadline);
    Status st = ex->Start(cur);
    if (!st.ok()) return st;
    Response resp;
    st = ex->AwaitHeaders(&resp);
    if (!st.ok()) {
      ex->Close();
      FlushPool();
      return st;
    }
    if (is_write && resp.StatusCode() >= 400) {
      ex->ForbidReuse();
      FlushPool();
    }
    resp.SetElapsedTime(SteadyClock::now() - started);
    resp.SetBody(ex);
    if (T().redirect_disabled || !IsRedirect(resp.StatusCode())) return resp;

    Result<std::optional<Target>> next = NextTarget(cur, resp);
    if (!next.ok()) {
      ex->Close();
      return next.status();
    }
    if (!next->has_value()) return resp;
    if (redirects + 1 > kMaxRedirects) {
      ex->Close();
      return Status::Error(Sprintf("stopped after %d redirects", kMaxRedirects));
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
}

}  // namespace fl::qmx::http
