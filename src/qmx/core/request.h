// QmxRequest and QmxResponse: one signed exchange with the store or the
// control plane, as the client core sends it and reads its answer.
//
// A request and its response serve one operation call and belong to the one
// thread that makes it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "qmx/auth/signer.h"
#include "qmx/core/body.h"
#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::qmx {

inline constexpr std::string_view REQUEST_ID_HEADER = "x-qmx-request-id";
inline constexpr std::string_view DEBUG_ID_HEADER = "x-qmx-debug-id";
inline constexpr std::string_view DATE_HEADER = "x-qmx-date";

// Most bytes read of an error answer's body. A longer body is not decoded:
// the service error then has the code "MalformedJSON" and a message naming
// the limit, so a peer streaming an endless body costs at most this much.
inline constexpr int64_t kMaxErrorBodyBytes = int64_t{1} << 20;
// Default limit of a JSON result read whole by ParseJsonBody (the store's
// results are a few kilobytes; an ACL list of many grants stays far below).
inline constexpr int64_t kMaxResultBodyBytes = int64_t{16} << 20;
// Bytes of an error body kept for messages (QmxResponse::ErrorBodyHead).
inline constexpr size_t kErrorBodyHeadBytes = 1024;

// An exchange-layer request plus the request id and a client error that
// stops it from being sent. The signer reads and extends it through the
// SignableRequest view.
class QmxRequest : public http::Request, public auth::SignableRequest {
 public:
  // Empty until BuildHttpRequest fills it.
  const std::string& RequestId() const { return request_id_; }
  void SetRequestId(std::string id) { request_id_ = std::move(id); }

  // A request carrying a client error is never sent; the error is returned.
  const Status& ClientError() const { return client_error_; }
  void SetClientError(Status error) { client_error_ = std::move(error); }

  using http::Request::SetBody;
  // Attaches `body`: its stream and size; for a size of 1 or more also
  // "Content-Md5" and "Content-Length". A body of size 0 sets neither.
  void SetBody(const ::fl::qmx::Body& body);

  // Gives the request an id (a new UUID when it has none) and sets the
  // "x-qmx-request-id" header to it.
  void BuildHttpRequest();

  // SignableRequest.
  const std::string& SignMethod() const override { return Method(); }
  const std::string& SignPath() const override { return Uri(); }
  const auth::ParamMap& SignParams() const override { return Params(); }
  const auth::HeaderMap& SignHeaders() const override { return Headers(); }
  void SetSignHeader(const std::string& name, const std::string& value) override {
    SetHeader(name, value);
  }

 private:
  std::string request_id_;
  Status client_error_;
};

// The answer to a QmxRequest: status, ids, the service error of a failed
// exchange, and the exchange-layer response with its body stream.
class QmxResponse {
 public:
  int StatusCode() const { return status_code_; }
  // Status line text, number included ("404 Not Found").
  const std::string& StatusText() const { return status_text_; }
  const std::string& RequestId() const { return request_id_; }
  const std::string& DebugId() const { return debug_id_; }
  // The service error of a status of 400 or above; ok otherwise.
  const Status& ServiceError() const { return service_error_; }
  // True when the status is above 399.
  bool IsFail() const { return status_code_ > 399; }
  // The response body stream (null before a response arrived).
  const std::shared_ptr<http::ReadCloser>& Body() const { return response_.Body(); }
  std::chrono::nanoseconds ElapsedTime() const { return response_.ElapsedTime(); }
  // First value of the header, matched without regard to case; "" if absent.
  std::string Header(std::string_view name) const { return response_.GetHeader(name); }
  // Canonical header name (X-Qmx-Meta-Color) -> first value.
  std::map<std::string, std::string> Headers() const { return response_.GetHeaders(); }
  const http::Response& HttpResponse() const { return response_; }

  // Stores the exchange-layer response (the core calls this per attempt).
  void SetHttpResponse(http::Response response) { response_ = std::move(response); }

  // Fills status, status text and ids from the stored response. For a status
  // of 400 or above it also reads (at most kMaxErrorBodyBytes) and closes the
  // body and builds the service error: the body's JSON members code,
  // message, requestId and statusCode (names matched without regard to
  // case, in document order) over a default of (empty code, status text,
  // request id header, status); a body that does not decode, cannot be read
  // or is longer than the limit gives the code "MalformedJSON"; an empty
  // body gives a code by status.
  void ParseResponse();

  // Decodes one JSON value from the body into `out` and closes the body.
  // Reads at most `limit` bytes: a longer body fails with
  // ErrorCode::kResourceExhausted. Returns the read or decode error.
  Status ParseJsonBody(nlohmann::json* out, int64_t limit = kMaxResultBodyBytes);

  // Closes the body stream if there is one.
  void CloseBody();

  // The first kErrorBodyHeadBytes bytes of the error body ParseResponse
  // read; empty when it read none (a status below 400, or a body that could
  // not be read whole within the limit). For messages about answers that
  // did not decode.
  const std::string& ErrorBodyHead() const { return error_body_head_; }

 private:
  http::Response response_;
  int status_code_ = 0;
  std::string status_text_;
  std::string request_id_;
  std::string debug_id_;
  Status service_error_;
  std::string error_body_head_;
};

// The service error for an answer with status `status`, status line text
// `status_text`, request id header `request_id` and error body `body`, by
// the rules of QmxResponse::ParseResponse. `body_read_ok` false means the
// body could not be read whole.
Status ServiceErrorFromAnswer(int status, const std::string& status_text,
                              const std::string& request_id, std::string_view body,
                              bool body_read_ok = true);

}  // namespace fl::qmx
