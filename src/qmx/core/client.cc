#include "qmx/core/client.h"

#include "qmx/util/util.h"
#include "utils/strformat.h"

namespace fl::qmx {
namespace {

std::string CompilerVersion() {
#if defined(__clang__)
  return "clang" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "c++" + std::to_string(__cplusplus);
#endif
}

const char* Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Makes sure every attempt can send the body's bytes from the first one: a
// stream that can go back to its first byte (ReadCloser::Rewind: in-memory
// and borrowed bodies) is sent as it is and rewound before each attempt;
// any other stream is read into memory once. Returns the stream to send, or
// the read error.
Result<std::shared_ptr<http::ReadCloser>> ReplayableBody(const QmxRequest& request) {
  const std::shared_ptr<http::ReadCloser>& body = request.Body();
  if (!body || body->Rewind()) return body;
  if (request.Length() == 0) return body;  // nothing is sent from it
  if (request.Length() > 0) {
    Result<Body> b = NewBodyFromSizedReader(*body, request.Length());
    if (!b.ok()) return b.status();
    return b->Stream();
  }
  Result<std::string> all = http::ReadAll(*body);
  if (!all.ok()) return all.status();
  return std::shared_ptr<http::ReadCloser>(
      std::make_shared<http::MemoryReader>(std::move(all).value()));
}

}  // namespace

const std::string& DEFAULT_USER_AGENT() {
  static const std::string* const kUserAgent = new std::string(
      "qmx-sdk-cpp/0.9.21/" + CompilerVersion() + "/linux/" + Architecture());
  return *kUserAgent;
}

QmxClient::QmxClient(QmxClientConfiguration config, std::shared_ptr<const auth::Signer> signer)
    : config_([&config] {
        if (!config.Retry) config.Retry = DEFAULT_RETRY_POLICY();
        if (config.Sleeper == nullptr) config.Sleeper = SystemClock();
        return std::move(config);
      }()),
      signer_(signer ? std::move(signer) : std::make_shared<const auth::QmxV1Signer>()) {}

void QmxClient::BuildStandardHeaders(QmxRequest* request) const {
  request->BuildHttpRequest();
  if (request->Host().empty()) request->SetEndpoint(config_.Endpoint);
  if (request->Protocol().empty()) request->SetProtocol("http");
  if (!config_.ProxyUrl.empty()) request->SetProxyUrl(config_.ProxyUrl);
  request->SetTimeout(static_cast<int>(config_.ConnectionTimeoutInMillis / 1000));
  request->SetHeader("Host", request->Host());
  request->SetHeader("User-Agent", config_.UserAgent);
  request->SetHeader(std::string(DATE_HEADER), util::FormatISO8601Date(util::NowUTCSeconds()));
  if (config_.Credentials.has_value()) {
    signer_->Sign(request, &*config_.Credentials, config_.SignOption);
  }
}

Status QmxClient::SendRequest(QmxRequest* request, QmxResponse* response) const {
  return SendWithRetries(request, response, nullptr);
}

Status QmxClient::SendRequestFromBytes(QmxRequest* request, QmxResponse* response,
                                       std::string_view bytes) const {
  return SendWithRetries(request, response, &bytes);
}

Status QmxClient::SendWithRetries(QmxRequest* request, QmxResponse* response,
                                  const std::string_view* fresh_bytes) const {
  const std::shared_ptr<http::ReadCloser> original = request->Body();
  const int64_t original_length = request->Length();
  std::shared_ptr<http::ReadCloser> stream;  // what the attempts send
  struct CloseOnExit {
    const std::shared_ptr<http::ReadCloser>& original;
    const std::shared_ptr<http::ReadCloser>& stream;
    QmxRequest* request;
    const std::string_view* fresh_bytes;
    int64_t original_length;
    ~CloseOnExit() {
      if (original) original->Close();
      if (fresh_bytes != nullptr) {
        // The attempts' streams borrowed the caller's bytes, which need not
        // outlive this call: the request gets its own body back.
        request->SetBody(original);
        request->SetLength(original_length);
        return;
      }
      // The request keeps a replayable copy of its body, so a resend through
      // the backup endpoint starts again from the same content.
      if (stream && stream != original) {
        stream->Close();
        request->SetBody(stream);
      }
    }
  } close_on_exit{original, stream, request, fresh_bytes, original_length};

  if (!request->ClientError().ok()) return request->ClientError();
  if (fresh_bytes == nullptr) {
    Result<std::shared_ptr<http::ReadCloser>> replayable = ReplayableBody(*request);
    if (!replayable.ok()) {
      return Status::ClientError(
          Sprintf("execute http request failed! Retried %d times, error: %v", 0,
                  replayable.status()));
    }
    stream = std::move(replayable).value();
  }

  BuildStandardHeaders(request);

  const RetryPolicy& policy = *config_.Retry;
  for (int attempts = 0;; ++attempts) {
    if (fresh_bytes != nullptr) {
      // A fresh stream over the caller's bytes; nothing is copied.
      stream = std::make_shared<BorrowedReader>(*fresh_bytes);
      request->SetBody(stream);
      request->SetLength(static_cast<int64_t>(fresh_bytes->size()));
    } else if (stream) {
      stream->Rewind();
      request->SetBody(stream);
    }
    Result<http::Response> answer = http::Execute(*request);
    Status error;
    if (!answer.ok()) {
      if (!policy.ShouldRetry(answer.status(), attempts)) {
        return Status::ClientError(Sprintf(
            "execute http request failed! Retried %d times, error: %v", attempts, answer.status()));
      }
      error = answer.status();
    } else {
      response->SetHttpResponse(std::move(answer).value());
      response->ParseResponse();
      if (!response->IsFail()) return Status::OK();
      if (!policy.ShouldRetry(response->ServiceError(), attempts)) {
        return response->ServiceError();
      }
      error = response->ServiceError();
    }
    std::chrono::milliseconds pause = policy.GetDelayBeforeNextRetryInMillis(error, attempts);
    if (pause.count() > 0) config_.Sleeper->SleepFor(pause);
  }
}

}  // namespace fl::qmx
