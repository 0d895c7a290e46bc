/*
 * Builds the strings that Kodo requests are signed over and turns them into download URLs and
 * Authorization values. A download URL takes two steps: KodoMakePublicURL checks the domain and
 * escapes the key, then KodoSignDownloadURL adds the deadline, signs the text so far and appends
 * the token. Escaping has to come first, because the signature covers the escaped bytes. The
 * management functions compose a string from the request parts and pass it to Sign in the same
 * way.
 */
#include "mig_worker/kodo_signer.h"

#include <cctype>
#include <cstring>

#include "qmx/http/http.h"
#include "qmx/util/util.h"
#include "utils/digest.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

std::string Sign(std::string_view secret_key, std::string_view data) {
  return Base64UrlEncode(HmacSha1(secret_key, data));
}

}  // namespace

std::string KodoEscapeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    // The zero test is needed because strchr also matches the terminator of its list and would let
    // a NUL byte through unescaped. The unsigned loop variable keeps bytes above 127 in the range
    // isalnum accepts.
    if (std::isalnum(c) || (c != 0 && std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> KodoMakePublicURL(std::string_view domain, std::string_view key) {
  while (!domain.empty() && domain.back() == '/') domain.remove_suffix(1);
  const size_t sep = domain.find("://");
  std::string scheme = sep == std::string_view::npos ? "" : std::string(domain.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A domain without "://" leaves the scheme empty and fails here, so sep + 3 below is never
  // computed from npos.
  if (scheme != "http" && scheme != "https") {
    return Status::Error(
        ErrorCode::kInvalidArgument,
        Sprintf("parse %q: the download domain needs an http or https scheme", domain));
  }
  std::string_view rest = domain.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty() || rest.find_first_of("?#@ ") != std::string_view::npos) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("parse %q: invalid download domain", domain));
  }
  // The scheme goes out (and is signed) in lower case, as URL parsers
  // write it.
  return scheme + "://" + std::string(rest) + "/" + KodoEscapeKey(key);
}

std::string KodoSignDownloadURL(std::string_view url, int64_t deadline, std::string_view access_key,
                                std::string_view secret_key) {
  std::string signed_url(url);
  signed_url += url.find('?') == std::string_view::npos ? "?e=" : "&e=";
  signed_url += std::to_string(deadline);
  const std::string token = std::string(access_key) + ":" + Sign(secret_key, signed_url);
  return signed_url + "&token=" + token;
}

std::string KodoEncodedEntryURI(std::string_view bucket, std::string_view key) {
  return Base64UrlEncode(std::string(bucket) + ":" + std::string(key));
}

std::string KodoQiniuDate(int64_t unix_seconds) {
  std::string out;
  for (char c : qmx::util::FormatISO8601Date(unix_seconds)) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

std::string KodoStringToSignV2(const KodoManagementRequest& req) {
  std::string s = req.method + " " + req.pathQuery + "\nHost: " + req.host + "\n";
  if (!req.contentType.empty()) s += "Content-Type: " + req.contentType + "\n";
  std::map<std::string, std::string> qiniu;  // canonical name -> value, sorted
  // Names are made canonical before sorting, so the order does not depend on the caller's
  // spelling. Two spellings of one name collapse into one entry and the later in map order wins.
  for (const auto& [name, value] : req.headers) {
    std::string canonical = qmx::http::CanonicalHeaderKey(name);
    // "X-Qiniu-" is 8 characters long, so a header with nothing after the prefix is left out.
    if (canonical.starts_with("X-Qiniu-") && canonical.size() > 8) qiniu[canonical] = value;
  }
  for (const auto& [name, value] : qiniu) s += name + ": " + value + "\n";
  s += "\n";
  // The type is compared exactly, so one with parameters, such as "application/json;
  // charset=utf-8", leaves the body unsigned.
  if (!req.body.empty() && (req.contentType == "application/x-www-form-urlencoded" ||
                            req.contentType == "application/json")) {
    s += req.body;
  }
  return s;
}

std::string KodoAuthorizationV2(const KodoManagementRequest& req, std::string_view access_key,
                                std::string_view secret_key) {
  return "Qiniu " + std::string(access_key) + ":" + Sign(secret_key, KodoStringToSignV2(req));
}

std::string KodoAuthorizationV1(std::string_view path_query, std::string_view form_body,
                                std::string_view access_key, std::string_view secret_key) {
  // The newline is signed even when the form body is empty.
  std::string s = std::string(path_query) + "\n" + std::string(form_body);
  return "QBox " + std::string(access_key) + ":" + Sign(secret_key, s);
}

}  // namespace fl::mig_worker
