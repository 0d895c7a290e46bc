/*
 * Signs requests to a COS bucket and sends them, turning answers outside 2xx into service errors.
 * A client is made only from a parsed endpoint and non-empty keys; its three object calls go
 * through one private method that builds the target, signs the request for the current time and
 * sends it. The signer is separate and works on raw names and values, so the method hands it the
 * unescaped key while the request line carries the escaped one. The members don't change after
 * construction, and nothing is retried here.
 */
#include "mig_worker/cos_client.h"

#include <ctime>
#include <pugixml.hpp>
#include <utility>

#include "qmx/util/util.h"
#include "utils/digest.h"
#include "utils/strformat.h"

namespace fl::mig_worker {

using qmx::util::AsciiLower;

namespace {

// "k1=v1&k2=v2" and "k1;k2" of escaped, lower-cased names sorted.
void SignedList(const std::map<std::string, std::string>& in, std::string* joined,
                std::string* names) {
  // The second map sorts by the escaped, lower-cased name, which may differ from the order of the
  // input. Names that differ only in case fall together, and the last one read wins.
  std::map<std::string, std::string> escaped;
  for (const auto& [name, value] : in) {
    escaped[qmx::util::UriEncode(AsciiLower(name), true)] = qmx::util::UriEncode(value, true);
  }
  joined->clear();
  names->clear();
  for (const auto& [name, value] : escaped) {
    // An empty text marks the first pair reliably, since even a bare parameter adds its "=":
    // {"acl", ""} gives "acl=" in the joined text and "acl" in the names.
    if (!joined->empty()) {
      *joined += '&';
      *names += ';';
    }
    *joined += name + "=" + value;
    *names += name;
  }
}

}  // namespace

CosSignature CosSign(std::string_view secret_id, std::string_view secret_key,
                     std::string_view method, std::string_view path,
                     const std::map<std::string, std::string>& params,
                     const std::map<std::string, std::string>& headers, std::string_view key_time) {
  CosSignature s;
  s.keyTime = std::string(key_time);
  s.signKey = HexEncode(HmacSha1(secret_key, key_time));
  std::string http_params, http_headers;
  SignedList(params, &http_params, &s.urlParamList);
  SignedList(headers, &http_headers, &s.headerList);
  // For a GET of the acl of "a.txt" on host "h" this is "get\n/a.txt\nacl=\nhost=h\n". Without
  // parameters the third line stays, but empty.
  s.httpString = AsciiLower(method) + "\n" + std::string(path) + "\n" + http_params + "\n" +
                 http_headers + "\n";
  s.stringToSign = "sha1\n" + s.keyTime + "\n" + HexEncode(Sha1(s.httpString)) + "\n";
  // The key is the 40-character hex text made above, not the 20 raw bytes of the digest.
  s.signature = HexEncode(HmacSha1(s.signKey, s.stringToSign));
  // Both name lists are sent along so that the server can tell which headers and parameters the
  // signature covers. The secret key itself is not part of the value.
  s.authorization = "q-sign-algorithm=sha1&q-ak=" + std::string(secret_id) +
                    "&q-sign-time=" + s.keyTime + "&q-key-time=" + s.keyTime +
                    "&q-header-list=" + s.headerList + "&q-url-param-list=" + s.urlParamList +
                    "&q-signature=" + s.signature;
  return s;
}

// For now = 1000 the result is "940;1900".
std::string CosKeyTime(int64_t now) { return Sprintf("%d;%d", now - 60, now + 900); }

CosClient::CosClient(RestEndpoint ep, std::string id, std::string key)
    : endpoint_(std::move(ep)), secretId_(std::move(id)), secretKey_(std::move(key)), http_([] {
        qmx::http::ClientOptions o;
        // A redirect would carry the signature to another host.
        o.follow_redirects = false;
        return std::make_unique<qmx::http::Client>(o);
      }()) {}

Result<std::shared_ptr<CosClient>> CosClient::New(const std::string& endpoint,
                                                  const std::string& secret_id,
                                                  const std::string& secret_key) {
  // The endpoint is checked first, so its error is the one returned when the keys are empty too.
  Result<RestEndpoint> ep = ParseRestEndpoint(endpoint);
  if (!ep.ok()) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("parse source endpoint error: %s", ep.status()));
  }
  if (secret_id.empty() || secret_key.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument, "wrong source information");
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<CosClient>(new CosClient(std::move(*ep), secret_id, secret_key));
}

Result<qmx::http::Response> CosClient::Execute(const std::string& method, const std::string& key,
                                               const std::map<std::string, std::string>& params,
                                               const std::string& range,
                                               const std::string& if_match) const {
  qmx::http::Request req;
  req.SetProtocol(endpoint_.scheme);
  req.SetHost(endpoint_.host);
  req.SetMethod(method);
  std::string target = "/" + qmx::util::UriEncode(key, /*encode_slash=*/false);
  // The first parameter follows '?', later ones '&'.
  char sep = '?';
  for (const auto& [name, value] : params) {
    target += sep;
    target += qmx::util::UriEncode(name, true);
    // A bare parameter is sent without "=", as in "/a.txt?acl", although the signed text holds
    // "acl=".
    if (!value.empty()) target += "=" + qmx::util::UriEncode(value, true);
    sep = '&';
  }
  req.SetRawTarget(std::move(target));
  // The signed host is the one sent, whatever the transport would write.
  std::map<std::string, std::string> signed_headers = {{"Host", endpoint_.host}};
  if (!range.empty()) signed_headers["Range"] = range;
  if (!if_match.empty()) signed_headers["If-Match"] = if_match;
  // The signature is made anew for each request, because its key time runs out 900 seconds after
  // signing. The path is the raw key; the escaped target would give another signature.
  CosSignature sig = CosSign(secretId_, secretKey_, method, "/" + key, params, signed_headers,
                             CosKeyTime(static_cast<int64_t>(std::time(nullptr))));
  // The headers sent come from the same map that was signed, so the two can't differ.
  // Authorization is added afterwards and is not signed itself.
  for (auto& [name, value] : signed_headers) req.SetHeader(name, value);
  req.SetHeader("Authorization", sig.authorization);
  return http_->Execute(req);
}

Result<qmx::http::Response> CosClient::HeadObject(const std::string& key) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, Execute("HEAD", key, {}, ""));
  // Redirects are not followed, so a 3xx answer also ends up here as an error.
  if (res.StatusCode() < 200 || res.StatusCode() >= 300) {
    return XmlServiceError(res, "x-cos-request-id");
  }
  res.Body()->Close();
  return res;
}

Result<qmx::http::Response> CosClient::GetObject(const std::string& key, const std::string& range,
                                                 const std::string& if_match) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, Execute("GET", key, {}, range, if_match));
  // A range may be answered with 206 or with 200; both pass, so the caller has to look at the
  // status if the difference matters.
  if (res.StatusCode() < 200 || res.StatusCode() >= 300) {
    return XmlServiceError(res, "x-cos-request-id");
  }
  return res;
}

Result<std::vector<CosGrant>> CosClient::GetObjectAcl(const std::string& key) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, Execute("GET", key, {{"acl", ""}}, ""));
  if (res.StatusCode() < 200 || res.StatusCode() >= 300) {
    return XmlServiceError(res, "x-cos-request-id");
  }
  Result<std::string> body = qmx::http::ReadAll(*res.Body(), 1 << 20);
  // Closed before the result is checked, so a failed read releases the body as well.
  res.Body()->Close();
  if (!body.ok()) return body.status();
  pugi::xml_document doc;
  if (!doc.load_buffer(body->data(), body->size())) {
    return Status::Error(ErrorCode::kInternal, "cos object acl: the answer is not XML");
  }
  // A missing node yields a null node in pugixml, so the chain needs no check in between. A
  // missing list is an error, while a list without grants returns an empty vector.
  pugi::xml_node list = doc.child("AccessControlPolicy").child("AccessControlList");
  if (!list) {
    return Status::Error(ErrorCode::kInternal,
                         "cos object acl: the answer has no AccessControlList");
  }
  std::vector<CosGrant> grants;
  for (pugi::xml_node g : list.children("Grant")) {
    CosGrant grant;
    pugi::xml_node grantee = g.child("Grantee");
    // Absent elements read as "", so the two flags are what tells a missing Grantee or Permission
    // from an empty one.
    grant.hasGrantee = static_cast<bool>(grantee);
    grant.id = grantee.child_value("ID");
    grant.displayName = grantee.child_value("DisplayName");
    grant.uri = grantee.child_value("URI");
    pugi::xml_node perm = g.child("Permission");
    grant.hasPermission = static_cast<bool>(perm);
    grant.permission = perm.child_value();
    grants.push_back(std::move(grant));
  }
  return grants;
}

}  // namespace fl::mig_worker
