// TOS4-HMAC-SHA256 request signing for the TOS source client.
//
// A SigV4-shaped scheme: the canonical request (method, escaped path,
// sorted query, the signed headers "host" and every "x-tos-*", payload
// hash) is hashed into a string to sign scoped to
// "<YYYYMMDD>/<region>/tos/request", and signed with a key derived from the
// secret key, the date, the region and "tos". Requests carry
// "x-tos-date: <YYYYMMDDTHHMMSSZ>" and "x-tos-content-sha256:
// UNSIGNED-PAYLOAD"; "range" is not signed.
//
// Every function is pure (the time is an argument) and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace fl::mig_worker {

inline constexpr std::string_view kTosAlgorithm = "TOS4-HMAC-SHA256";
inline constexpr std::string_view kTosUnsignedPayload = "UNSIGNED-PAYLOAD";

// What a request signs.
struct TosSignInput {
  std::string method;  // "HEAD", "GET"
  // The request path, unescaped, beginning with "/" ("/photos/a b.jpg" or,
  // path-style, "/bucket/photos/a b.jpg").
  std::string path;
  // Query parameters, unescaped ("acl" -> "").
  std::map<std::string, std::string> query;
  // Request headers by name (any case). Those named "host" or starting with
  // "x-tos-" are signed; the others are ignored.
  std::map<std::string, std::string> headers;
  std::string region;
};

struct TosSignature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;  // "host;x-tos-content-sha256;x-tos-date"
  std::string signature;      // lower-case hex
  std::string authorization;  // the "Authorization" header value
};

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" when
// `keep_slash`), upper-case hex: the escaping of paths and query parts.
std::string TosUriEncode(std::string_view text, bool keep_slash);

// "YYYYMMDDTHHMMSSZ" of Unix seconds (UTC).
std::string TosLongDate(int64_t unix_seconds);

// The derived signing key (raw bytes) for a date "YYYYMMDD" and region.
std::string TosSigningKey(std::string_view secret_key, std::string_view short_date,
                          std::string_view region);

// The canonical request of `in`; the payload hash is the value of
// "x-tos-content-sha256", UNSIGNED-PAYLOAD when absent.
std::string TosCanonicalRequest(const TosSignInput& in, std::string* signed_headers = nullptr);

// Signs `in` as it stands: its headers must already hold "x-tos-date"
// (the signing time) and "host". Nothing is added.
TosSignature TosSign(const TosSignInput& in, std::string_view access_key,
                     std::string_view secret_key);

// Adds "x-tos-date" (from `now`), "x-tos-content-sha256: UNSIGNED-PAYLOAD"
// and, when given, "x-tos-security-token" to `in.headers`, signs, and adds
// "Authorization". `in.headers` must hold "host".
TosSignature TosSignRequest(TosSignInput& in, std::string_view access_key,
                            std::string_view secret_key, int64_t now,
                            std::string_view security_token = {});

}  // namespace fl::mig_worker
