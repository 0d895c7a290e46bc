// A small native client of the COS object store, as the COS source adapter
// uses it: the COS request signature ("q-sign-algorithm=sha1&q-ak=...",
// HMAC-SHA1 in lower-case hex) and a client bound to one bucket URL with
// the three object calls the adapter makes (HEAD, GET with an optional
// range, GET of the "acl" sub-resource).
//
// Addressing: the bucket URL is the endpoint the task gives (the worker has
// already put the bucket name into it); requests are "<method> /<escaped
// key>" on that host. The signature covers the raw key, the "host" header
// and, when sent, the "range" header. An endpoint without a scheme is
// reached over https.
//
// Threads: the signer functions are pure. CosClient is immutable after New
// and may be used from any number of threads at once; each call is one
// exchange on the client's own connection pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mig_worker/rest_source_common.h"
#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

// --- Request signature --------------------------------------------------------

// Every value of one signing, in the order they are made.
struct CosSignature {
  std::string keyTime;        // "<start>;<end>", Unix seconds
  std::string signKey;        // hex HMAC-SHA1(secret key, keyTime)
  std::string headerList;     // "host;range"
  std::string urlParamList;   // "acl"
  std::string httpString;     // method, path, parameters, headers, each ending in "\n"
  std::string stringToSign;   // "sha1\n<keyTime>\n<hex SHA1(httpString)>\n"
  std::string signature;      // hex HMAC-SHA1(signKey as hex text, stringToSign)
  std::string authorization;  // the Authorization header value
};

// Signs a request. `path` is the raw (decoded) path starting with "/";
// `params` the query parameters and `headers` the headers chosen for
// signing, names in any case and values unescaped (a bare parameter has the
// empty value). Names are lower-cased and escaped, values escaped, both
// with everything but A-Z a-z 0-9 - _ . ~ as %XX, and sorted by escaped
// name.
CosSignature CosSign(std::string_view secret_id, std::string_view secret_key,
                     std::string_view method, std::string_view path,
                     const std::map<std::string, std::string>& params,
                     const std::map<std::string, std::string>& headers, std::string_view key_time);

// The key time of a request signed at `now`: valid from a minute before
// (clock skew) to 15 minutes after.
std::string CosKeyTime(int64_t now);

// --- Client -------------------------------------------------------------------

// One grant of an object's access-control list.
struct CosGrant {
  bool hasGrantee = false;
  std::string id;           // Grantee/ID, "" when absent
  std::string displayName;  // Grantee/DisplayName, "" when absent
  std::string uri;          // Grantee/URI of a group, "" when absent
  bool hasPermission = false;
  std::string permission;
};

class CosClient {
 public:
  // Errors: "parse source endpoint error: %s" for an unusable bucket URL;
  // "wrong source information" for an empty key.
  static Result<std::shared_ptr<CosClient>> New(const std::string& endpoint,
                                                const std::string& secret_id,
                                                const std::string& secret_key);

  // HEAD Object: the answer's headers (its body closed). An error answer
  // becomes a service error (code, message, request id, HTTP status;
  // ErrorCode by status).
  Result<qmx::http::Response> HeadObject(const std::string& key) const;

  // GET Object, with "Range: <range>" when `range` is not empty and
  // "If-Match: <if_match>" (signed) when `if_match` is not empty. A 2xx
  // answer is returned with its body unread (the caller closes it; its
  // ContentLength() is -1 when it declared none); an error answer (412 for
  // another version) becomes a service error, its body read and closed.
  Result<qmx::http::Response> GetObject(const std::string& key, const std::string& range,
                                        const std::string& if_match = {}) const;

  // GET Object acl: the grants in document order.
  Result<std::vector<CosGrant>> GetObjectAcl(const std::string& key) const;

  const RestEndpoint& endpoint() const { return endpoint_; }

 private:
  CosClient(RestEndpoint ep, std::string id, std::string key);
  Result<qmx::http::Response> Execute(const std::string& method, const std::string& key,
                                      const std::map<std::string, std::string>& params,
                                      const std::string& range,
                                      const std::string& if_match = {}) const;

  const RestEndpoint endpoint_;
  const std::string secretId_;
  const std::string secretKey_;
  const std::unique_ptr<qmx::http::Client> http_;
};

}  // namespace fl::mig_worker
