// Signature Version 4 ("AWS4-HMAC-SHA256", header form) of the S3 source's
// requests, as pure functions of their inputs with the time passed in.
//
// A request is signed over its method, its path exactly as sent, its query,
// the headers named in SignedHeaders and the payload hash; the key is derived
// from the secret key, the day, the region and the service "s3". Changing any
// signed part after signing invalidates the request.
//
// Threads: every function may be called from any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fl::mig_worker {

// Hex SHA-256 of an empty payload: the x-amz-content-sha256 of HEAD and GET.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigV4Request {
  std::string method;
  // The path as it goes on the wire, already escaped (e.g. "/a%20b/c").
  std::string canonical_uri;
  // Query parameters, unescaped; a bare sub-resource ("acl") has an empty
  // value.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign, names in any case, values as sent. Must include "host"
  // (with the port when the URL has one) and "x-amz-content-sha256";
  // SignSigV4 adds "x-amz-date".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash = std::string(kEmptyPayloadSha256);
};

struct SigV4Result {
  std::string amz_date;  // the x-amz-date value, "YYYYMMDDTHHMMSSZ"
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;range;x-amz-content-sha256;x-amz-date"
  std::string signature;       // lower-case hex
  std::string authorization;   // the Authorization header value
};

// "YYYYMMDDTHHMMSSZ" of Unix seconds (UTC).
std::string AmzDate(int64_t unix_seconds);

// The canonical request of `req` whose headers already include x-amz-date:
// method, canonical URI, sorted escaped query, sorted lower-case header lines
// with trimmed values (inner runs of blanks folded to one), the signed-header
// list and the payload hash, joined with line feeds.
std::string SigV4CanonicalRequest(const SigV4Request& req);

// "AWS4-HMAC-SHA256\n<amz_date>\n<day>/<region>/s3/aws4_request\n<hex sha256>".
std::string SigV4StringToSign(std::string_view amz_date, std::string_view region,
                              std::string_view canonical_request);

// The raw signing key HMAC chain of "AWS4"+sk over the day ("YYYYMMDD"),
// the region, "s3" and "aws4_request". Depends only on these inputs, so a
// client may keep it for the day.
std::string SigV4SigningKey(std::string_view secret_key, std::string_view day,
                            std::string_view region);

// Signs `req` at `unix_seconds` with a signing key made by SigV4SigningKey
// for that day and `region`: adds the x-amz-date header to `req` and returns
// every intermediate text and the Authorization value.
SigV4Result SignSigV4WithKey(SigV4Request& req, std::string_view access_key,
                             std::string_view signing_key, std::string_view region,
                             int64_t unix_seconds);

// As SignSigV4WithKey, deriving the signing key from `secret_key`.
SigV4Result SignSigV4(SigV4Request& req, std::string_view access_key, std::string_view secret_key,
                      std::string_view region, int64_t unix_seconds);

}  // namespace fl::mig_worker
