// HTTP exchange layer of the store client library and of the program's
// plain HTTP clients.
//
// Carries out single HTTP/1.1 exchanges. A `Client` is one policy
// (redirects, connection reuse, time-outs, limits; see ClientOptions) with
// its own connection pool; the program makes one instance per policy and
// hands it to what uses it. The store library's process-wide client is one
// such instance, set up by InitClient and used by Execute. This layer knows
// nothing of signing, retries or error bodies.
//
// Threads. A Client's Execute may be called from any number of threads at
// once. Each exchange runs on the calling thread: its libcurl handles
// (an easy handle in a multi handle of its own, owning at most one live
// connection) are borrowed from the client's pool for the exchange and
// driven by that thread only, then returned once the answer has been read
// to its end (or dropped when the exchange failed). So no libcurl handle
// and no connection is ever used by two threads at once; only the name
// cache and TLS sessions are shared between handles, through a libcurl
// share object with locks. The pool itself is guarded by a mutex held for
// a few pointer moves (or one poll of its idle sockets that does not wait),
// never across network waits. One background thread per process closes
// idle connections that are too old or that their peer has closed.
// A Request belongs to the thread that fills and sends it. A Response (and
// its body stream) belongs to one thread at a time; it may be handed to
// another thread, but two threads must never use it at once. A Client may
// be destroyed while responses it returned are still open; their
// connections are then closed when the bodies are.
//
// One attempt is at most one request on the wire: when a kept-alive
// connection dies after the request was written and before any byte of the
// answer, the exchange fails with ErrorCode::kUnavailable instead of being
// sent again on a fresh connection; the caller's retry policy decides.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmx/http/transport_options.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::qmx::http {

// A readable, closable byte stream: request bodies, response bodies and
// anything handed on between them.
class ReadCloser {
 public:
  ReadCloser() = default;
  ReadCloser(const ReadCloser&) = delete;
  ReadCloser& operator=(const ReadCloser&) = delete;
  virtual ~ReadCloser() = default;

  // Reads up to `n` bytes into `buf`. Returns the number of bytes read,
  // which is above 0 unless the stream has ended (0 = end of stream, and
  // every later call returns 0 again) or `n` is 0. A failure returns an
  // error, and later calls keep failing. May block until data arrives.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;

  // Releases the stream and what it holds (for a response body: its
  // connection). Later reads fail. Safe to call more than once.
  virtual void Close() = 0;

  // Starts the stream over from its first byte (reopening it if closed), so
  // the same content can be sent again on a retry. Returns false, changing
  // nothing, for a stream that cannot go back (a network body, a pipe).
  virtual bool Rewind() { return false; }
};

// A ReadCloser over bytes held in memory. Rewind() starts it over from the
// first byte, so the same content can be sent again on a retry. Not
// thread-safe.
class MemoryReader final : public ReadCloser {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}

  // Copies from the current position; 0 at the end. Fails after Close().
  Result<size_t> Read(char* buf, size_t n) override;
  void Close() override { closed_ = true; }
  // Moves back to the first byte and reopens a closed reader.
  bool Rewind() override {
    pos_ = 0;
    closed_ = false;
    return true;
  }
  bool closed() const { return closed_; }
  size_t size() const { return data_.size(); }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// Reads `r` to its end and returns everything read. Fails with the stream's
// error, or when more than `limit` bytes arrive (limit < 0: no limit). Does
// not close the stream.
Result<std::string> ReadAll(ReadCloser& r, int64_t limit = -1);

// Percent-encodes `text` byte by byte: A-Z a-z 0-9 - . _ ~ stay, "/" stays
// unless `encode_slash`, every other byte becomes %XX (upper-case hex).
std::string UriEncode(std::string_view text, bool encode_slash);

// The canonical form of a header name: the first letter and every letter
// after a "-" upper case, the others lower case ("x-qmx-request-id" ->
// "X-Qmx-Request-Id"). A name holding a space or another character not
// allowed in header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualsFold(std::string_view a, std::string_view b);

// One HTTP request as the library sees it. Plain value type; every getter of
// an absent entry gives empty text.
class Request {
 public:
  // Fills protocol, host and port from "proto://host[:port]" or
  // "host[:port]" (protocol "http" then). Port: the digits after the first
  // ":" when they parse, else 80 for http and 443 for https.
  void SetEndpoint(std::string_view endpoint);
  // Sets the host text (kept whole, with its port) and derives the port from
  // it and the current protocol, as SetEndpoint does.
  void SetHost(std::string_view host);
  // protocol + "://" + host, or "" when there is no host.
  std::string Endpoint() const;
  // The wire query string: UriEncode(name, true) "=" UriEncode(value, true)
  // for every parameter, joined with "&". Nothing is dropped.
  std::string QueryString() const;

  const std::string& Protocol() const { return protocol_; }
  void SetProtocol(std::string protocol) { protocol_ = std::move(protocol); }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  void SetPort(int port) { port_ = port; }
  const std::string& Method() const { return method_; }
  void SetMethod(std::string method) { method_ = std::move(method); }
  // Path, unescaped, beginning with "/".
  const std::string& Uri() const { return uri_; }
  void SetUri(std::string uri) { uri_ = std::move(uri); }
  // The request target (path and query) exactly as a URL gives it, e.g.
  // "/a%2Fb?x=1&x=2&sig=a+b". When set it is sent instead of Uri() and the
  // parameters: its escapes, "+" signs, parameter order and repeated
  // parameters stay as written (a signed URL stays valid); only bytes that
  // may not appear in a request line (space, controls, non-ASCII, "#" and
  // "\"<>\\^`{|}) are percent-encoded. Must begin with "/".
  const std::string& RawTarget() const { return raw_target_; }
  void SetRawTarget(std::string target) { raw_target_ = std::move(target); }
  // HTTP proxy of this request only; "" = direct.
  const std::string& ProxyUrl() const { return proxy_url_; }
  void SetProxyUrl(std::string proxy_url) { proxy_url_ = std::move(proxy_url); }
  // Whole-exchange limit in seconds: connecting, sending, waiting and the
  // caller's reading of the response body. 0 or less: no such limit.
  int Timeout() const { return timeout_; }
  void SetTimeout(int seconds) { timeout_ = seconds; }

  // Headers: one value per name; names are kept (and sent) as written and
  // matched exactly.
  void SetHeader(const std::string& name, std::string value) { headers_[name] = std::move(value); }
  std::string Header(const std::string& name) const;
  void DelHeader(const std::string& name) { headers_.erase(name); }
  const std::map<std::string, std::string>& Headers() const { return headers_; }
  void SetHeaders(std::map<std::string, std::string> headers) { headers_ = std::move(headers); }

  // Query parameters, unescaped; a value may be empty.
  void SetParam(const std::string& name, std::string value) { params_[name] = std::move(value); }
  std::string Param(const std::string& name) const;
  const std::map<std::string, std::string>& Params() const { return params_; }
  void SetParams(std::map<std::string, std::string> params) { params_ = std::move(params); }

  // Request body stream, or null for none. Execute reads it but never
  // closes or rewinds it; the caller keeps ownership.
  const std::shared_ptr<ReadCloser>& Body() const { return body_; }
  void SetBody(std::shared_ptr<ReadCloser> body) { body_ = std::move(body); }
  // Body length: > 0 exactly that many bytes are sent (the stream must hold
  // at least that many); 0 no body at all (PUT/POST go out with
  // "Content-Length: 0"); < 0 the stream is sent to its end, chunked.
  int64_t Length() const { return length_; }
  void SetLength(int64_t length) { length_ = length; }

 private:
  std::string protocol_;
  std::string host_;
  int port_ = 0;
  std::string method_;
  std::string uri_;
  std::string proxy_url_;
  std::string raw_target_;
  int timeout_ = 0;
  std::map<std::string, std::string> headers_;
  std::map<std::string, std::string> params_;
  std::shared_ptr<ReadCloser> body_;
  int64_t length_ = 0;
};

// The answer to one exchange. Copyable; copies share one body stream.
class Response {
 public:
  Response() = default;

  int StatusCode() const { return status_code_; }
  // The status line after the protocol, e.g. "404 Not Found".
  const std::string& StatusText() const { return status_text_; }
  // e.g. "HTTP/1.1".
  const std::string& Protocol() const { return protocol_; }
  // The "Content-Length" of the answer, or -1 when it was not given. (An
  // answer whose length is not a valid number never gets this far.)
  int64_t ContentLength() const { return content_length_; }
  // The response body as it arrives from the network; never null in a
  // response returned by Execute (an empty stream when there is no body).
  // Whoever holds the response owns the body and must Close() it (dropping
  // the last copy of the Response also closes it). Reads pull data as it
  // arrives; they fail on a broken, truncated or stalled transfer and once
  // the request's whole-exchange limit has passed.
  const std::shared_ptr<ReadCloser>& Body() const { return body_; }
  // From just before sending to the arrival of the response headers.
  std::chrono::nanoseconds ElapsedTime() const { return elapsed_; }
  // First value of the header `name`, matched without regard to case; "".
  std::string GetHeader(std::string_view name) const;
  // Canonical header name -> first value.
  std::map<std::string, std::string> GetHeaders() const;
  // Every header line in arrival order, names canonical.
  const std::vector<std::pair<std::string, std::string>>& HeaderList() const { return headers_; }

  // Construction (used by the transport and by tests of the layers above).
  void SetStatus(int code, std::string text, std::string protocol) {
    status_code_ = code;
    status_text_ = std::move(text);
    protocol_ = std::move(protocol);
  }
  void AddHeader(std::string_view name, std::string value) {
    headers_.emplace_back(CanonicalHeaderKey(name), std::move(value));
  }
  void SetContentLength(int64_t n) { content_length_ = n; }
  void SetBody(std::shared_ptr<ReadCloser> body) { body_ = std::move(body); }
  void SetElapsedTime(std::chrono::nanoseconds d) { elapsed_ = d; }

 private:
  int status_code_ = 0;
  std::string status_text_;
  std::string protocol_;
  int64_t content_length_ = -1;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::shared_ptr<ReadCloser> body_;
  std::chrono::nanoseconds elapsed_{0};
};

// One HTTP client: a policy and a connection pool. See the file comment for
// the thread model.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Carries out one exchange and returns once the response headers have
  // arrived; the body is then read from the returned Response's stream.
  // A status of 400 or above is not an error here. A failure to connect,
  // send or receive the headers (time-outs, an answer that is not HTTP and a
  // malformed Content-Length included) returns an error whose text is
  // libcurl's message or a description of the fault; so does a request that
  // cannot be sent (header text with line breaks or control characters, a
  // protocol other than http/https, a positive length without a body, a
  // body stream that fails or ends early), in which case nothing reached
  // the peer or the exchange was cut off. Time-outs carry
  // ErrorCode::kDeadlineExceeded, a connection that could not be opened or
  // died ErrorCode::kUnavailable. With drop_idle_after_failure, this
  // client's idle connections are dropped after a transport error and after
  // a PUT or POST answered with 400 or above. The request body is read on
  // the calling thread, during Execute (and, should the peer answer before
  // the body is all sent, during reads of the response body).
  Result<Response> Execute(const Request& request);

  const ClientOptions& options() const { return options_; }
  // The limits in force for exchanges started now.
  TransportLimits Limits() const;
  // Replaces the limits for exchanges started afterwards. Meant for tests.
  void SetLimitsForTesting(const TransportLimits& limits);
  // Totals since this client was made. Thread-safe.
  TransportCounters Counters() const;

  struct Pool;  // the connection pool, shared with open exchanges

 private:
  const ClientOptions options_;
  mutable Mutex mu_;
  TransportLimits limits_ FL_GUARDED_BY(mu_);
  const std::shared_ptr<Pool> pool_;
};

// Sets up the store library's process-wide client and its connection pool.
// Only the first call in the process does anything; later calls (any flag)
// change nothing, so the first client made fixes the redirect policy for
// all. With `redirect_disabled` a 3xx answer is itself the result;
// otherwise redirects are followed (at most 10 in a row, see
// ClientOptions). At most 500 idle connections are kept per host, and 500
// in all; like every client's, they are closed in the background once idle
// for the idle time-out or closed by their peer (see transport_options.h).
// Thread-safe; concurrent first calls set up exactly once.
void InitClient(bool redirect_disabled);

// The process-wide client of the store library; null before InitClient.
Client* StoreClient();

// Carries out one exchange over the process-wide client (Client::Execute);
// fails before InitClient. Any thread may call it, many at once.
Result<Response> Execute(const Request& request);

}  // namespace fl::qmx::http
