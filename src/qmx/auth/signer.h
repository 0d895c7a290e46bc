// The "qmx-auth-v1" request signature of the store and the control plane.
//
// A request is signed by adding an "Authorization" header of the form
//   qmx-auth-v1/<access key id>/<YYYY-MM-DDTHH:MM:SSZ>/<expire seconds>/
//   <signed header names joined by ";">/<signature>
// where
//   signing key = hex(HMAC-SHA256(secret key, the prefix up to the expiry))
//   signature   = hex(HMAC-SHA256(signing key as 64 ASCII bytes,
//                                 canonical request))
//   canonical request = method \n canonical URI \n canonical query \n
//                       canonical headers
//
// Every step is exposed as a pure function of its inputs (the time passed in)
// so that a server can recompute a signature from what it received. Nothing
// here keeps state; all functions may run on any number of threads at once.
// The secret key only ever keys an HMAC: it never appears in any output.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace fl::qmx::auth {

inline constexpr std::string_view QMX_AUTH_VERSION = "qmx-auth-v1";
inline constexpr std::string_view SIGN_JOINER = "\n";
inline constexpr std::string_view SIGN_HEADER_JOINER = ";";
inline constexpr int DEFAULT_EXPIRE_SECONDS = 1800;
// The header that carries a session token; signed like every "x-qmx-" header.
inline constexpr std::string_view SECURITY_TOKEN_HEADER = "x-qmx-security-token";
// The header that carries the request id; never signed.
inline constexpr std::string_view REQUEST_ID_HEADER = "x-qmx-request-id";

// Header names (lower case) as the caller wrote them mapped to their values,
// and query parameters (unescaped) mapped to their values.
using HeaderMap = std::map<std::string, std::string>;
using ParamMap = std::map<std::string, std::string>;

// host, content-length, content-type, content-md5. Built on first use, so it
// is safe to read from static initialisers too.
const std::set<std::string>& DEFAULT_HEADERS_TO_SIGN();

// The key pair of a cloud account. The secret key is never printed; this
// record has no String() on purpose.
struct QmxCredentials {
  std::string AccessKeyId;      // sent in clear inside the Authorization header
  std::string SecretAccessKey;  // keys the HMAC only
  std::string SessionToken;     // temporary-credential token; empty for permanent keys
};

// How a request is signed.
struct SignOptions {
  // Lower-case header names signed in addition to the "x-qmx-" headers.
  std::set<std::string> HeadersToSign;
  // Signing time in Unix seconds; 0 means "now".
  int64_t Timestamp = 0;
  // Validity window written into the Authorization header.
  int ExpireSeconds = DEFAULT_EXPIRE_SECONDS;
};

// DEFAULT_HEADERS_TO_SIGN, DEFAULT_EXPIRE_SECONDS and the current time: what
// both clients of this program sign with.
SignOptions DefaultSignOptions();

// The canonical header block and the names that went into it.
struct CanonicalHeaders {
  std::string block;                       // sorted lines joined by "\n"
  std::vector<std::string> signed_names;   // sorted lower-case names
};

// "/" for an empty path; otherwise "/" + UriEncode(path without one leading
// "/", slashes kept).
std::string GetCanonicalURIPath(std::string_view path);

// Items UriEncode(name)=UriEncode(value) (slashes encoded) for every
// parameter whose lower-cased name is not "authorization", sorted by byte
// order of the whole item and joined with "&". Empty for no parameters.
std::string GetCanonicalQueryString(const ParamMap& params);

// Keeps a header when its lower-cased name is in `headers_to_sign`, or begins
// with "x-qmx-" and is not "x-qmx-request-id"; "authorization" never. Lines
// are UriEncode(name):UriEncode(trimmed value), sorted by byte order of the
// whole line; the names are sorted as a list of their own.
CanonicalHeaders GetCanonicalHeaders(const HeaderMap& headers,
                                     const std::set<std::string>& headers_to_sign);

// "qmx-auth-v1/<ak>/<sign date>/<expire seconds>".
std::string AuthStringPrefix(std::string_view access_key_id, std::string_view sign_date,
                             int64_t expire_seconds);

// method \n canonical URI \n canonical query \n canonical headers, and the
// signed header names through `signed_names` when it is not null.
std::string CanonicalRequest(std::string_view method, std::string_view path,
                             const ParamMap& params, const HeaderMap& headers,
                             const std::set<std::string>& headers_to_sign,
                             std::vector<std::string>* signed_names);

// hex(HMAC(hex(HMAC(secret, prefix)), canonical request)).
std::string ComputeSignature(std::string_view secret_access_key, std::string_view auth_prefix,
                             std::string_view canonical_request);

// The complete Authorization value for a request whose headers are final
// (including "x-qmx-security-token" for session credentials), signed at
// `sign_time` (Unix seconds). Pure: the same inputs always give the same text.
std::string BuildAuthorization(std::string_view method, std::string_view path,
                               const ParamMap& params, const HeaderMap& headers,
                               const QmxCredentials& credentials, const SignOptions& options,
                               int64_t sign_time);

// The parts of an Authorization value, for servers that check signatures.
struct ParsedAuthorization {
  std::string version;                    // "qmx-auth-v1"
  std::string access_key_id;
  std::string sign_date;                  // "YYYY-MM-DDTHH:MM:SSZ"
  int64_t expire_seconds = 0;
  std::vector<std::string> signed_names;  // as listed, in order
  std::string signature;                  // 64 lower-case hex characters
};
// Splits an Authorization value into its six "/"-separated fields. Fails with
// a client error naming the defect (never echoing the value) when the text is
// not of that form.
Result<ParsedAuthorization> ParseAuthorization(std::string_view authorization);

// What a signer writes to: the parts of a request the signature covers, and
// a way to add headers to it. The core's request record implements it.
class SignableRequest {
 public:
  virtual ~SignableRequest() = default;
  virtual const std::string& SignMethod() const = 0;
  virtual const std::string& SignPath() const = 0;
  virtual const ParamMap& SignParams() const = 0;
  virtual const HeaderMap& SignHeaders() const = 0;
  virtual void SetSignHeader(const std::string& name, const std::string& value) = 0;
};

// Signs requests in place. Implementations hold no state and are safe to use
// from many threads at once.
class Signer {
 public:
  virtual ~Signer() = default;
  // Adds "x-qmx-security-token" (session credentials only) and then
  // "Authorization" to `request`. With no request or no credentials it
  // changes nothing.
  virtual void Sign(SignableRequest* request, const QmxCredentials* credentials,
                    const SignOptions& options) const = 0;
};

// The "qmx-auth-v1" signer.
class QmxV1Signer final : public Signer {
 public:
  void Sign(SignableRequest* request, const QmxCredentials* credentials,
            const SignOptions& options) const override;
};

}  // namespace fl::qmx::auth
