// A small native client of the OBS object store: the calls the OBS source
// adapter makes (object metadata by HEAD, whole and ranged GET), signed with
// OBS's header signature "OBS <ak>:<signature>" (HMAC-SHA1, Base64).
//
// The signer is a set of pure functions (the date is passed in) so that the
// published string-to-sign layout can be checked against known answers.
//
// Addressing: virtual-hosted ("<bucket>.<endpoint host>/<key>") on a named
// endpoint; path style ("<endpoint host>/<bucket>/<key>") when the endpoint
// host is an IP address or "localhost", where no bucket subdomain can
// resolve. The endpoint may carry "http://" or "https://" (https when none)
// and a port. Either way the signed resource is "/<bucket>/<escaped key>".
//
// Errors: a refused request becomes a service error with OBS's code, message
// and request id (from the XML body, or for a HEAD, which has no body, the
// HTTP status and the "x-obs-request-id" header) and an ErrorCode by status:
// 404 kNotFound, 401/403 kPermissionDenied, 416 and other 4xx
// kInvalidArgument, 5xx kUnavailable. Transport failures keep the HTTP
// layer's error.
//
// Threads: an ObsClient is immutable after Make and may be used by any
// number of threads at once; its HTTP client pools connections internally.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

// --- Signer ------------------------------------------------------------------

// The key as OBS writes it in a request path and in the signed resource:
// every byte but A-Z a-z 0-9 - _ . ~ and "/" as %XX (upper-case hex).
std::string ObsEscapeKey(std::string_view key);

// "/<bucket>/<escaped key>" followed by the sub-resources sorted by name as
// "?a&b=v" (a sub-resource with an empty value is written bare). With an
// empty bucket, "/".
std::string ObsCanonicalResource(std::string_view bucket, std::string_view key,
                                 const std::map<std::string, std::string>& subresources = {});

// The string to sign of a request with these headers (names in any case):
// verb, Content-MD5, Content-Type, Date (empty when "x-obs-date" is sent),
// the "x-obs-*" headers lower-cased, sorted, values trimmed, each
// "name:value\n", then `canonical_resource`.
std::string ObsStringToSign(std::string_view method,
                            const std::map<std::string, std::string>& headers,
                            std::string_view canonical_resource);

// "OBS <ak>:" + Base64(HMAC-SHA1(sk, string_to_sign)).
std::string ObsAuthorization(std::string_view ak, std::string_view sk,
                             std::string_view string_to_sign);

// --- Client ------------------------------------------------------------------

// What a metadata call reports about an object.
struct ObsObjectMetadata {
  int64_t contentLength = -1;  // -1 when the answer declares none
  std::string contentType;
  std::string cacheControl;
  std::string contentDisposition;
  // "x-obs-storage-class"; empty for the standard class, which OBS omits.
  std::string storageClass;
  // "x-obs-restore", as sent.
  std::string restore;
  // Last-Modified in Unix seconds; nullopt when absent or unreadable.
  std::optional<int64_t> lastModified;
  // User metadata: "x-obs-meta-<name>" headers as name (lower case) -> value.
  std::map<std::string, std::string> userMeta;
  // Every response header, name lower-cased -> first value.
  std::map<std::string, std::string> headers;
};

class ObsClient {
 public:
  // A client for `endpoint` ("[http[s]://]host[:port]", a trailing "/"
  // allowed). kInvalidArgument for empty keys or an unusable endpoint.
  // `stall_timeout`: a read or write that moves no byte for this long fails
  // (the socket time-out).
  static Result<std::shared_ptr<ObsClient>> Make(
      std::string ak, std::string sk, std::string_view endpoint,
      std::chrono::milliseconds stall_timeout = std::chrono::seconds(300));

  // HEAD of the object. An empty bucket or key: kInvalidArgument.
  Result<ObsObjectMetadata> GetObjectMetadata(const std::string& bucket,
                                              const std::string& key) const;

  // GET of the object; with `range` ({first, last} inclusive) a
  // "Range: bytes=first-last" read (empty names as for the HEAD); a
  // non-empty `if_match` is sent as "If-Match" (not signed), so that another
  // version is refused with 412. The response is a success (200/206) whose
  // body stream the caller reads and closes.
  Result<qmx::http::Response> GetObject(const std::string& bucket, const std::string& key,
                                        std::optional<std::pair<int64_t, int64_t>> range,
                                        const std::string& if_match = {}) const;

  // Whether requests name the bucket in the path (see the file comment).
  bool path_style() const { return pathStyle_; }

  // The signed request for the object as the calls send it, dated
  // `unix_seconds` (they use the current time).
  qmx::http::Request NewRequest(std::string method, const std::string& bucket,
                                const std::string& key, int64_t unix_seconds) const;

 private:
  ObsClient() = default;

  std::string ak_;
  std::string sk_;
  std::string scheme_;
  std::string host_;  // with its port when the endpoint gave one
  bool pathStyle_ = false;
  std::unique_ptr<qmx::http::Client> http_;
};

}  // namespace fl::mig_worker
