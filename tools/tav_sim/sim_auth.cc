/*
 * Decides whether a signed HTTP request may pass, by computing its signature again from the
 * request and the known secret. The checks run from cheap to costly: header syntax, version, key
 * id, dates, then the signed header list and the signature. The first one that fails ends the
 * check with its own 403 error, and an empty result means the request passed. The signing helpers
 * are the qmx auth library's own, so both sides build the canonical text the same way.
 */
#include "sim_auth.h"

#include <openssl/crypto.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <set>
#include <vector>

#include "qmx/auth/signer.h"

namespace fl::tavsim {

namespace auth = fl::qmx::auth;

std::optional<int64_t> ParseIsoDate(const std::string& s) {
  std::tm tm{};
  // strptime alone takes fields without their leading zeros, so the length and the separators are
  // checked first. timegm then reads the fields as UTC, whatever time zone the machine is set to.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

std::optional<StoreError> CheckRequestSignature(const httplib::Request& req,
                                                const SignatureCheck& check) {
  const std::string authorization = req.get_header_value("Authorization");
  if (authorization.empty()) {
    // This covers only a missing or empty header. A request that does carry an Authorization
    // header is checked in full even when anonymous requests are allowed.
    if (check.allow_anonymous) return std::nullopt;
    return StoreError{403, "AccessDenied", "the request carries no Authorization header"};
  }
  auto parsed = auth::ParseAuthorization(authorization);
  if (!parsed.ok()) {
    return StoreError{403, "AccessDenied",
                      "malformed Authorization header: " + parsed.status().message()};
  }
  const auth::ParsedAuthorization& a = parsed.value();
  if (a.version != auth::QMX_AUTH_VERSION) {
    return StoreError{403, "AccessDenied", "unsupported signature version"};
  }
  if (a.access_key_id != check.access_key) {
    return StoreError{403, "InvalidAccessKeyId", "the access key id does not exist"};
  }
  std::optional<int64_t> signed_at = ParseIsoDate(a.sign_date);
  if (!signed_at) return StoreError{403, "AccessDenied", "malformed signing date"};
  if (check.check_expiry) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The last valid second is included: signed at 1000 with 1800 seconds to live, a request
    // passes at 2800 and is refused at 2801. With a skew of 900 and the clock at 1000, a signing
    // date of 1900 passes and 1901 does not.
    if (now > *signed_at + a.expire_seconds) {
      return StoreError{403, "RequestExpired", "the signature has expired"};
    }
    if (*signed_at > now + check.max_clock_skew) {
      return StoreError{403, "RequestTimeTooSkewed", "the signing date lies in the future"};
    }
  }

  auth::HeaderMap headers;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    // tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    headers.emplace(std::move(lower), value);
  }
  auth::ParamMap params;
  for (const auto& [name, value] : req.params) params.emplace(name, value);
  std::set<std::string> to_sign(a.signed_names.begin(), a.signed_names.end());
  std::vector<std::string> names;
  std::string canonical =
      auth::CanonicalRequest(req.method, req.path, params, headers, to_sign, &names);
  // Every listed header must be present and every "x-qmx-" header signed.
  if (names != a.signed_names) {
    return StoreError{403, "SignatureDoesNotMatch",
                      "the signed header list does not match the request's headers"};
  }
  if (to_sign.count("host") == 0) {
    return StoreError{403, "AccessDenied", "the host header must be signed"};
  }
  std::string expected = auth::ComputeSignature(
      check.secret_key, auth::AuthStringPrefix(a.access_key_id, a.sign_date, a.expire_seconds),
      canonical);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
  // before it is called.
  if (expected.size() != a.signature.size() ||
      CRYPTO_memcmp(expected.data(), a.signature.data(), expected.size()) != 0) {
    return StoreError{403, "SignatureDoesNotMatch",
                      "the request signature does not match the one calculated"};
  }
  return std::nullopt;
}

}  // namespace fl::tavsim
