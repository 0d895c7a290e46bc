/*
 * Produces Signature Version 4 signatures as a chain of three texts, each made from the one
 * before: the canonical request, the string to sign that holds its hash, and the HMAC of that
 * string under a key for the day. SignSigV4 derives that key and hands over to SignSigV4WithKey,
 * which puts the date header into the caller's request before anything is hashed. One sorted
 * header list feeds both the header lines and the list of signed names, so the two cannot
 * disagree. Nothing is shared between calls, but signing changes the request passed in, and it
 * must be sent with the added header.
 */
#include "mig_worker/s3_signer.h"

#include <algorithm>
#include <ctime>

#include "qmx/util/util.h"
#include "utils/digest.h"

namespace fl::mig_worker {

using qmx::util::AsciiLower;

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";

// A header value as SigV4 signs it: trimmed, inner runs of blanks folded.
std::string CanonicalValue(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
  std::string out;
  out.reserve(e - b);
  bool blank = false;
  for (size_t i = b; i < e; ++i) {
    const bool is_blank = v[i] == ' ' || v[i] == '\t';
    if (is_blank) {
      // Only the first blank of a run is written, and as a space even when it was a tab, so "a",
      // tab, space, "b" becomes "a b".
      if (!blank) out.push_back(' ');
    } else {
      out.push_back(v[i]);
    }
    blank = is_blank;
  }
  return out;
}

// Sorted (lower-case name, canonical value) pairs of `req`.
std::vector<std::pair<std::string, std::string>> SortedHeaders(const SigV4Request& req) {
  std::vector<std::pair<std::string, std::string>> h;
  h.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    h.emplace_back(AsciiLower(name), CanonicalValue(value));
  }
  // The order is that of the lower-case names. Sorting the names as given would put "X-Amz-Date"
  // before "host", because capitals come first in ASCII.
  std::sort(h.begin(), h.end());
  return h;
}

// Keeps the order it is given, so the pairs must come from SortedHeaders.
std::string SignedHeaderList(const std::vector<std::pair<std::string, std::string>>& sorted) {
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string CanonicalRequestOf(const SigV4Request& req,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& signed_headers) {
  std::string out;
  out.reserve(256 + req.canonical_uri.size());
  out += req.method;
  out.push_back('\n');
  out += req.canonical_uri.empty() ? std::string("/") : req.canonical_uri;
  out.push_back('\n');
  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(req.query.size());
  for (const auto& [name, value] : req.query) {
    query.emplace_back(qmx::util::UriEncode(name, true), qmx::util::UriEncode(value, true));
  }
  // Sorted after escaping, because SigV4 orders the escaped text and escaping can change which of
  // two names comes first.
  std::sort(query.begin(), query.end());
  for (size_t i = 0; i < query.size(); ++i) {
    if (i > 0) out.push_back('&');
    out += query[i].first;
    // The equals sign is written for an empty value too, so the bare sub-resource "acl" is signed
    // as "acl=".
    out.push_back('=');
    out += query[i].second;
  }
  out.push_back('\n');
  for (const auto& [name, value] : headers) {
    out += name;
    out.push_back(':');
    out += value;
    out.push_back('\n');
  }
  // Each header line has already ended itself, so this line feed makes the empty line that SigV4
  // wants between the headers and the signed names.
  out.push_back('\n');
  out += signed_headers;
  out.push_back('\n');
  out += req.payload_hash;
  return out;
}

}  // namespace

std::string AmzDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r fills the local tm, while gmtime would share one static buffer between threads.
  // Second 0 gives "19700101T000000Z".
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string SigV4CanonicalRequest(const SigV4Request& req) {
  auto headers = SortedHeaders(req);
  return CanonicalRequestOf(req, headers, SignedHeaderList(headers));
}

std::string SigV4StringToSign(std::string_view amz_date, std::string_view region,
                              std::string_view canonical_request) {
  std::string out;
  out.reserve(160);
  out += kAlgorithm;
  out.push_back('\n');
  out += amz_date;
  out.push_back('\n');
  // The day is cut from the date, "20240102" from "20240102T030405Z", and must be the day the
  // signing key was derived for.
  out += amz_date.substr(0, 8);
  out.push_back('/');
  out += region;
  out.push_back('/');
  out += kService;
  out += "/aws4_request\n";
  out += HexEncode(Sha256(canonical_request));
  return out;
}

std::string SigV4SigningKey(std::string_view secret_key, std::string_view day,
                            std::string_view region) {
  // Each result is the key of the next step, so the order cannot change. The values stay raw
  // bytes; hex text here would give another key.
  std::string k = HmacSha256("AWS4" + std::string(secret_key), day);
  k = HmacSha256(k, region);
  k = HmacSha256(k, kService);
  return HmacSha256(k, "aws4_request");
}

SigV4Result SignSigV4WithKey(SigV4Request& req, std::string_view access_key,
                             std::string_view signing_key, std::string_view region,
                             int64_t unix_seconds) {
  SigV4Result r;
  r.amz_date = AmzDate(unix_seconds);
  // Added before the headers are sorted so that the date is signed too. It is appended without a
  // look for an earlier one, so sign a request once and build a new one for a retry.
  req.headers.emplace_back("x-amz-date", r.amz_date);
  auto headers = SortedHeaders(req);
  r.signed_headers = SignedHeaderList(headers);
  r.canonical_request = CanonicalRequestOf(req, headers, r.signed_headers);
  r.string_to_sign = SigV4StringToSign(r.amz_date, region, r.canonical_request);
  r.signature = HexEncode(HmacSha256(signing_key, r.string_to_sign));
  r.authorization.reserve(200);
  r.authorization += kAlgorithm;
  r.authorization += " Credential=";
  r.authorization += access_key;
  r.authorization.push_back('/');
  r.authorization += std::string_view(r.amz_date).substr(0, 8);
  r.authorization.push_back('/');
  r.authorization += region;
  r.authorization.push_back('/');
  r.authorization += kService;
  r.authorization += "/aws4_request, SignedHeaders=";
  r.authorization += r.signed_headers;
  r.authorization += ", Signature=";
  r.authorization += r.signature;
  return r;
}

SigV4Result SignSigV4(SigV4Request& req, std::string_view access_key, std::string_view secret_key,
                      std::string_view region, int64_t unix_seconds) {
  // The day and the date header come from the same unix_seconds, so key and scope agree even
  // around midnight UTC.
  const std::string day = AmzDate(unix_seconds).substr(0, 8);
  return SignSigV4WithKey(req, access_key, SigV4SigningKey(secret_key, day, region), region,
                          unix_seconds);
}

}  // namespace fl::mig_worker
