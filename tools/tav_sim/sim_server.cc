/*
 * Serves the object store's HTTP interface on top of httplib's server, with one thread for the
 * whole life of each connection. A request goes from OnGet or OnBody through Begin, which applies
 * faults, checks the signature and splits the path, to a handler that works on store_ and fills
 * the answer. Handlers reach their connection through tls_conn to ask for a close or a reset,
 * which process_and_close_socket carries out afterwards. Admin paths skip faults, signature and
 * log. Other requests are recorded before their answer is sent.
 */
#include "sim_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "qmx/auth/signer.h"
#include "sim_auth.h"

namespace fl::tavsim {
namespace {

namespace auth = fl::qmx::auth;

constexpr char kRequestIdHeader[] = "x-qmx-request-id";
// Set on an error answer that must go out without a body; removed before
// the answer is written.
constexpr char kKeepEmptyHeader[] = "X-Tav-Sim-Keep-Empty";
constexpr char kAdminPrefix[] = "/__sim/";
// 1 MiB here and 8 MiB below. Both kinds of body are collected in memory and then parsed; past the
// limit the rest is read but not kept.
constexpr size_t kMaxAdminBody = 1 << 20;
constexpr size_t kMaxCompleteBody = 8 << 20;
// Record drops the oldest entry beyond this number, so a long run does not grow the log without
// end.
constexpr size_t kMaxLogRecords = 10000;

// Compared exactly, case included, by ValidateClassAndAcl.
const char* const kStorageClasses[] = {"STANDARD",     "STANDARD_IA",    "COLD",
                                       "ARCHIVE",      "MAZ_STANDARD",   "MAZ_STANDARD_IA"};
const char* const kCannedAcls[] = {"private", "public-read", "public-read-write"};

// Also returns true when poll reports a hang-up or an error; the recv or send that follows then
// brings the details. An interrupted wait starts again with the full timeout.
bool WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void PeerName(int fd, bool local, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // On failure ip and port keep what the caller put in them. For an address that is neither IPv4
  // nor IPv6, ip becomes empty and port is left alone.
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// One accepted connection as the HTTP library's stream, with a large read
// buffer (the library reads request lines byte by byte and bodies in small
// pieces) and the switches faults use to reset or close it. Belongs to the
// one thread serving the connection.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, int io_timeout_sec)
      : fd_(fd), timeout_ms_(io_timeout_sec * 1000), buf_(new char[kBufSize]) {}

  using httplib::Stream::write;

  bool is_readable() const override {
    // Bytes already in the buffer are invisible to poll, so they must be counted first, or a
    // complete request could wait out the timeout.
    return pos_ < len_ || (!reset_ && WaitFd(fd_, POLLIN, timeout_ms_));
  }
  bool is_writable() const override { return !reset_ && WaitFd(fd_, POLLOUT, timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (reset_) return -1;
    // Hands out buffered bytes without a system call, and may return fewer than asked for. If one
    // recv brought 300 bytes and the library reads them singly, the other 299 reads end here.
    if (pos_ < len_) {
      size_t n = std::min(size, len_ - pos_);
      std::memcpy(ptr, buf_.get() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!WaitFd(fd_, POLLIN, timeout_ms_)) return -1;
    // The buffer is used up at this point, so a large read can go straight into the caller's
    // memory without overtaking earlier bytes.
    if (size >= kBufSize) return Recv(ptr, size);
    ssize_t r = Recv(buf_.get(), kBufSize);
    // Zero means the peer closed its side, a negative value an error. pos_ and len_ stay equal, so
    // HasBuffered remains false.
    if (r <= 0) return r;
    len_ = static_cast<size_t>(r);
    size_t n = std::min(size, len_);
    std::memcpy(ptr, buf_.get(), n);
    pos_ = n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (reset_ || !WaitFd(fd_, POLLOUT, timeout_ms_)) return -1;
    for (;;) {
      // May send only part of the data; the count is passed on as send returned it. MSG_NOSIGNAL
      // turns a closed peer into an error return instead of a SIGPIPE.
      ssize_t r = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    PeerName(fd_, false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    PeerName(fd_, true, ip, port);
  }
  socket_t socket() const override { return fd_; }

  bool HasBuffered() const { return pos_ < len_; }
  // Both requests only set a flag, which process_and_close_socket acts on once process_request
  // returns. After RequestReset, reads and writes fail at once, so the answer the library still
  // tries to write does not leave. After RequestClose the answer goes out first.
  void RequestReset() { reset_ = true; }
  void RequestClose() { close_ = true; }
  bool reset() const { return reset_; }
  bool close() const { return close_; }

  // What a handler learnt about the current request, for the request log.
  std::string body_md5;

 private:
  static constexpr size_t kBufSize = 256 * 1024;

  ssize_t Recv(char* p, size_t n) {
    for (;;) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  // Not owned: process_and_close_socket closes the descriptor itself, after choosing between a
  // reset and an orderly shutdown.
  const int fd_;
  const int timeout_ms_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool reset_ = false;
  bool close_ = false;
};

// The connection the current thread serves (set for the duration of one
// connection by process_and_close_socket).
thread_local Connection* tls_conn = nullptr;

std::string NewRequestId() {
  // One generator per thread needs no lock. Two 64-bit draws of 16 hex digits each, plus the
  // terminating zero, fill the 33 bytes of buf.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// The client's request id when it sent a sane one, so both sides log the same
// id; a new one otherwise.
std::string RequestIdFor(const httplib::Request& req) {
  std::string id = req.get_header_value(kRequestIdHeader);
  if (id.empty() || id.size() > 128) return NewRequestId();
  for (unsigned char ch : id) {
    // Only printable ASCII without the space passes. The id is sent back in a response header,
    // where a control character such as a line break must not appear.
    if (ch < 0x21 || ch > 0x7e) return NewRequestId();
  }
  return id;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// `s` without surrounding spaces and tabs.
std::string Trim(const std::string& s) {
  // If the text is blanks alone there is no first character to start from, so that case returns
  // before the length is computed.
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

std::string HttpDate(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  // The day and month names depend on the process locale. main sets none, so they come out in
  // English, as HTTP dates require.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Base64(const std::string& raw) {
  // Every 3 bytes or part of them become 4 characters, and EVP_EncodeBlock adds a terminating zero
  // that its result does not count. For a 16-byte digest that is 4 * 6 + 1 = 25 bytes of room, cut
  // back to 24 afterwards.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A Content-MD5 value must be the 24-character padded base64 of 16 bytes.
bool WellFormedContentMd5(const std::string& v) {
  // 16 bytes are 128 bits; 22 characters of 6 bits hold them, and two '=' fill up the last group
  // of four.
  if (v.size() != 24 || v[22] != '=' || v[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    char ch = v[i];
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '/') return false;
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SSZ" to Unix seconds.
std::optional<int64_t> ParseInt(const std::string& s) {
  // Accepts 1 to 18 decimal digits and nothing else, so a sign, a blank or an empty text gives no
  // value. Eighteen nines still fit in an int64_t, so the sum below cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

void Drain(const httplib::ContentReader* reader) {
  // Reads the body and throws it away. Bytes left unread on a kept-alive connection would be taken
  // for the start of the next request. Requests without a body reader pass null.
  if (reader != nullptr) (*reader)([](const char*, size_t) { return true; });
}

std::optional<StoreError> ValidateClassAndAcl(const httplib::Request& req) {
  // An absent header reads as an empty string and passes; only a value that is present and not in
  // the table is refused.
  std::string sc = req.get_header_value("x-qmx-storage-class");
  if (!sc.empty() && std::find(std::begin(kStorageClasses), std::end(kStorageClasses), sc) ==
                         std::end(kStorageClasses)) {
    return StoreError{400, "InvalidStorageClass", "invalid storage class value: " + sc};
  }
  std::string acl = req.get_header_value("x-qmx-acl");
  if (!acl.empty() &&
      std::find(std::begin(kCannedAcls), std::end(kCannedAcls), acl) == std::end(kCannedAcls)) {
    return StoreError{400, "InvalidArgument", "invalid canned acl value: " + acl};
  }
  return std::nullopt;
}

std::map<std::string, std::string> UserMetaFrom(const httplib::Request& req) {
  std::map<std::string, std::string> meta;
  for (const auto& [name, value] : req.headers) {
    std::string lower = Lower(name);
    // 11 is the length of "x-qmx-meta-", so "X-Qmx-Meta-Color" is kept as "color". A header that
    // is just the prefix has no name left and is skipped. If a name is repeated, the first value
    // found stays.
    if (StartsWith(lower, "x-qmx-meta-") && lower.size() > 11) {
      meta.emplace(lower.substr(11), value);
    }
  }
  return meta;
}

// Absent headers come out as empty strings. User metadata is not included: PutObject adds it, and
// CompleteUpload passes it to the store separately.
ObjectHeaders HeadersFrom(const httplib::Request& req) {
  ObjectHeaders h;
  h.content_type = req.get_header_value("Content-Type");
  h.cache_control = req.get_header_value("Cache-Control");
  h.content_disposition = req.get_header_value("Content-Disposition");
  h.content_encoding = req.get_header_value("Content-Encoding");
  h.expires = req.get_header_value("Expires");
  h.content_sha256 = req.get_header_value("x-qmx-content-sha256");
  h.content_crc32 = req.get_header_value("x-qmx-content-crc32");
  h.process = req.get_header_value("x-qmx-process");
  h.storage_class = req.get_header_value("x-qmx-storage-class");
  h.acl = req.get_header_value("x-qmx-acl");
  return h;
}

// Describes the object but not its Content-Type, which HeadOrGetObject passes along with the body.
// An error answer made after this call has to clear these headers first.
void SetObjectHeaders(httplib::Response& res, const Object& o) {
  const ObjectHeaders& h = o.headers;
  res.set_header("ETag", "\"" + o.etag + "\"");
  res.set_header("Last-Modified", HttpDate(o.last_modified));
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("x-qmx-storage-class", h.storage_class.empty() ? "STANDARD" : h.storage_class);
  // part_count tells an object assembled from parts from one stored by a single PUT.
  res.set_header("x-qmx-object-type", o.part_count > 0 ? "Multipart" : "Normal");
  auto opt = [&res](const char* name, const std::string& v) {
    if (!v.empty()) res.set_header(name, v);
  };
  opt("Content-Md5", o.content_md5);
  opt("Cache-Control", h.cache_control);
  opt("Content-Disposition", h.content_disposition);
  opt("Content-Encoding", h.content_encoding);
  opt("Expires", h.expires);
  opt("x-qmx-content-sha256", h.content_sha256);
  opt("x-qmx-content-crc32", h.content_crc32);
  for (const auto& [name, value] : h.user_meta) res.set_header("x-qmx-meta-" + name, value);
}

}  // namespace

// Working state of one request, living on the stack of OnGet, OnBody or HandleAdmin. All three
// fill it by position, so a new or moved member must be matched there. It holds references to the
// request and the answer, so code that runs after the handler returns, such as a content provider,
// must not capture it.
struct SimServer::Context {
  const httplib::Request& req;
  httplib::Response& res;
  std::string request_id;
  std::string bucket;
  std::string key;
  bool head = false;
  bool lose_answer = false;  // served, but the answer is replaced by a reset

  void Error(int status, const std::string& code, const std::string& message,
             ErrorBody body = ErrorBody::kJson) {
    res.status = status;
    if (head) return;  // a HEAD answer never has a body
    nlohmann::json record = {{"code", code}, {"message", message}, {"requestId", request_id}};
    switch (body) {
      case ErrorBody::kJson:
        res.set_content(record.dump(), "application/json");
        break;
      case ErrorBody::kMalformed: {
        std::string text = record.dump();
        // Half of the text ends inside the record, so the client gets invalid JSON under a JSON
        // content type.
        res.set_content(text.substr(0, text.size() / 2), "application/json");
        break;
      }
      case ErrorBody::kText:
        res.set_content(std::string("<html><head><title>") + std::to_string(status) + " " +
                            StatusText(status) + "</title></head><body><h1>" +
                            std::to_string(status) + " " + StatusText(status) +
                            "</h1></body></html>",
                        "text/html");
        break;
      case ErrorBody::kEmpty:
        // An empty body alone would be filled with an error record by the error handler set in the
        // constructor. This mark tells that handler to leave it empty, and the handler also
        // removes the mark.
        res.set_header(kKeepEmptyHeader, "1");
        break;
    }
  }
  void Error(const StoreError& e) { Error(e.status, e.code, e.message); }
};

SimServer::SimServer(SimOptions options)
    : options_(std::move(options)), store_(options_.storage, options_.data_dir) {
  // Each open connection occupies a thread until it closes, so this is also the number of
  // connections served at once; later ones wait in the pool's queue.
  const int threads = std::max(2, options_.threads);
  new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // The library's own limit lies 1 MiB above the largest object, so a body of exactly the allowed
  // size does not run into it. Even with a largest object of 0, admin bodies of up to 1 MiB still
  // fit.
  set_payload_max_length(static_cast<size_t>(options_.max_object_size) + (1 << 20));
  // The count only feeds the Keep-Alive header: the connection loop below
  // does not limit requests per connection.
  set_keep_alive_max_count(100000);
  set_keep_alive_timeout(options_.keep_alive_timeout_sec);
  set_read_timeout(options_.io_timeout_sec);
  set_write_timeout(options_.io_timeout_sec);
  set_tcp_nodelay(true);
  // The library listens with a queue of 5 pending connections, fixed when it
  // was built; Bind() lists the socket again with a larger one. The hook
  // sees every socket the library makes for listening, just before it is
  // bound, and the last one is the one that was bound.
  set_socket_options([this](socket_t sock) {
    // Setting a hook replaces the library's default one, so the default options have to be applied
    // by hand.
    httplib::default_socket_options(sock);
    listen_sock_ = sock;
  });

  // The library sends HEAD requests to the GET handlers as well, so OnGet has to tell the two
  // apart.
  Get(".*", [this](const httplib::Request& req, httplib::Response& res) { OnGet(req, res); });
  auto body = [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { OnBody(req, res, reader); };
  Put(".*", body);
  Post(".*", body);
  Delete(".*", body);

  // Answers the library makes itself (unknown method, malformed request) get
  // a request id and an error record too.
  set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                            httplib::Response& res) {
    // Answers from Begin or HandleAdmin carry an id already. Replacing it would break the match
    // between the client's log and the one kept here.
    if (!res.has_header(kRequestIdHeader)) res.set_header(kRequestIdHeader, NewRequestId());
    if (res.has_header(kKeepEmptyHeader)) {
      res.headers.erase(kKeepEmptyHeader);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // Also completes answers for which a handler set only the status, such as the 400 after a body
    // broke off. A record made by Context::Error is not empty and stays as it is.
    if (req.method != "HEAD" && res.body.empty()) {
      std::string code;
      switch (res.status) {
        case 400:
          code = "BadRequest";
          break;
        case 413:
          code = "EntityTooLarge";
          break;
        case 414:
          code = "RequestURITooLong";
          break;
        case 416:
          code = "InvalidRange";
          break;
        default:
          code = DefaultErrorCode(res.status);
      }
      nlohmann::json record = {{"code", code},
                               {"message", std::to_string(res.status) + " " + StatusText(res.status)},
                               {"requestId", res.get_header_value(kRequestIdHeader)}};
      res.set_content(record.dump(), "application/json");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
}

SimServer::~SimServer() = default;

// Returns the port in use, or an error text. The store is opened first, so a failure there is
// reported before any port is taken. With port 0 the returned number is the one the system picked,
// which the caller cannot know otherwise.
std::variant<int, std::string> SimServer::Bind() {
  if (auto err = store_.Open()) return *err;
  int port = options_.port;
  if (port == 0) {
    port = bind_to_any_port(options_.host);
    if (port < 0) return "cannot bind " + options_.host + " to a free port";
  } else if (!bind_to_port(options_.host, port)) {
    return "cannot bind " + options_.host + ":" + std::to_string(port);
  }
  // Listening again on a listening socket only changes its queue length.
  if (listen_sock_ == INVALID_SOCKET || ::listen(listen_sock_, kListenBacklog) != 0) {
    return "cannot set the listen queue of " + options_.host + ":" + std::to_string(port);
  }
  return port;
}

bool SimServer::Serve() { return listen_after_bind(); }

// Replaces the library's connection loop. It runs on a pool thread and returns when the connection
// is idle too long, the server stops, a request fails, or a handler asked for a close or a reset.
// It has to close the socket on the way out.
bool SimServer::process_and_close_socket(socket_t sock) {
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection conn(sock, options_.io_timeout_sec);
  tls_conn = &conn;
  bool ok = true;
  const auto idle_limit = std::chrono::seconds(options_.keep_alive_timeout_sec);
  while (is_running()) {
    // A client may send its next request before reading the last answer. That request can already
    // sit in the buffer, where polling the socket would not find it.
    if (!conn.HasBuffered()) {
      // Wait for the next request in short slices so that Stop is noticed.
      auto start = std::chrono::steady_clock::now();
      bool readable = false;
      while (is_running() && std::chrono::steady_clock::now() - start < idle_limit) {
        // Readable also covers the peer closing; process_request then finds no request and fails,
        // which ends the loop.
        if (WaitFd(sock, POLLIN, 100)) {
          readable = true;
          break;
        }
      }
      if (!readable) break;
    }
    // Record copies this digest into the log, so one left over from the previous request on the
    // connection must not show up on a request without a body.
    conn.body_md5.clear();
    bool closed = false;
    ok = process_request(conn, false, closed, nullptr);
    if (!ok || closed || conn.reset() || conn.close()) break;
  }
  // The thread goes back to the pool and conn dies with this call, so the pointer must not stay
  // behind.
  tls_conn = nullptr;
  if (conn.reset()) {
    // Closing with a zero linger time sends a TCP reset instead of a FIN.
    linger lg{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else {
    ::shutdown(sock, SHUT_RDWR);
  }
  ::close(sock);
  return ok;
}

void SimServer::OnGet(const httplib::Request& req, httplib::Response& res) {
  // Tested before Begin, so the admin interface needs no signature and keeps working while faults
  // are switched on.
  if (StartsWith(req.path, kAdminPrefix)) {
    HandleAdmin(req, res, nullptr);
    return;
  }
  Context c{req, res, {}, {}, {}, req.method == "HEAD", false};
  if (Begin(c, nullptr)) {
    // HEAD is tested before the acl parameter, so a HEAD with ?acl is answered for the object
    // itself.
    if (c.head) {
      HeadOrGetObject(c, true);
    } else if (req.has_param("acl")) {
      GetAcl(c);
    } else {
      HeadOrGetObject(c, false);
    }
  }
  // Logged before the answer goes out, so a client that got its answer
  // finds the request in the log.
  if (LoseAnswer(c)) return;
  // Begin has already recorded a request it reset. Skipping that one here keeps a single log entry
  // per request.
  if (tls_conn == nullptr || !tls_conn->reset()) Record(req, res, false);
}

void SimServer::OnBody(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
  if (StartsWith(req.path, kAdminPrefix)) {
    HandleAdmin(req, res, &reader);
    return;
  }
  Context c{req, res, {}, {}, {}, false, false};
  if (Begin(c, &reader)) Dispatch(c, reader);
  // Logged before the answer goes out (see OnGet).
  if (LoseAnswer(c)) return;
  if (tls_conn == nullptr || !tls_conn->reset()) Record(req, res, false);
}

// The constructor registers OnBody for PUT, POST and DELETE only, so the last two branches are
// DELETE. Each branch must leave the body fully read or have the connection closed, or the next
// request would start in the middle of this body. Part uploads are told from plain PUTs by
// uploadId alone, and a PUT with only a partNumber is refused.
void SimServer::Dispatch(Context& c, const httplib::ContentReader& reader) {
  const httplib::Request& req = c.req;
  if (req.method == "PUT") {
    if (req.has_param("uploadId")) {
      UploadPart(c, reader);
    } else if (req.has_param("acl") || req.has_param("partNumber")) {
      Drain(&reader);
      c.Error(501, "NotImplemented", "this request is not supported by the simulator");
    } else {
      PutObject(c, reader);
    }
  } else if (req.method == "POST") {
    if (req.has_param("uploads")) {
      InitiateUpload(c, reader);
    } else if (req.has_param("uploadId")) {
      CompleteUpload(c, reader);
    } else {
      Drain(&reader);
      c.Error(501, "NotImplemented", "this request is not supported by the simulator");
    }
  } else if (req.has_param("uploadId")) {
    AbortUpload(c, reader);
  } else {
    DeleteObject(c, reader);
  }
}

bool SimServer::LoseAnswer(Context& c) {
  // Called after the handler, so a change it made to the store stands. A client that retries then
  // meets its own earlier success, as it would after a real network failure.
  if (!c.lose_answer || tls_conn == nullptr) return false;
  // The request took effect; its answer never leaves.
  tls_conn->RequestReset();
  Record(c.req, c.res, true);
  return true;
}

// Returns true with bucket and key filled when the handler should run, and false when the request
// is answered or about to be reset. Faults are decided before the signature is checked, so they
// also hit, and count down on, requests that would be refused.
bool SimServer::Begin(Context& c, const httplib::ContentReader* reader) {
  // Byte ranges are served by the GET handler itself; the library must not
  // slice answers (error records included) a second time.
  const_cast<httplib::Request&>(c.req).ranges.clear();
  c.request_id = RequestIdFor(c.req);
  c.res.set_header(kRequestIdHeader, c.request_id);

  int part_number = 0;
  if (c.req.method == "PUT" && c.req.has_param("uploadId")) {
    // 0 stands for "not a part" in Decide, so a missing or malformed number draws no part failure;
    // UploadPart refuses it later.
    part_number = static_cast<int>(ParseInt(c.req.get_param_value("partNumber")).value_or(0));
  }
  FaultDecision fault = faults_.Decide(
      c.req.method, part_number, [&c](const std::string& name) { return c.req.has_param(name); });
  // Decide has released its mutex by now, so only this connection waits.
  if (fault.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
  if (fault.reset && tls_conn != nullptr) {
    tls_conn->RequestReset();
    Record(c.req, c.res, true);
    return false;
  }
  // Only noted here, because the request must take effect first; LoseAnswer acts on it after the
  // handler.
  c.lose_answer = fault.lose_answer && tls_conn != nullptr;
  if (fault.error_status > 0) {
    Drain(reader);
    c.Error(fault.error_status, fault.error_code,
            "injected fault: " + std::to_string(fault.error_status) + " " +
                StatusText(fault.error_status),
            fault.error_body);
    return false;
  }
  if (auto err = CheckSignature(c.req)) {
    Drain(reader);
    c.Error(*err);
    return false;
  }
  const std::string& path = c.req.path;
  // The bucket ends at the second slash and the key is all that follows, slashes included:
  // "/b/x/y" gives bucket "b" and key "x/y". "/b" has no second slash, "//k" has an empty bucket
  // and "/b/" an empty key, and all three are refused.
  size_t slash = path.find('/', 1);
  if (path.empty() || path[0] != '/' || slash == std::string::npos || slash == 1 ||
      slash + 1 >= path.size()) {
    Drain(reader);
    c.Error(400, "InvalidRequest", "the path must name a bucket and an object key");
    return false;
  }
  c.bucket = path.substr(1, slash - 1);
  c.key = path.substr(slash + 1);
  return true;
}

std::optional<StoreError> SimServer::CheckSignature(const httplib::Request& req) const {
  return CheckRequestSignature(req, SignatureCheck{options_.access_key, options_.secret_key,
                                                   options_.allow_anonymous,
                                                   options_.check_expiry,
                                                   options_.max_clock_skew});
}

// Streams the body into a blob while computing its MD5, so the body is not held in memory here as
// a whole. Each early nullptr return has already put a status or an error in c.res, so callers
// just return. *md5_raw is set only once the body was received and stored.
std::shared_ptr<const Blob> SimServer::ReceiveBody(Context& c,
                                                   const httplib::ContentReader& reader,
                                                   std::string* md5_raw) {
  // Stays -1 when the length is missing or not a plain number, as with a chunked body.
  int64_t expected = -1;
  if (c.req.has_header("Content-Length")) {
    expected = ParseInt(c.req.get_header_value("Content-Length")).value_or(-1);
  }
  std::unique_ptr<BlobWriter> writer = store_.NewWriter(expected);
  if (!writer) {
    Drain(&reader);
    c.Error(500, "InternalError", "the body could not be stored");
    return nullptr;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  bool stored = true;
  // The HTTP layer hands the body over in 4 KiB pieces; hashing and storing
  // in larger runs costs less per byte.
  constexpr size_t kStage = 256 * 1024;
  std::string stage;
  stage.reserve(kStage);
  auto flush = [&] {
    EVP_DigestUpdate(ctx, stage.data(), stage.size());
    // After a failed append nothing more is stored, but reading goes on to the end of the body.
    // The connection stays usable and the client gets the 500.
    if (stored && !writer->Append(stage.data(), stage.size())) stored = false;
    stage.clear();
  };
  bool received = reader([&](const char* data, size_t size) {
    stage.append(data, size);
    if (stage.size() >= kStage) flush();
    return true;
  });
  // Hands over the last incomplete run. A body of 600 KiB arriving in 4 KiB pieces is flushed at
  // 256 and 512 KiB, and the remaining 88 KiB here.
  if (!stage.empty()) flush();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (!received) {
    // The peer went away or stalled mid-body; nothing useful can be answered.
    if (tls_conn != nullptr) tls_conn->RequestClose();
    c.res.status = 400;
    return nullptr;
  }
  if (!stored) {
    c.Error(500, "InternalError", "the body could not be stored");
    return nullptr;
  }
  md5_raw->assign(reinterpret_cast<char*>(md), len);
  // Kept on the connection because Record runs later and sees only the request and the answer.
  if (tls_conn != nullptr) tls_conn->body_md5 = HexLower(*md5_raw);
  return writer->Finish();
}

// Checks the declared size and the Content-MD5 format before a body is read.
// On a refusal the request has been answered.
static bool PrecheckBody(const httplib::Request& req, int64_t max_size, std::string* content_md5,
                         const std::function<void(int, const std::string&, const std::string&)>& err,
                         const httplib::ContentReader& reader) {
  if (req.has_header("Content-Length")) {
    auto len = ParseInt(req.get_header_value("Content-Length"));
    // A missing or unreadable length passes this test, since there is no number to compare.
    if (len && *len > max_size) {
      // Too large to drain; the connection closes after the answer.
      if (tls_conn != nullptr) tls_conn->RequestClose();
      err(400, "EntityTooLarge", "the body exceeds the largest allowed size");
      return false;
    }
  }
  *content_md5 = req.get_header_value("Content-Md5");
  // A malformed value is refused before the body is stored, as InvalidDigest. A well-formed value
  // that does not match the data is found only after receiving it, and the callers answer
  // BadDigest.
  if (!content_md5->empty() && !WellFormedContentMd5(*content_md5)) {
    Drain(&reader);
    err(400, "InvalidDigest", "the Content-MD5 you specified is not valid");
    return false;
  }
  return true;
}

void SimServer::PutObject(Context& c, const httplib::ContentReader& reader) {
  // Checked before the body is received, so a request with a bad class or ACL stores nothing.
  if (auto e = ValidateClassAndAcl(c.req)) {
    Drain(&reader);
    c.Error(*e);
    return;
  }
  std::string content_md5;
  auto err = [&c](int s, const std::string& code, const std::string& m) { c.Error(s, code, m); };
  if (!PrecheckBody(c.req, options_.max_object_size, &content_md5, err, reader)) return;
  std::string md5_raw;
  std::shared_ptr<const Blob> blob = ReceiveBody(c, reader, &md5_raw);
  if (!blob) return;
  std::string actual = Base64(md5_raw);
  if (!content_md5.empty() && content_md5 != actual) {
    c.Error(400, "BadDigest", "the Content-MD5 you specified did not match what was received");
    return;
  }
  auto object = std::make_shared<Object>();
  object->bucket = c.bucket;
  object->key = c.key;
  // The size must be read before the next line moves the blob pointer into the segment list.
  object->size = blob->size();
  object->segments.push_back(std::move(blob));
  object->etag = HexLower(md5_raw);
  object->content_md5 = actual;
  object->last_modified = Now();
  object->headers = HeadersFrom(c.req);
  object->headers.user_meta = UserMetaFrom(c.req);
  // Copied because the object is handed to the store before the answer is written. The object is
  // complete by then, so a concurrent reader finds the old object or the whole new one.
  std::string etag = object->etag;
  store_.PutObject(std::move(object));
  c.res.status = 200;
  c.res.set_header("ETag", "\"" + etag + "\"");
}

void SimServer::UploadPart(Context& c, const httplib::ContentReader& reader) {
  auto number = ParseInt(c.req.get_param_value("partNumber"));
  // Part numbers run from 1 to 10000. The range check also makes the later cast to int lossless.
  if (!number || *number < 1 || *number > 10000) {
    Drain(&reader);
    c.Error(400, "InvalidArgument", "partNumber must be an integer from 1 to 10000");
    return;
  }
  std::string content_md5;
  auto err = [&c](int s, const std::string& code, const std::string& m) { c.Error(s, code, m); };
  if (!PrecheckBody(c.req, options_.max_object_size, &content_md5, err, reader)) return;
  std::string md5_raw;
  std::shared_ptr<const Blob> blob = ReceiveBody(c, reader, &md5_raw);
  if (!blob) return;
  if (!content_md5.empty() && content_md5 != Base64(md5_raw)) {
    c.Error(400, "BadDigest", "the Content-MD5 you specified did not match what was received");
    return;
  }
  Part part;
  part.number = static_cast<int>(*number);
  part.blob = std::move(blob);
  part.etag = HexLower(md5_raw);
  // The raw digest is kept beside its hex form in etag: the same 16 bytes, once as they are and
  // once as 32 characters.
  part.md5_raw = md5_raw;
  part.last_modified = Now();
  std::string etag = part.etag;
  // The upload id, bucket and key are first looked at here, after the whole body was received. The
  // part is moved into the call, which is why its ETag was copied above.
  if (auto e = store_.AddPart(c.req.get_param_value("uploadId"), c.bucket, c.key,
                              std::move(part))) {
    c.Error(*e);
    return;
  }
  c.res.status = 200;
  c.res.set_header("ETag", "\"" + etag + "\"");
}

void SimServer::InitiateUpload(Context& c, const httplib::ContentReader& reader) {
  // Nothing in the body is used, but it is read before either answer so that the connection can
  // carry the next request.
  Drain(&reader);
  if (auto e = ValidateClassAndAcl(c.req)) {
    c.Error(*e);
    return;
  }
  ObjectHeaders h = HeadersFrom(c.req);
  // Only what the initiation carries; metadata and the rest come with the
  // completion.
  ObjectHeaders kept;
  kept.content_type = h.content_type;
  kept.cache_control = h.cache_control;
  kept.content_disposition = h.content_disposition;
  kept.content_encoding = h.content_encoding;
  kept.expires = h.expires;
  kept.storage_class = h.storage_class;
  kept.acl = h.acl;
  // The id is the only handle on the upload; later part, completion and abort requests send it
  // back as the uploadId parameter.
  std::string id = store_.InitiateUpload(c.bucket, c.key, std::move(kept), Now());
  nlohmann::json result = {{"bucket", c.bucket}, {"key", c.key}, {"uploadId", id}};
  c.res.status = 200;
  c.res.set_content(result.dump(), "application/json");
}

void SimServer::CompleteUpload(Context& c, const httplib::ContentReader& reader) {
  std::string body;
  bool too_large = false;
  bool received = reader([&](const char* data, size_t size) {
    // Once set, the flag leads to a refusal below, so it does not matter that the collected text
    // has gaps.
    if (body.size() + size > kMaxCompleteBody) {
      too_large = true;
      return true;  // keep draining so the answer reaches the client
    }
    body.append(data, size);
    return true;
  });
  if (!received) {
    if (tls_conn != nullptr) tls_conn->RequestClose();
    c.res.status = 400;
    return;
  }
  if (too_large) {
    c.Error(400, "EntityTooLarge", "the completion body is too large");
    return;
  }
  std::string content_md5 = c.req.get_header_value("Content-Md5");
  if (!content_md5.empty()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_md5(), nullptr);
    // No format check comes first here, so a malformed value also ends as BadDigest.
    if (content_md5 != Base64(std::string(reinterpret_cast<char*>(md), len))) {
      c.Error(400, "BadDigest", "the Content-MD5 you specified did not match what was received");
      return;
    }
  }
  std::vector<CompletePart> parts;
  // One handler covers invalid JSON, a missing member, a member of the wrong type and the list
  // check, because all of these exceptions derive from std::exception. An empty list gets through,
  // and the store decides on it.
  try {
    nlohmann::json j = nlohmann::json::parse(body);
    const nlohmann::json& list = j.at("parts");
    if (!list.is_array()) throw std::invalid_argument("parts is not a list");
    for (const auto& item : list) {
      parts.push_back({item.at("partNumber").get<int>(), item.at("eTag").get<std::string>()});
    }
  } catch (const std::exception&) {
    c.Error(400, "MalformedBody",
            "the completion body must be {\"parts\":[{\"partNumber\":n,\"eTag\":\"...\"},...]}");
    return;
  }
  std::string crc32 = c.req.get_header_value("x-qmx-content-crc32");
  // Metadata, process and checksum are taken from this request, not from the initiation, which
  // kept only the content headers, storage class and ACL.
  auto outcome = store_.CompleteUpload(c.req.get_param_value("uploadId"), c.bucket, c.key, parts,
                                       UserMetaFrom(c.req), c.req.get_header_value("x-qmx-process"),
                                       crc32, options_.min_part_size, Now());
  if (auto* e = std::get_if<StoreError>(&outcome)) {
    c.Error(*e);
    return;
  }
  // Refers into outcome, which lives until the function returns.
  const auto& object = std::get<std::shared_ptr<const Object>>(outcome);
  std::string host = c.req.get_header_value("Host");
  nlohmann::json result = {{"location", "http://" + host + "/" + c.bucket + "/" + c.key},
                           {"bucket", c.bucket},
                           {"key", c.key},
                           {"eTag", object->etag}};
  c.res.status = 200;
  if (!crc32.empty()) c.res.set_header("x-qmx-content-crc32", crc32);
  c.res.set_content(result.dump(), "application/json");
}

void SimServer::AbortUpload(Context& c, const httplib::ContentReader& reader) {
  Drain(&reader);
  if (auto e = store_.AbortUpload(c.req.get_param_value("uploadId"), c.bucket, c.key)) {
    c.Error(*e);
    return;
  }
  c.res.status = 204;
}

void SimServer::DeleteObject(Context& c, const httplib::ContentReader& reader) {
  Drain(&reader);
  // The answer is 204 whether or not the object existed, so a repeated delete succeeds too.
  store_.DeleteObject(c.bucket, c.key);
  c.res.status = 204;
}

void SimServer::HeadOrGetObject(Context& c, bool head) {
  // The shared pointer keeps this version alive until the answer is sent, even if the key is
  // overwritten or deleted in the meantime.
  std::shared_ptr<const Object> object = store_.GetObject(c.bucket, c.key);
  if (!object) {
    c.Error(404, "NoSuchKey", "the object does not exist");
    return;
  }
  // A read pinned to a version ("If-Match: <ETag>[, ...]" or "*") is refused
  // when the object is another one now.
  if (std::string if_match = c.req.get_header_value("If-Match");
      !if_match.empty() && Trim(if_match) != "*") {
    const std::string etag = "\"" + object->etag + "\"";
    bool matches = false;
    // Walks the comma-separated list: for "a", "b" the first round compares "a" and the second,
    // with its leading blank trimmed, "b". After the last item at becomes size + 1, which ends the
    // loop. The quotes are part of the comparison, so a bare ETag does not match.
    for (size_t at = 0; at <= if_match.size() && !matches;) {
      size_t comma = if_match.find(',', at);
      if (comma == std::string::npos) comma = if_match.size();
      matches = Trim(if_match.substr(at, comma - at)) == etag;
      at = comma + 1;
    }
    if (!matches) {
      c.Error(412, "PreconditionFailed", "the object does not match If-Match");
      return;
    }
  }
  SetObjectHeaders(c.res, *object);
  std::string content_type = object->headers.content_type.empty()
                                 ? std::string("application/octet-stream")
                                 : object->headers.content_type;
  int64_t start = 0;
  int64_t length = object->size;
  c.res.status = 200;
  std::string range = c.req.get_header_value("Range");
  // One range "bytes=a-b", "bytes=a-" or "bytes=-n"; any other form is
  // ignored and the whole object is served.
  if (!head && StartsWith(range, "bytes=") && range.find(',') == std::string::npos) {
    std::string range_text = range.substr(6);
    size_t dash = range_text.find('-');
    if (dash != std::string::npos) {
      auto first = ParseInt(range_text.substr(0, dash));
      auto last = ParseInt(range_text.substr(dash + 1));
      bool valid = true;
      // b is the last byte to send, counted from 0 and included. For an object of 1000 bytes,
      // "bytes=900-2000" gives a = 900 and b = 999, so length is 100 and Content-Range reads
      // "bytes 900-999/1000".
      int64_t a = 0, b = object->size - 1;
      if (first) {
        a = *first;
        if (last) {
          b = std::min(*last, object->size - 1);
          // A range that ends before it starts, such as "bytes=5-2", is invalid rather than
          // unsatisfiable, so the whole object is served with 200.
          valid = *last >= *first;
        }
      } else if (last && dash == 0) {
        // A suffix counts from the end: of 1000 bytes, "bytes=-200" starts at 800. A suffix longer
        // than the object starts at 0 and covers all of it.
        a = std::max<int64_t>(0, object->size - *last);
        valid = *last > 0;
      } else {
        valid = false;
      }
      if (valid) {
        // On an empty object every valid range ends here, since a is at least 0 and the size is 0.
        if (a >= object->size) {
          // The headers set so far describe the object, not the error record. The request id is
          // cleared with them and has to be set again, or the error handler would make up a
          // different one.
          c.res.headers.clear();
          c.res.set_header(kRequestIdHeader, c.request_id);
          c.res.set_header("Content-Range", "bytes */" + std::to_string(object->size));
          c.Error(416, "InvalidRange", "the requested range is not satisfiable");
          return;
        }
        start = a;
        length = b - a + 1;
        c.res.status = 206;
        c.res.set_header("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) +
                                              "/" + std::to_string(object->size));
      }
    }
  }
  // Sizes and headers are still known in this mode, so HEAD and empty objects are answered
  // normally and only a GET that needs bytes is refused.
  if (!head && length > 0 && store_.storage() == BodyStorage::kDiscard) {
    c.res.headers.clear();
    c.res.set_header(kRequestIdHeader, c.request_id);
    c.Error(501, "NotImplemented", "the simulator runs without keeping bodies");
    return;
  }
  if (length == 0) {
    c.res.set_content("", content_type);
    return;
  }
  // For HEAD the provider only supplies the Content-Length; the library sends no body. The lambda
  // holds the object itself, because it runs after this function has returned.
  c.res.set_content_provider(
      static_cast<size_t>(length), content_type,
      [object, start](size_t offset, size_t len, httplib::DataSink& sink) {
        // offset counts from the start of the answer, not of the object: with a range starting at
        // 800, offset 100 reads from byte 900.
        return object->Read(start + static_cast<int64_t>(offset), static_cast<int64_t>(len),
                            [&sink](const char* p, size_t n) { return sink.write(p, n); });
      });
}

void SimServer::GetAcl(Context& c) {
  std::shared_ptr<const Object> object = store_.GetObject(c.bucket, c.key);
  if (!object) {
    c.Error(404, "NoSuchKey", "the object does not exist");
    return;
  }
  const std::string& acl = object->headers.acl;
  // An object stored without an ACL header answers 404 with a code of its own, so a client can
  // tell it from a missing object.
  if (acl.empty()) {
    c.Error(404, "ObjectAclNotExists", "the object has no ACL of its own");
    return;
  }
  nlohmann::json grants = nlohmann::json::array();
  grants.push_back({{"grantee", {{{"id", options_.access_key}}}}, {"permission", {"FULL_CONTROL"}}});
  // "public-read-write" passes this test and the next one, giving three grants; "public-read"
  // gives two and "private" only the owner's.
  if (acl == "public-read" || acl == "public-read-write") {
    grants.push_back({{"grantee", {{{"id", "*"}}}}, {"permission", {"READ"}}});
  }
  if (acl == "public-read-write") {
    grants.push_back({{"grantee", {{{"id", "*"}}}}, {"permission", {"WRITE"}}});
  }
  c.res.status = 200;
  c.res.set_content(nlohmann::json{{"accessControlList", std::move(grants)}}.dump(),
                    "application/json");
}

// Answers everything under the admin prefix, with a fresh request id and without a log entry. The
// body, if there is one, is read in full before the path is looked at, so even an unknown resource
// leaves the connection in order. The result is true on each path, since unknown resources are
// answered here with 404 as well.
bool SimServer::HandleAdmin(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader* reader) {
  const_cast<httplib::Request&>(req).ranges.clear();
  res.set_header(kRequestIdHeader, NewRequestId());
  std::string body;
  bool too_large = false;
  if (reader != nullptr) {
    (*reader)([&](const char* data, size_t size) {
      if (body.size() + size > kMaxAdminBody) too_large = true;
      if (!too_large) body.append(data, size);
      return true;
    });
  }
  Context c{req, res, res.get_header_value(kRequestIdHeader), {}, {}, req.method == "HEAD", false};
  auto json_reply = [&res](const nlohmann::json& j) {
    res.status = 200;
    res.set_content(j.dump(), "application/json");
  };
  // sizeof counts the terminating zero, so this removes 7 characters and "/__sim/health" becomes
  // "health".
  const std::string what = req.path.substr(sizeof(kAdminPrefix) - 1);
  const std::string& m = req.method;
  if (too_large) {
    c.Error(400, "EntityTooLarge", "admin bodies are limited to 1 MiB");
  } else if (what == "health" && (m == "GET" || m == "HEAD")) {
    json_reply({{"status", "ok"}});
  } else if (what == "state" && m == "GET") {
    nlohmann::json state = store_.StateJson();
    state["faults"] = faults_.ToJson();
    {
      std::lock_guard<std::mutex> lock(log_mu_);
      // The number of requests recorded since the start or the last reset, which can exceed the
      // length of the log.
      state["requests"] = log_seq_;
    }
    json_reply(state);
  } else if (what == "faults" && m == "GET") {
    json_reply(faults_.ToJson());
  } else if (what == "faults" && (m == "POST" || m == "PUT")) {
    nlohmann::json config;
    try {
      // An empty body counts as "{}", which turns the faults off but, unlike DELETE, keeps the
      // counters of what was injected.
      config = nlohmann::json::parse(body.empty() ? std::string("{}") : body);
    } catch (const nlohmann::json::exception&) {
      c.Error(400, "MalformedBody", "the fault configuration is not valid JSON");
      return true;
    }
    if (auto err = faults_.Configure(config)) {
      c.Error(400, "InvalidArgument", *err);
    } else {
      json_reply(faults_.ToJson());
    }
  } else if (what == "faults" && m == "DELETE") {
    faults_.Clear();
    json_reply(faults_.ToJson());
  } else if (what == "requests" && m == "GET") {
    std::lock_guard<std::mutex> lock(log_mu_);
    json_reply({{"requests", nlohmann::json(log_)}});
  } else if (what == "requests" && m == "DELETE") {
    std::lock_guard<std::mutex> lock(log_mu_);
    // The sequence number is not touched, so later entries continue the count; only a reset starts
    // it again at 1.
    log_.clear();
    res.status = 204;
  } else if (what == "reset" && m == "POST") {
    // Store, faults and log are cleared one after the other under separate locks. A request served
    // meanwhile may fall between the steps, so callers should be idle when they reset.
    store_.Reset();
    faults_.Clear();
    {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.clear();
      log_seq_ = 0;
    }
    res.status = 204;
  } else if (what == "object" && m == "GET") {
    std::shared_ptr<const Object> object =
        store_.GetObject(req.get_param_value("bucket"), req.get_param_value("key"));
    if (!object) {
      c.Error(404, "NoSuchKey", "the object does not exist");
    } else if (object->size > 0 && store_.storage() == BodyStorage::kDiscard) {
      c.Error(501, "NotImplemented", "the simulator runs without keeping bodies");
    } else if (object->size == 0) {
      // A provider of length 0 would leave the answer without a length.
      res.status = 200;
      res.set_content("", "application/octet-stream");
    } else {
      res.status = 200;
      res.set_content_provider(
          static_cast<size_t>(object->size), "application/octet-stream",
          [object](size_t offset, size_t len, httplib::DataSink& sink) {
            return object->Read(static_cast<int64_t>(offset), static_cast<int64_t>(len),
                                [&sink](const char* p, size_t n) { return sink.write(p, n); });
          });
    }
  } else {
    c.Error(404, "NotFound", "no such admin resource: " + m + " " + req.path);
  }
  return true;
}

// Adds one entry to the log. It runs on the connection's thread and builds the entry before taking
// log_mu_, so connections hold each other up only for the append. A reset is logged with status 0,
// as the client saw no answer.
void SimServer::Record(const httplib::Request& req, const httplib::Response& res, bool reset) {
  if (StartsWith(req.path, kAdminPrefix)) return;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) {
    std::string lower = Lower(name);
    // The signature and session token stay out of the log.
    if (lower == "authorization" || lower == "x-qmx-security-token") continue;
    // Of a repeated header the first value is kept, while of a repeated query parameter the last
    // one wins.
    if (!headers.contains(lower)) headers[lower] = value;
  }
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [name, value] : req.params) params[name] = value;
  nlohmann::json signed_names = nlohmann::json::array();
  std::string authorization = req.get_header_value("Authorization");
  // The names are logged as the client listed them, also when the signature was refused. "signed"
  // in the entry likewise says only that an Authorization header was present.
  if (!authorization.empty()) {
    auto parsed = auth::ParseAuthorization(authorization);
    if (parsed.ok()) signed_names = parsed.value().signed_names;
  }
  nlohmann::json rec = {{"method", req.method},
                        {"path", req.path},
                        {"params", std::move(params)},
                        {"status", reset ? 0 : res.status},
                        {"reset", reset},
                        {"requestId", res.get_header_value(kRequestIdHeader)},
                        {"signed", !authorization.empty()},
                        {"signedHeaders", std::move(signed_names)},
                        {"headers", std::move(headers)}};
  if (tls_conn != nullptr && !tls_conn->body_md5.empty()) rec["bodyMd5"] = tls_conn->body_md5;
  std::lock_guard<std::mutex> lock(log_mu_);
  // Numbered under the same lock as the append, so the order in the log and the sequence numbers
  // agree.
  rec["seq"] = ++log_seq_;
  log_.push_back(std::move(rec));
  if (log_.size() > kMaxLogRecords) log_.pop_front();
}

}  // namespace fl::tavsim
