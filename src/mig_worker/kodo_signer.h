// Kodo signing: private download URLs and management tokens.
//
// Download URL: "<domain>/<escaped key>?e=<deadline>", signed as a whole
// (scheme, host, escaped path and query exactly as sent) with HMAC-SHA1 of
// the secret key, URL-safe Base64 (padding kept), appended as
// "&token=<AK>:<sign>". The token must stay the last parameter.
//
// Management token "Qiniu" (V2): HMAC-SHA1 over
//   "<METHOD> <path>[?<query>]\nHost: <host>\nContent-Type: <type>\n"
//   [+ every X-Qiniu-* header, canonical name, sorted, "Name: value\n"]
//   + "\n" [+ body of a form or JSON request]
// sent as "Authorization: Qiniu <AK>:<sign>". The older "QBox" token signs
// "<path>[?<query>]\n" [+ form body].
//
// Every function is pure (times are arguments) and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace fl::mig_worker {

// The key as a URL path: A-Z a-z 0-9 and -._~/!$&'()*+,;=:@ stay, every
// other byte (space, "%", "?", "#", non-ASCII...) becomes %XX (upper-case
// hex). A key's "%" is always escaped, so "a%41" names the object "a%41"
// and never "aA".
std::string KodoEscapeKey(std::string_view key);

// "<domain without trailing slashes>/<escaped key>", the scheme in lower
// case. The domain must be
// "http[s]://host[:port][/path]" without query or fragment;
// kInvalidArgument otherwise.
Result<std::string> KodoMakePublicURL(std::string_view domain, std::string_view key);

// The signed private URL of `url` (a public URL, with or without a query)
// valid until `deadline` (Unix seconds).
std::string KodoSignDownloadURL(std::string_view url, int64_t deadline, std::string_view access_key,
                                std::string_view secret_key);

// URL-safe Base64 (padding kept) of "<bucket>:<key>".
std::string KodoEncodedEntryURI(std::string_view bucket, std::string_view key);

// "YYYYMMDDTHHMMSSZ" of Unix seconds, the X-Qiniu-Date form.
std::string KodoQiniuDate(int64_t unix_seconds);

// What a management request signs.
struct KodoManagementRequest {
  std::string method;       // "GET"
  std::string host;         // the Host header: host[:port]
  std::string pathQuery;    // "/stat/<entry>" [+ "?" + query]
  std::string contentType;  // "application/x-www-form-urlencoded"
  // Headers; only X-Qiniu-* (any case) are signed.
  std::map<std::string, std::string> headers;
  std::string body;  // signed for form and JSON content types only
};

// The V2 string to sign and "Qiniu <AK>:<sign>".
std::string KodoStringToSignV2(const KodoManagementRequest& req);
std::string KodoAuthorizationV2(const KodoManagementRequest& req, std::string_view access_key,
                                std::string_view secret_key);

// The V1 ("QBox") authorization of a path and query (and form body).
std::string KodoAuthorizationV1(std::string_view path_query, std::string_view form_body,
                                std::string_view access_key, std::string_view secret_key);

}  // namespace fl::mig_worker
