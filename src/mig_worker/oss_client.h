// A small native client of the OSS object store, as the OSS source adapter
// uses it: the header signature V1 ("OSS <AccessKeyId>:<Signature>",
// HMAC-SHA1 over the string to sign), a client per endpoint and key pair,
// and a bucket handle with the three object calls the adapter makes (HEAD,
// GET with an optional range, GET of the "acl" sub-resource).
//
// Addressing: virtual-hosted ("<bucket>.<endpoint host>/<key>"); an
// endpoint whose host is an IP address literal is addressed path-style
// ("<ip>/<bucket>/<key>"), as no bucket host name can exist there. Either
// way the signature covers "/<bucket>/<raw key>", never the escaped path.
// An endpoint without a scheme is reached over https.
//
// Threads: the signer functions are pure. OssClient and OssBucket are
// immutable after New and may be used from any number of threads at once;
// each call is one exchange on the client's own connection pool.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mig_worker/rest_source_common.h"
#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

// --- Signature V1 -----------------------------------------------------------

// "/" + bucket + "/" + key (the raw key, not URL-escaped), then the
// sub-resources among `params`, sorted by name, as "?name" (empty value) or
// "?name=value" joined with "&". Parameters that are not OSS sub-resources
// are left out. An empty bucket gives "/".
std::string OssCanonicalizedResource(std::string_view bucket, std::string_view key,
                                     const std::map<std::string, std::string>& params);

// VERB, Content-MD5, Content-Type and the date (x-oss-date when present,
// else Date) on lines of their own, then every x-oss- header as
// "name:value\n" (name lower-cased, value trimmed, sorted by name), then
// `resource`. Header names of `headers` are matched without regard to case.
std::string OssStringToSign(std::string_view method,
                            const std::map<std::string, std::string>& headers,
                            std::string_view resource);

// Base64(HMAC-SHA1(secret, string_to_sign)).
std::string OssSignature(std::string_view secret, std::string_view string_to_sign);

// "OSS <ak>:<signature>".
std::string OssAuthorization(std::string_view ak, std::string_view secret,
                             std::string_view string_to_sign);

// OSS's naming rule for existing buckets: 3 to 63 of a-z 0-9 "-" "_",
// neither first nor last a "-".
bool IsValidOssBucketName(std::string_view bucket);

// --- Client -----------------------------------------------------------------

class OssClient {
 public:
  // kInvalidArgument for an unusable endpoint or an empty key.
  static Result<std::shared_ptr<OssClient>> New(const std::string& endpoint, const std::string& ak,
                                                const std::string& sk);

  // One signed exchange on object `key` of `bucket` with the query `params`
  // (names and values unescaped; all of them are sub-resources here) and
  // the extra `headers`. The answer is returned whatever its status; the
  // caller owns (and closes) its body. Transport failures keep their codes.
  Result<qmx::http::Response> Execute(const std::string& method, const std::string& bucket,
                                      const std::string& key,
                                      const std::map<std::string, std::string>& params,
                                      const std::map<std::string, std::string>& headers) const;

  const RestEndpoint& endpoint() const { return endpoint_; }

 private:
  OssClient(RestEndpoint ep, std::string ak, std::string sk);

  const RestEndpoint endpoint_;
  const std::string ak_;
  const std::string sk_;
  const std::unique_ptr<qmx::http::Client> http_;
};

// An OSS client bound to one bucket.
class OssBucket {
 public:
  // kInvalidArgument when the name breaks IsValidOssBucketName.
  static Result<std::shared_ptr<OssBucket>> New(std::shared_ptr<const OssClient> client,
                                                const std::string& bucket);

  // HEAD of the object: the answer's headers (its empty body closed). An
  // error answer becomes a service error (code, message, request id, HTTP
  // status; ErrorCode by status).
  Result<qmx::http::Response> GetObjectDetailedMeta(const std::string& key) const;

  // GET of the object, with "Range: <range>" when `range` is not empty and
  // "If-Match: <if_match>" (not signed) when `if_match` is not empty. A 2xx
  // answer is returned with its body unread (the caller closes it); an error
  // answer (412 for another version) becomes a service error, its body read
  // and closed.
  Result<qmx::http::Response> GetObject(const std::string& key, const std::string& range,
                                        const std::string& if_match = {}) const;

  // The object's ACL value: "default", "private", "public-read" or
  // "public-read-write" (the <Grant> text of the answer).
  Result<std::string> GetObjectACL(const std::string& key) const;

  const std::string& name() const { return bucket_; }

 private:
  OssBucket(std::shared_ptr<const OssClient> client, std::string bucket)
      : client_(std::move(client)), bucket_(std::move(bucket)) {}

  const std::shared_ptr<const OssClient> client_;
  const std::string bucket_;
};

}  // namespace fl::mig_worker
