/*
 * Reduces a request to a canonical text, signs it with two chained HMACs and writes the result as
 * an Authorization value. Sign settles the time and the token header, then BuildAuthorization
 * joins the prefix, the signed names and the signature. ParseAuthorization takes such a value
 * apart but does not verify it. Signer and verifier must arrive at the same bytes, so a change to
 * encoding, trimming, sorting or joining here changes the signatures.
 */
#include "qmx/auth/signer.h"

#include <algorithm>
#include <charconv>

#include "qmx/util/util.h"

namespace fl::qmx::auth {
namespace {

constexpr std::string_view kQmxHeaderPrefix = "x-qmx-";


// Puts the separator between items only, so an empty container gives an empty string. The reserved
// size counts one separator too many, which avoids regrowth.
template <typename Container>
std::string Join(const Container& items, std::string_view sep) {
  size_t total = 0;
  for (const auto& it : items) total += it.size() + sep.size();
  std::string out;
  out.reserve(total);
  bool first = true;
  for (const auto& it : items) {
    if (!first) out.append(sep);
    first = false;
    out.append(it);
  }
  return out;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", so an empty field still counts towards the
// parser's total. The pieces are views into `s` and must not outlive its text.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

const std::set<std::string>& DEFAULT_HEADERS_TO_SIGN() {
  static const std::set<std::string>* const kSet = [] {
    auto* s = new std::set<std::string>();
    for (std::string_view name : {"Host", "Content-Length", "Content-Type", "Content-Md5"}) {
      // Stored in lower case because GetCanonicalHeaders looks up lower-cased names.
      s->insert(util::AsciiLower(name));
    }
    return s;
  }();
  return *kSet;
}

SignOptions DefaultSignOptions() {
  SignOptions o;
  o.HeadersToSign = DEFAULT_HEADERS_TO_SIGN();
  o.Timestamp = 0;
  o.ExpireSeconds = DEFAULT_EXPIRE_SECONDS;
  return o;
}

std::string GetCanonicalURIPath(std::string_view path) {
  if (path.empty()) return "/";
  // Only one slash is dropped, so "a" and "/a" both become "/a" while "//a" keeps both of its
  // slashes.
  if (path.front() == '/') path.remove_prefix(1);
  std::string out = "/";
  util::AppendUriEncoded(out, path, /*encode_slash=*/false);
  return out;
}

std::string GetCanonicalQueryString(const ParamMap& params) {
  if (params.empty()) return std::string();
  std::vector<std::string> items;
  items.reserve(params.size());
  for (const auto& [name, value] : params) {
    if (util::AsciiLower(name) == "authorization") continue;
    std::string item;
    item.reserve(name.size() + value.size() + 8);
    util::AppendUriEncoded(item, name, true);
    item.push_back('=');
    util::AppendUriEncoded(item, value, true);
    items.push_back(std::move(item));
  }
  // The map's order is not enough: "a" sorts before "a-b" as a name, but the item "a-b=1" sorts
  // before "a=1" because "-" is a lower byte than "=".
  std::sort(items.begin(), items.end());
  return Join(items, "&");
}

CanonicalHeaders GetCanonicalHeaders(const HeaderMap& headers,
                                     const std::set<std::string>& headers_to_sign) {
  CanonicalHeaders out;
  std::vector<std::string> lines;
  lines.reserve(headers.size());
  out.signed_names.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    std::string lower = util::AsciiLower(name);
    // The signature cannot cover the header that carries it. Skipping it also lets a server
    // recompute the text from the headers as received.
    if (lower == "authorization") continue;
    // The lookup uses the lower-cased name, so an entry of `headers_to_sign` containing capitals
    // never matches.
    bool keep = headers_to_sign.count(lower) > 0 ||
                (lower.starts_with(kQmxHeaderPrefix) && lower != REQUEST_ID_HEADER);
    if (!keep) continue;
    // Whitespace around a value does not affect the signature. The result is a view into the map's
    // value, which outlives this loop pass.
    std::string_view trimmed = util::TrimSpace(value);
    std::string line;
    line.reserve(lower.size() + trimmed.size() + 16);
    util::AppendUriEncoded(line, lower, true);
    line.push_back(':');
    util::AppendUriEncoded(line, trimmed, true);
    lines.push_back(std::move(line));
    // The name is listed unencoded, unlike in its line. It is moved from here, so `lower` must not
    // be read afterwards.
    out.signed_names.push_back(std::move(lower));
  }
  // Two separate sorts: a line sorts by its encoded name and the ":" after
  // it, so "x-qmx-meta-a-b:..." precedes "x-qmx-meta-a:..." while the name
  // list puts "x-qmx-meta-a" first. Servers check each order as it is.
  std::sort(lines.begin(), lines.end());
  std::sort(out.signed_names.begin(), out.signed_names.end());
  out.block = Join(lines, SIGN_JOINER);
  return out;
}

// This text is both the input of the first HMAC and the start of the header value, so the two uses
// must stay byte for byte equal.
std::string AuthStringPrefix(std::string_view access_key_id, std::string_view sign_date,
                             int64_t expire_seconds) {
  std::string out;
  out.reserve(QMX_AUTH_VERSION.size() + access_key_id.size() + sign_date.size() + 24);
  out.append(QMX_AUTH_VERSION).append("/").append(access_key_id).append("/");
  out.append(sign_date).append("/").append(std::to_string(expire_seconds));
  return out;
}

std::string CanonicalRequest(std::string_view method, std::string_view path,
                             const ParamMap& params, const HeaderMap& headers,
                             const std::set<std::string>& headers_to_sign,
                             std::vector<std::string>* signed_names) {
  CanonicalHeaders ch = GetCanonicalHeaders(headers, headers_to_sign);
  std::string out;
  std::string uri = GetCanonicalURIPath(path);
  std::string query = GetCanonicalQueryString(params);
  out.reserve(method.size() + uri.size() + query.size() + ch.block.size() + 3);
  // Separators are written even around empty parts: a GET of "/" with no query and no kept headers
  // gives "GET\n/\n\n".
  out.append(method).append(SIGN_JOINER).append(uri).append(SIGN_JOINER);
  out.append(query).append(SIGN_JOINER).append(ch.block);
  if (signed_names != nullptr) *signed_names = std::move(ch.signed_names);
  return out;
}

std::string ComputeSignature(std::string_view secret_access_key, std::string_view auth_prefix,
                             std::string_view canonical_request) {
  // The second HMAC is keyed with the 64 hex characters of the first, not
  // with its 32 raw bytes.
  std::string signing_key = util::HmacSha256Hex(secret_access_key, auth_prefix);
  return util::HmacSha256Hex(signing_key, canonical_request);
}

std::string BuildAuthorization(std::string_view method, std::string_view path,
                               const ParamMap& params, const HeaderMap& headers,
                               const QmxCredentials& credentials, const SignOptions& options,
                               int64_t sign_time) {
  std::string prefix = AuthStringPrefix(credentials.AccessKeyId,
                                        util::FormatISO8601Date(sign_time),
                                        options.ExpireSeconds);
  std::vector<std::string> names;
  std::string canonical =
      CanonicalRequest(method, path, params, headers, options.HeadersToSign, &names);
  // Must run before `prefix` is moved into the output below, since the signing key is derived from
  // it.
  std::string signature = ComputeSignature(credentials.SecretAccessKey, prefix, canonical);
  std::string out = std::move(prefix);
  out.append("/").append(Join(names, SIGN_HEADER_JOINER)).append("/").append(signature);
  return out;
}

Result<ParsedAuthorization> ParseAuthorization(std::string_view authorization) {
  std::vector<std::string_view> f = SplitSlash(authorization);
  // Six fields mean exactly five slashes, so a slash inside the key id or a header name makes the
  // value fail here.
  if (f.size() != 6) return Status::ClientError("authorization must have 6 fields");
  ParsedAuthorization p;
  p.version = std::string(f[0]);
  if (p.version != QMX_AUTH_VERSION) return Status::ClientError("unknown authorization version");
  p.access_key_id = std::string(f[1]);
  p.sign_date = std::string(f[2]);
  // Checks only the length, the 20 characters of YYYY-MM-DDTHH:MM:SSZ; the date itself is not
  // parsed.
  if (p.sign_date.size() != 20) return Status::ClientError("malformed authorization date");
  const char* begin = f[3].data();
  const char* end = begin + f[3].size();
  auto [ptr, ec] = std::from_chars(begin, end, p.expire_seconds);
  // from_chars stops at the first character it cannot use, so "1800x" would parse as 1800;
  // comparing `ptr` with `end` rejects it. A number too large for int64 is reported through `ec`.
  if (f[3].empty() || ec != std::errc() || ptr != end) {
    return Status::ClientError("malformed authorization expiry");
  }
  // Without this test an empty field would yield one empty name instead of an empty list.
  // "host;x-qmx-a" yields two names in the order given.
  if (!f[4].empty()) {
    size_t start = 0;
    for (;;) {
      size_t pos = f[4].find(';', start);
      p.signed_names.emplace_back(f[4].substr(start, pos == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : pos - start));
      if (pos == std::string_view::npos) break;
      start = pos + 1;
    }
  }
  p.signature = std::string(f[5]);
  // A SHA-256 HMAC has 32 bytes, hence 64 hex characters. Only the length is checked, not the
  // characters.
  if (p.signature.size() != 64) return Status::ClientError("malformed authorization signature");
  return p;
}

void QmxV1Signer::Sign(SignableRequest* request, const QmxCredentials* credentials,
                       const SignOptions& options) const {
  if (request == nullptr || credentials == nullptr) return;
  // The time is settled once here, and BuildAuthorization works from the value passed in, so a
  // fixed Timestamp gives repeatable output.
  int64_t sign_time = options.Timestamp != 0 ? options.Timestamp : util::NowUTCSeconds();
  // The token header is added before canonicalisation so that it is signed.
  if (!credentials->SessionToken.empty()) {
    request->SetSignHeader(std::string(SECURITY_TOKEN_HEADER), credentials->SessionToken);
  }
  std::string authorization =
      BuildAuthorization(request->SignMethod(), request->SignPath(), request->SignParams(),
                         request->SignHeaders(), *credentials, options, sign_time);
  // Set last, once the signed headers are final: changing one of them after this point leaves the
  // signature no longer matching the request.
  request->SetSignHeader("Authorization", authorization);
}

}  // namespace fl::qmx::auth
