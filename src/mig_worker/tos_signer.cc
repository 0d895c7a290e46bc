/*
 * Turns a request description into a TOS4-HMAC-SHA256 Authorization value. TosSignRequest adds the
 * date and payload headers and calls TosSign, which hashes the text from TosCanonicalRequest into
 * a string to sign and signs that with the key from TosSigningKey. The headers must be complete
 * before TosSign runs, as a signed header changed afterwards no longer matches the signature.
 */
#include "mig_worker/tos_signer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "qmx/util/util.h"
#include "utils/digest.h"

namespace fl::mig_worker {

using qmx::util::AsciiLower;

namespace {

// Trims the value and folds inner runs of white space to one space.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The space is held back until another character follows, which drops leading and trailing
      // runs: "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

bool Signed(std::string_view lower_name) {
  return lower_name == "host" || lower_name.starts_with("x-tos-");
}

}  // namespace

std::string TosUriEncode(std::string_view text, bool keep_slash) {
  return qmx::util::UriEncode(text, /*encode_slash=*/!keep_slash);
}

std::string TosLongDate(int64_t unix_seconds) {
  std::string iso = qmx::util::FormatISO8601Date(unix_seconds);  // 2024-03-15T08:09:10Z
  std::string out;
  for (char c : iso) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

std::string TosSigningKey(std::string_view secret_key, std::string_view short_date,
                          std::string_view region) {
  // Each raw digest is the key of the next step, so the order is fixed and the result holds for
  // one day and one region.
  std::string k = HmacSha256(secret_key, short_date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, "tos");
  return HmacSha256(k, "request");
}

std::string TosCanonicalRequest(const TosSignInput& in, std::string* signed_headers) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : in.query) {
    query.emplace_back(TosUriEncode(name, false), TosUriEncode(value, false));
  }
  // Sorting comes after encoding because encoding can change the order: "a-" sorts before "a/",
  // but "a%2F" sorts before "a-".
  std::sort(query.begin(), query.end());
  std::map<std::string, std::string> headers;  // lower-case names, sorted
  for (const auto& [name, value] : in.headers) {
    std::string lower = AsciiLower(name);
    // Names that differ in case fall together here, and the last one in map order wins: "host"
    // replaces "Host".
    if (Signed(lower)) headers[lower] = CanonicalValue(value);
  }

  std::string out = in.method;
  out += '\n';
  out += TosUriEncode(in.path.empty() ? "/" : in.path, true);
  out += '\n';
  for (size_t i = 0; i < query.size(); ++i) {
    if (i > 0) out += '&';
    // A parameter without a value keeps its "=", so "acl" is written as "acl=".
    out += query[i].first + "=" + query[i].second;
  }
  out += '\n';
  std::string list;
  for (const auto& [name, value] : headers) {
    out += name + ":" + value + "\n";
    if (!list.empty()) list += ';';
    list += name;
  }
  // Each header line has ended itself, so this adds the empty line that separates the headers from
  // the list of their names.
  out += '\n';
  out += list;
  out += '\n';
  auto payload = headers.find("x-tos-content-sha256");
  out += payload == headers.end() ? std::string(kTosUnsignedPayload) : payload->second;
  if (signed_headers != nullptr) *signed_headers = std::move(list);
  return out;
}

TosSignature TosSign(const TosSignInput& in, std::string_view access_key,
                     std::string_view secret_key) {
  TosSignature s;
  std::string long_date;
  for (const auto& [name, value] : in.headers) {
    if (AsciiLower(name) == "x-tos-date") long_date = CanonicalValue(value);
  }
  // The date in the scope is cut from the signed header, so the two cannot disagree:
  // "20240315T080910Z" gives "20240315".
  const std::string short_date = long_date.substr(0, 8);
  const std::string scope = short_date + "/" + in.region + "/tos/request";
  s.canonicalRequest = TosCanonicalRequest(in, &s.signedHeaders);
  s.stringToSign = std::string(kTosAlgorithm) + "\n" + long_date + "\n" + scope + "\n" +
                   HexEncode(Sha256(s.canonicalRequest));
  s.signature =
      HexEncode(HmacSha256(TosSigningKey(secret_key, short_date, in.region), s.stringToSign));
  s.authorization = std::string(kTosAlgorithm) + " Credential=" + std::string(access_key) + "/" +
                    scope + ", SignedHeaders=" + s.signedHeaders + ", Signature=" + s.signature;
  return s;
}

TosSignature TosSignRequest(TosSignInput& in, std::string_view access_key,
                            std::string_view secret_key, int64_t now,
                            std::string_view security_token) {
  in.headers["x-tos-date"] = TosLongDate(now);
  in.headers["x-tos-content-sha256"] = std::string(kTosUnsignedPayload);
  if (!security_token.empty()) in.headers["x-tos-security-token"] = std::string(security_token);
  TosSignature s = TosSign(in, access_key, secret_key);
  // Added last and not among the signed names, so signing the same input again replaces it without
  // affecting the new signature.
  in.headers["Authorization"] = s.authorization;
  return s;
}

}  // namespace fl::mig_worker
