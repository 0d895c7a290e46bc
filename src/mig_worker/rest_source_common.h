// Pieces shared by the REST clients of the object stores read as sources
// (S3, OBS, FDS, OSS, COS): endpoint parsing, the names check, the mapping
// of an error answer to a Status, and the check that a ranged answer holds
// the asked-for range.
//
// Threads: free functions without state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::mig_worker {

// A service endpoint as the clients use it.
struct RestEndpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // host[:port] as written (lower-cased)
  // The host is an IP address literal (IPv4 or bracketed IPv6).
  bool ip_literal = false;
};

// Parses "[http://|https://]host[:port][/]". Without a scheme, "https" is
// taken. kInvalidArgument for another scheme, an empty or malformed host, a
// bad port, a path, query, user info or whitespace.
Result<RestEndpoint> ParseRestEndpoint(std::string_view endpoint);

// The ErrorCode of an HTTP error status: 404 kNotFound, 401/403
// kPermissionDenied, 5xx kUnavailable, other 4xx kInvalidArgument, anything
// else kUnknown.
ErrorCode CodeOfHttpStatus(int status);

// Every object call names one object: an empty bucket or key would address
// the bucket or the service instead. kInvalidArgument "bucket and object
// name must be given".
Status CheckObjectNames(const std::string& bucket, const std::string& key);

// The error of a response with a status of 300 or above: a service error
// with the provider's Code, Message and RequestId from an XML <Error> body
// when there is one (HEAD answers have none), else the status text as code
// and message; the request id falls back to the header `request_id_header`.
// Reads at most 64 KiB of the body and closes it.
Status XmlServiceError(qmx::http::Response& res, std::string_view request_id_header);

// For a ranged read of [start, end] of `object`: OK when the answer is a 206
// whose Content-Range (if any) names exactly that range, or a 200 when the
// range starts at 0 (the whole object, which the length check then judges).
// Otherwise kInvalidArgument naming what was answered: the bytes would be
// another part of the object.
Status CheckRangeAnswer(const qmx::http::Response& res, int64_t start, int64_t end,
                        std::string_view object);

// A decimal signed 64-bit integer (an optional sign, then digits only);
// kInvalidArgument "parsing %q: invalid syntax" or "... value out of range".
Result<int64_t> ParseDecimalInt64(std::string_view text);

// Calls `fn(name, value)` once per header name of `res` starting with
// `prefix` (canonical form, e.g. "X-Oss-Meta-"), with its first value.
template <typename Fn>
void ForEachPrefixedHeader(const qmx::http::Response& res, std::string_view prefix, Fn&& fn) {
  const auto& list = res.HeaderList();
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& [name, value] = list[i];
    if (!name.starts_with(prefix)) continue;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = list[j].first == name;
    if (!seen) fn(name, value);
  }
}

}  // namespace fl::mig_worker
