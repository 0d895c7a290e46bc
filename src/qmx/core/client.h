// The signed client core: builds each request's standard headers once, signs
// them, sends the request over the process-wide HTTP transport, retries with
// back-off and turns error answers into service errors.
//
// A QmxClient is immutable after construction and serves any number of
// threads at once; a request, its response and its body belong to the one
// thread that sends them. The core writes no log records, and neither keys
// nor signatures ever appear in an error it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qmx/auth/signer.h"
#include "qmx/core/body.h"
#include "qmx/core/request.h"
#include "qmx/core/retry.h"
#include "utils/clock.h"
#include "utils/status.h"

namespace fl::qmx {

// "qmx-sdk-cpp/0.9.21/<compiler and version>/linux/<architecture>".
const std::string& DEFAULT_USER_AGENT();

// The whole-exchange limit both clients of this program use (20 minutes).
inline constexpr int64_t DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS = 1200000;

struct QmxClientConfiguration {
  // "host[:port]" or "proto://host[:port]".
  std::string Endpoint;
  // HTTP proxy URL; empty = direct.
  std::string ProxyUrl;
  // Kept for reference; not used in requests.
  std::string Region;
  std::string UserAgent;
  // None: requests go out unsigned.
  std::optional<auth::QmxCredentials> Credentials;
  auth::SignOptions SignOption;
  std::shared_ptr<const RetryPolicy> Retry;
  // Whole-exchange limit; used in whole seconds.
  int64_t ConnectionTimeoutInMillis = 0;
  // Forces bucket-host addressing whatever the endpoint.
  bool CnameEnabled = false;
  // Second endpoint tried once after a transport failure or a 500/502/503
  // (or 400 "Http400") answer; empty disables it.
  std::string BackupEndpoint;
  bool RedirectDisabled = false;
  // Where the pauses between attempts are slept; null = the system clock.
  // Tests pass a FakeClock to record the pauses instead of waiting.
  Clock* Sleeper = nullptr;
};

// How operations reach a client. Implementations are thread-safe.
class Client {
 public:
  virtual ~Client() = default;
  virtual const QmxClientConfiguration& GetQmxClientConfig() const = 0;
  // Sends `request` (see QmxClient::SendRequest) and fills `response`.
  virtual Status SendRequest(QmxRequest* request, QmxResponse* response) const = 0;
  // As SendRequest, every attempt sending a fresh stream over `bytes`
  // (borrowed, not copied; the request keeps no stream over them after the
  // call).
  virtual Status SendRequestFromBytes(QmxRequest* request, QmxResponse* response,
                                      std::string_view bytes) const = 0;
};

class QmxClient final : public Client {
 public:
  // `signer` null means the "qmx-auth-v1" signer; a missing retry policy
  // means DEFAULT_RETRY_POLICY().
  explicit QmxClient(QmxClientConfiguration config,
                     std::shared_ptr<const auth::Signer> signer = nullptr);

  const QmxClientConfiguration& GetQmxClientConfig() const override { return config_; }

  // Sends the request, retrying as the policy says, and returns:
  // - the request's client error at once, without sending anything;
  // - ok when an attempt got a status below 400 (3xx included); the
  //   response body is then open for the caller;
  // - the last QmxServiceError when the policy gives up on error answers;
  // - the client error "execute http request failed! Retried %d times,
  //   error: %v" when the last attempt failed in transport.
  // The standard headers (request id, Host, User-Agent, x-qmx-date,
  // Authorization) are built once, so every attempt carries the same values,
  // and every attempt sends the same body bytes from the first: a body
  // stream that can rewind (ReadCloser::Rewind, as in-memory and borrowed
  // bodies do) is rewound for each attempt and never copied; any other is
  // read into memory once. The body stream the request had on entry is
  // closed on every way out.
  Status SendRequest(QmxRequest* request, QmxResponse* response) const override;
  Status SendRequestFromBytes(QmxRequest* request, QmxResponse* response,
                              std::string_view bytes) const override;

 private:
  void BuildStandardHeaders(QmxRequest* request) const;
  Status SendWithRetries(QmxRequest* request, QmxResponse* response,
                         const std::string_view* fresh_bytes) const;

  const QmxClientConfiguration config_;
  const std::shared_ptr<const auth::Signer> signer_;
};

}  // namespace fl::qmx
