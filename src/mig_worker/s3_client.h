// S3Client: the small native REST client of the S3 source (HeadObject,
// GetObject with an optional range, GetObjectAcl), signed with SigV4, on the
// project's HTTP layer; and the helpers of S3-style stores that the KS3
// client shares (endpoint parsing, object headers, ACL and error documents).
//
// Addressing: virtual-hosted ("<bucket>.<endpoint host>/<key>") by default;
// path style ("<endpoint host>/<bucket>/<key>") when the endpoint host is an
// IP address or "localhost", or when the bucket name cannot be a DNS label
// (or holds a "." over https, where the store's wildcard certificate would
// not match). Keys are escaped byte by byte (A-Z a-z 0-9 - _ . ~ and "/"
// kept), and exactly that path is both sent and signed.
//
// Errors: an answer of 300 or above becomes a service error carrying the
// store's code, message and request id ("x-amz-request-id") and the HTTP
// status, with an ErrorCode by status (404 kNotFound, 401/403
// kPermissionDenied, 5xx kUnavailable, other kInvalidArgument). HEAD answers
// have no body: the code is then made from the status ("NotFound",
// "Forbidden", ...). Transport failures keep the HTTP layer's error.
//
// Threads: an S3Client is immutable after New except for its signing-key
// cache (guarded by its own mutex); every method may be called from many
// threads at once. No lock is held across a network call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmx/http/http.h"
#include "utils/status.h"
#include "utils/thread_annotations.h"

namespace fl::mig_worker {

// --- Helpers of S3-style stores ----------------------------------------------

// An endpoint setting split into scheme and host ("host[:port]" as written).
// "https" when the setting has no scheme. A trailing "/" is allowed; any
// other path, an empty host or a scheme other than http/https is refused
// (kInvalidArgument).
struct StoreEndpoint {
  std::string scheme;
  std::string host;
};
Result<StoreEndpoint> ParseStoreEndpoint(std::string_view endpoint);

// `host` ("name[:port]", "[v6]:port") without its port.
std::string_view HostWithoutPort(std::string_view host);

// True for a bucket name usable as a DNS label set: 3-63 characters of
// lower-case letters, digits, "-" and ".", beginning and ending with a letter
// or digit, no "..", "-." or ".-", and not written like an IPv4 address.
bool IsDnsCompatibleBucket(std::string_view bucket);

// What the S3-style HEAD and GET answers say of an object. Absent headers
// leave empty strings (content_length -1).
struct ObjectHead {
  int64_t content_length = -1;
  std::string cache_control;
  std::string content_disposition;
  std::string content_type;
  std::string storage_class;
  std::string restore;
  // "Mon, 02 Jan 2006 15:04:05 GMT" form of Last-Modified; empty when the
  // answer has none or it is not an HTTP date.
  std::string last_modified;
  // The ETag header as sent (quotes included); empty when none.
  std::string etag;
  // User metadata in arrival order: name after the prefix (as the canonical
  // header form writes it, e.g. "Color") and value.
  std::vector<std::pair<std::string, std::string>> user_meta;
};

// Reads an answer's headers. `prefixes` are the store's header prefixes in
// order of preference, e.g. {"x-kss-", "x-amz-"}: for the class, the restore
// status and the user metadata, the first prefix that has the header wins.
ObjectHead ParseObjectHead(const qmx::http::Response& res,
                           const std::vector<std::string_view>& prefixes);

// One grant of an ACL document. Missing elements stay empty.
struct AclGrant {
  std::string grantee_type;  // the Grantee's xsi:type attribute
  std::string grantee_id;
  std::string grantee_display_name;
  std::string grantee_uri;
  std::string permission;
};
struct AclPolicy {
  std::string owner_id;
  std::string owner_display_name;
  std::vector<AclGrant> grants;  // in document order
};

// Decodes an AccessControlPolicy document, matching elements by local name
// (any namespace prefix) and ignoring the root's name and unknown elements.
// kInvalidArgument when `xml` is not well-formed XML.
Result<AclPolicy> ParseAclPolicy(std::string_view xml);

// The service error of an answer with status >= 300: code, message and
// request id from an S3-style XML error `body` when it has them, otherwise
// made from the status; `request_id_header` is read when the body has no id.
Status StoreServiceError(const qmx::http::Response& res, std::string_view body,
                         std::string_view request_id_header);

// Reads at most 64 KiB of an error answer's body (for its error document),
// then closes the body.
std::string ReadErrorBody(const qmx::http::Response& res);

// An object's byte stream and the length the answer declares (-1: none).
// The holder must Close() the stream.
struct ObjectStream {
  std::shared_ptr<qmx::http::ReadCloser> body;
  int64_t content_length = -1;
  // The answer's validators, as ObjectHead holds them.
  std::string etag;
  std::string last_modified;
};

// The stream and validators of a GET answer.
ObjectStream ObjectStreamOf(const qmx::http::Response& res);

// --- S3 ---------------------------------------------------------------------

struct S3ClientConfig {
  std::string access_key;
  std::string secret_key;
  std::string region;
  // "https://host[:port]", "http://host[:port]" or "host[:port]" (https).
  // Empty: the region's public endpoint "https://s3.<region>.amazonaws.com".
  std::string endpoint;
};

class S3Client {
 public:
  // Checks and keeps the configuration. Errors (kInvalidArgument): a missing
  // region, access key or secret key, an endpoint that cannot be parsed.
  static Result<std::shared_ptr<S3Client>> New(const S3ClientConfig& config);

  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // HEAD of the object.
  Result<ObjectHead> HeadObject(const std::string& bucket, const std::string& key) const;

  // GET of the object; `range` ("bytes=a-b") empty for the whole object;
  // `if_match` non-empty: sent (and signed) as "If-Match", so that another
  // version of the object is refused with 412. On success the caller owns
  // and must close the stream.
  Result<ObjectStream> GetObject(const std::string& bucket, const std::string& key,
                                 const std::string& range, const std::string& if_match = {}) const;

  // GET of the object's "acl" sub-resource, decoded.
  Result<AclPolicy> GetObjectAcl(const std::string& bucket, const std::string& key) const;

  // The signed request for `method` on bucket/key at `unix_seconds`, with
  // the sub-resource `subresource` ("" or e.g. "acl") and the range and
  // If-Match headers when `range` / `if_match` are not empty. What the
  // methods above send.
  qmx::http::Request BuildRequest(std::string_view method, const std::string& bucket,
                                  const std::string& key, std::string_view subresource,
                                  const std::string& range, int64_t unix_seconds,
                                  const std::string& if_match = {}) const;

  // True when requests for `bucket` go out path style.
  bool UsesPathStyle(std::string_view bucket) const;

  const S3ClientConfig& config() const { return config_; }

 private:
  S3Client(S3ClientConfig config, StoreEndpoint endpoint);
  // Sends `req` (built now) and maps an error status to a service error,
  // closing that answer. A success is returned with its body open.
  Result<qmx::http::Response> Send(const qmx::http::Request& req) const;
  // The signing key of `day` ("YYYYMMDD"), derived at most once a day.
  std::string SigningKey(const std::string& day) const FL_EXCLUDES(key_mu_);

  const S3ClientConfig config_;
  const StoreEndpoint endpoint_;
  const bool host_is_ip_or_localhost_;
  std::unique_ptr<qmx::http::Client> http_;

  mutable Mutex key_mu_;
  mutable std::string key_day_ FL_GUARDED_BY(key_mu_);
  mutable std::string signing_key_ FL_GUARDED_BY(key_mu_);
};

}  // namespace fl::mig_worker
