// Ks3Client: the small native REST client of the KS3 source (HeadObject and
// GetObject with an optional range), signed with KS3's "KSS" V2 signature;
// the signature itself as pure functions; and the endpoint-to-region table.
//
// The V2 signature: Base64(HMAC-SHA1(secret key, string to sign)), where the
// string to sign is the method, Content-MD5, Content-Type and Date lines,
// the canonical x-kss- headers and the canonical resource "/<bucket><path as
// sent>" with its sub-resources; sent as "Authorization: KSS <ak>:<sig>".
// "Range" is not signed.
//
// Addressing is always virtual-hosted: "<bucket>.<endpoint host>" and the
// path "/<escaped key>" (Ks3ObjectPath), which is also what is signed.
// Answers are read in the x-kss- dialect, falling back to x-amz- names;
// errors are mapped as in s3_client.h with the id of "x-kss-request-id".
//
// Threads: a Ks3Client is immutable after New; every method may be called
// from many threads at once. The pure functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mig_worker/s3_client.h"
#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

// --- Signature ----------------------------------------------------------------

// "<method>\n<md5>\n<type>\n<date>\n<kss headers><resource>"; `kss_headers`
// is the canonical block (each "name:value\n"), empty when there is none.
std::string Ks3StringToSign(std::string_view method, std::string_view content_md5,
                            std::string_view content_type, std::string_view date,
                            std::string_view kss_headers, std::string_view resource);

// Base64 of HMAC-SHA1(secret key, string to sign).
std::string Ks3Signature(std::string_view secret_key, std::string_view string_to_sign);

// The request path of `key`: "/" + the key escaped byte by byte (A-Z a-z
// 0-9 - _ . ~ and "/" kept, space as %20), then every "//" written "/%2F" so
// that no hop collapses an empty path segment. The store decodes %2F, so
// the same key is named.
std::string Ks3ObjectPath(std::string_view key);

// The date form of the object-ACL request: "02 Jan 2006 15:04:05 GMT" (no
// weekday) of Unix seconds.
std::string Ks3AclDate(int64_t unix_seconds);

// The signature of "GET" on the object's "acl" sub-resource at `date`: over
// "GET\n\n\n<date>\n/<bucket><Ks3ObjectPath(key)>?acl". Fails only when the
// MAC cannot be computed.
Result<std::string> ks3SignForGetAcl(std::string_view secret_key, std::string_view bucket,
                                     std::string_view object_key, std::string_view date);

// --- Region table ---------------------------------------------------------------

// The KS3 region name of an endpoint: its host's first label looked up in
// the fixed table ("ks3-cn-beijing" -> "BEIJING", ..., "ks3-gov-beijing" ->
// "GOV_BEIJING"); "" for a label not in the table. The scheme is dropped
// when splitting the endpoint at "//" gives exactly two pieces.
std::string Ks3RegionOfEndpoint(std::string_view endpoint);

// --- Client ---------------------------------------------------------------------

struct Ks3ClientConfig {
  std::string access_key;
  std::string secret_key;
  std::string region;  // from Ks3RegionOfEndpoint; may be empty
  // "https://host[:port]", "http://host[:port]" or "host[:port]" (https).
  std::string endpoint;
};

class Ks3Client {
 public:
  // Errors (kInvalidArgument): "wrong source information" for an endpoint
  // that cannot be parsed.
  static Result<std::shared_ptr<Ks3Client>> New(const Ks3ClientConfig& config);

  Ks3Client(const Ks3Client&) = delete;
  Ks3Client& operator=(const Ks3Client&) = delete;

  Result<ObjectHead> HeadObject(const std::string& bucket, const std::string& key) const;
  // `range` ("bytes=a-b") empty for the whole object; `if_match` non-empty
  // is sent as "If-Match" (not signed, as "Range"), so that another version
  // is refused with 412. The caller owns and must close the stream.
  Result<ObjectStream> GetObject(const std::string& bucket, const std::string& key,
                                 const std::string& range, const std::string& if_match = {}) const;

  // The signed request that the methods above send at `unix_seconds`.
  qmx::http::Request BuildRequest(std::string_view method, const std::string& bucket,
                                  const std::string& key, const std::string& range,
                                  int64_t unix_seconds, const std::string& if_match = {}) const;

  const Ks3ClientConfig& config() const { return config_; }
  const StoreEndpoint& endpoint() const { return endpoint_; }

 private:
  Ks3Client(Ks3ClientConfig config, StoreEndpoint endpoint);
  Result<qmx::http::Response> Send(const qmx::http::Request& req) const;

  const Ks3ClientConfig config_;
  const StoreEndpoint endpoint_;
  std::unique_ptr<qmx::http::Client> http_;
};

}  // namespace fl::mig_worker
