// A small native client of the FDS object store: the calls the FDS source
// adapter makes (object metadata by "GET ?metadata", whole and ranged GET),
// signed with FDS's "Galaxy-V2 <app key>:<signature>" header signature
// (HMAC-SHA1, Base64).
//
// The signer is a set of pure functions (the date is passed in) so that the
// layout the official SDKs implement can be checked against known answers.
//
// Addressing is path style on the endpoint: "<endpoint>/<bucket>/<key>",
// bucket and key escaped with "/" kept. The endpoint may carry "http://" or
// "https://" (https when none) and a port. The signature covers the
// decoded path.
//
// Errors: a refused request becomes a service error with the HTTP status as
// its code, the answer's text (or the status text) as its message, and an
// ErrorCode by status: 404 kNotFound, 401/403 kPermissionDenied, other 4xx
// kInvalidArgument, 5xx kUnavailable. Transport failures keep the HTTP
// layer's error.
//
// Threads: an FdsClient is immutable after Make and may be used by any
// number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

// --- Signer ------------------------------------------------------------------

// The string to sign of a request to `uri` (path and query exactly as sent,
// e.g. "/b/a%20k?metadata") with these headers (names in any case): verb,
// Content-MD5, Content-Type, the date line (the "Expires" query value of a
// pre-signed URL, empty when "x-xiaomi-date" is sent, else "Date"), the
// non-empty "x-xiaomi-*" headers lower-cased and sorted as "name:value\n",
// then the decoded path and the FDS sub-resources of the query (acl, quota,
// uploads, partNumber, uploadId, storageAccessToken, metadata) sorted, as
// "?a&b=v". Other query parameters are not signed.
std::string FdsStringToSign(std::string_view method,
                            const std::map<std::string, std::string>& headers,
                            std::string_view uri);

// "Galaxy-V2 <ak>:" + Base64(HMAC-SHA1(sk, string_to_sign)).
std::string FdsAuthorization(std::string_view ak, std::string_view sk,
                             std::string_view string_to_sign);

// --- Client ------------------------------------------------------------------

class FdsClient {
 public:
  // The client configuration from `endpoint` ("[http[s]://]host[:port]", a
  // trailing "/" allowed); kInvalidArgument for an unusable endpoint or
  // empty keys.
  static Result<std::shared_ptr<FdsClient>> Make(
      std::string ak, std::string sk, std::string_view endpoint,
      std::chrono::milliseconds stall_timeout = std::chrono::seconds(300));

  // "GET /<bucket>/<key>?metadata": the object's metadata headers, names
  // lower-cased -> first value. An empty bucket or key: kInvalidArgument.
  Result<std::map<std::string, std::string>> GetObjectMetadata(const std::string& bucket,
                                                               const std::string& key) const;

  // GET of the object; a non-empty `range` ("bytes=a-b") is sent as the
  // Range header. The response is a success (200/206) whose body stream the
  // caller reads and closes.
  Result<qmx::http::Response> GetObject(const std::string& bucket, const std::string& key,
                                        const std::string& range) const;

  // The signed request for `target` (escaped path and query) as the calls
  // send it, dated `unix_seconds` (they use the current time).
  qmx::http::Request NewRequest(std::string method, std::string target,
                                int64_t unix_seconds) const;
  // The request target of an object: "/<bucket>/<key>", both escaped with
  // "/" kept in the key.
  static std::string ObjectTarget(const std::string& bucket, const std::string& key);

 private:
  FdsClient() = default;

  std::string ak_;
  std::string sk_;
  std::string scheme_;
  std::string host_;
  std::unique_ptr<qmx::http::Client> http_;
};

// The object's length from its metadata headers (lower-case names):
// "x-xiaomi-meta-content-length", else "content-length".
// kInvalidArgument when neither holds a non-negative decimal number.
Result<int64_t> FdsContentLength(const std::map<std::string, std::string>& metadata);

}  // namespace fl::mig_worker
