// A small native client of the TOS object store for the TOS source: HEAD,
// GET (whole or one byte range, as a stream) and the object ACL (JSON),
// signed with TOS4-HMAC-SHA256 (tos_signer.h).
//
// TosSession holds the credentials, the region and the transport (one HTTP
// client and its connection pool with the fixed TOS settings, see
// TosTransportOptions). A TosClient is a session bound to one endpoint; a
// TosBucket a client bound to one bucket. Several clients of different
// endpoints share their session's transport.
//
// Addressing: virtual-hosted ("<bucket>.<endpoint>" with path "/<key>"), or
// path-style ("/<bucket>/<key>") when the endpoint's host is an IP address
// or "localhost". The endpoint is "host[:port]" (https) or
// "http[s]://host[:port]".
//
// Errors: an answer of 300 or above becomes an error whose text is
// "[Code: <code>; Message: <message>; RequestId: <id>]" with the TOS error
// code, message and request id (JSON body, flat or wrapped in "Error"; for
// HEAD, which has no body, a code named after the HTTP status and the
// status line as message) and an ErrorCode by status: 404 kNotFound,
// 401/403 kPermissionDenied, 429 and 5xx kUnavailable, other
// kInvalidArgument.
// Transport failures keep the HTTP layer's error and code. Nothing retries.
//
// Threads: sessions, clients and buckets are immutable after construction
// and may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

// The fixed TOS transport: 128 idle connections, connect (dial and TLS
// handshake) 10 s, response headers 60 s, a read or write that moves nothing
// for 120 s fails, no whole-request limit, redirects not followed.
qmx::http::ClientOptions TosTransportOptions();

struct TosHeadResult {
  int64_t ContentLength = 0;
  std::string ContentType;
  std::string ContentMD5;
  std::string ContentDisposition;
  std::string CacheControl;
  std::string LastModified;  // the "Last-Modified" text as sent
  std::string ETag;          // the "ETag" text as sent
  std::string StorageClass;  // "x-tos-storage-class"; "" when absent
  // User metadata: "x-tos-meta-" headers, names without the prefix (lower
  // case), in arrival order.
  std::vector<std::pair<std::string, std::string>> UserMeta;
  std::string RequestId;
};

struct TosGrant {
  std::string GranteeType;    // "Group", "CanonicalUser"; "" when absent
  std::string GranteeCanned;  // "AllUsers", "AuthenticatedUsers"; "" when absent
  std::string GranteeId;
  std::string Permission;  // "READ", "WRITE", "FULL_CONTROL", ...; "" when absent
};

struct TosAclResult {
  std::string OwnerId;
  std::vector<TosGrant> Grants;
};

// An open GET answer (200 or 206). The caller reads and closes Body.
struct TosGetResult {
  std::shared_ptr<qmx::http::ReadCloser> Body;
  int StatusCode = 0;
  int64_t ContentLength = -1;  // declared; -1 when none
  std::string ContentRange;
  std::string ETag;          // as sent; "" when none
  std::string LastModified;  // as sent; "" when none
};

class TosClient;

class TosSession {
 public:
  // Null when the region or a key is empty (no session can sign).
  static std::shared_ptr<TosSession> New(std::string access_key, std::string secret_key,
                                         std::string region);

  const std::string& region() const { return region_; }
  const std::string& access_key() const { return ak_; }
  qmx::http::Client& transport() const { return *transport_; }

 private:
  friend class TosClient;
  TosSession() = default;
  const std::string& secret_key() const { return sk_; }
  std::string ak_, sk_, region_;
  std::shared_ptr<qmx::http::Client> transport_;
};

// A client of `endpoint` on `session`; kInvalidArgument for an endpoint
// that is not "[http[s]://]host[:port]" (a trailing "/" is allowed).
Result<std::shared_ptr<const TosClient>> NewTosClient(std::shared_ptr<const TosSession> session,
                                                      std::string_view endpoint);

// The TOS check of bucket names: 3 to 63 characters of a-z, 0-9 and "-",
// not starting or ending with "-". kInvalidArgument naming the fault.
Status TosCheckBucketName(std::string_view bucket);

class TosBucket;

class TosClient {
 public:
  TosClient(std::shared_ptr<const TosSession> session, std::string scheme, std::string host);

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  bool path_style() const { return path_style_; }
  const TosSession& session() const { return *session_; }

  // One signed exchange: `method` on `key` of `bucket`, with `sub_resource`
  // ("acl" or "") and extra unsigned headers. Answers of 300 or above are
  // turned into errors here (their body read and closed).
  Result<qmx::http::Response> Exchange(std::string_view method, std::string_view bucket,
                                       std::string_view key, std::string_view sub_resource,
                                       const std::map<std::string, std::string>& headers) const;

 private:
  std::shared_ptr<const TosSession> session_;
  std::string scheme_;
  std::string host_;  // host[:port]
  bool path_style_ = false;
};

class TosBucket {
 public:
  TosBucket(std::shared_ptr<const TosClient> client, std::string bucket)
      : client_(std::move(client)), bucket_(std::move(bucket)) {}

  Result<TosHeadResult> HeadObject(std::string_view key) const;
  Result<TosAclResult> GetObjectAcl(std::string_view key) const;
  // The whole object, or bytes [range->first, range->second] inclusive; a
  // non-empty `if_match` is sent as "If-Match" (not signed), so that another
  // version is refused with 412 (a service error of that status).
  Result<TosGetResult> GetObject(std::string_view key,
                                 std::optional<std::pair<int64_t, int64_t>> range,
                                 const std::string& if_match = {}) const;

  const std::string& name() const { return bucket_; }
  const TosClient& client() const { return *client_; }

 private:
  std::shared_ptr<const TosClient> client_;
  std::string bucket_;
};

// `client` bound to `bucket` after TosCheckBucketName (whose error is
// returned; nothing is sent).
Result<TosBucket> NewTosBucket(std::shared_ptr<const TosClient> client, std::string bucket);

// Parses a GetObjectAcl answer body.
Result<TosAclResult> ParseTosAcl(std::string_view json);

}  // namespace fl::mig_worker
