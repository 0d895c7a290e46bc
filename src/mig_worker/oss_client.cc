/*
 * Sends signed requests to OSS and builds three object reads on top of them: headers, content and
 * ACL. OssClient::Execute carries them all: it builds the target, adds the date, signs, sends and
 * hands back the answer whatever its status. OssBucket binds a client to one checked bucket name
 * and turns a status outside 2xx into a service error. The signing functions keep no state and
 * must describe the same request that Execute puts on the wire. The body of a successful GetObject
 * is left open for the caller; the other two reads close theirs.
 */
#include "mig_worker/oss_client.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <pugixml.hpp>
#include <vector>

#include "mig_worker/data_source.h"
#include "qmx/util/util.h"
#include "utils/digest.h"
#include "utils/strformat.h"

namespace fl::mig_worker {

using qmx::util::AsciiLower;

namespace {

// The query parameters OSS signs as sub-resources.
constexpr std::string_view kSubResources[] = {
    "acl",
    "append",
    "bucketInfo",
    "cname",
    "comp",
    "cors",
    "delete",
    "endTime",
    "img",
    "lifecycle",
    "live",
    "location",
    "logging",
    "objectMeta",
    "partNumber",
    "position",
    "qos",
    "referer",
    "replication",
    "replicationLocation",
    "replicationProgress",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "response-content-language",
    "response-content-type",
    "response-expires",
    "restore",
    "security-token",
    "startTime",
    "status",
    "style",
    "styleName",
    "symlink",
    "tagging",
    "uploadId",
    "uploads",
    "versionId",
    "vod",
    "website",
    "x-oss-process",
    "x-oss-traffic-limit",
    "sequential",
    "continuation-token",
};

// The match is exact and case-sensitive. A parameter outside the list is still sent but not
// signed, so a sub-resource missing from the list would make the server compute another signature.
bool IsSubResource(std::string_view name) {
  return std::find(std::begin(kSubResources), std::end(kSubResources), name) !=
         std::end(kSubResources);
}

// The result points into s and lives no longer than the text behind it, so callers that keep it
// copy it into a std::string.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

qmx::http::ClientOptions OssHttpOptions() {
  qmx::http::ClientOptions o;
  // A redirect would carry the signature to another host; it is an error.
  o.follow_redirects = false;
  // Connecting, waiting for headers and a silent stream have separate limits, so a long download
  // is not cut off while bytes keep coming.
  o.limits.connect_timeout = std::chrono::seconds(30);
  o.limits.response_header_timeout = std::chrono::seconds(60);
  o.limits.stall_timeout = std::chrono::seconds(60);
  return o;
}

}  // namespace

// The key goes in unescaped, whereas Execute escapes it in the target: for bucket b and key "a c"
// the signed resource is "/b/a c" while the path has "a%20c". Parameter values are raw here too.
// With an empty bucket the key is left out as well.
std::string OssCanonicalizedResource(std::string_view bucket, std::string_view key,
                                     const std::map<std::string, std::string>& params) {
  std::string out = "/";
  if (!bucket.empty()) {
    out.append(bucket);
    out += '/';
    out.append(key);
  }
  char sep = '?';
  for (const auto& [name, value] : params) {  // std::map: sorted by name
    // Skipping before sep is used keeps the '?' for the first signed parameter: {abc: "1",
    // uploadId: "7"} gives "?uploadId=7".
    if (!IsSubResource(name)) continue;
    out += sep;
    out += name;
    if (!value.empty()) {
      out += '=';
      out += value;
    }
    sep = '&';
  }
  return out;
}

std::string OssStringToSign(std::string_view method,
                            const std::map<std::string, std::string>& headers,
                            std::string_view resource) {
  std::string md5, type, date, oss_date;
  std::map<std::string, std::string> oss_headers;
  for (const auto& [name, value] : headers) {
    std::string lname = AsciiLower(name);
    if (lname == "content-md5") {
      md5 = value;
    } else if (lname == "content-type") {
      type = value;
    } else if (lname == "date") {
      date = value;
    } else if (lname.starts_with("x-oss-")) {
      // x-oss-date counts twice: as one of the x-oss- lines and, below, in place of the Date
      // value.
      if (lname == "x-oss-date") oss_date = value;
      oss_headers[lname] = std::string(Trim(value));
    }
  }
  std::string out;
  out.append(method);
  out += '\n';
  out += md5 + '\n';
  out += type + '\n';
  out += (oss_date.empty() ? date : oss_date) + '\n';
  // The map supplies the order by lower-cased name. Headers that matched no branch above, such as
  // Range and If-Match, do not enter the text.
  for (const auto& [name, value] : oss_headers) out += name + ':' + value + '\n';
  out.append(resource);
  return out;
}

std::string OssSignature(std::string_view secret, std::string_view string_to_sign) {
  return Base64Encode(HmacSha1(secret, string_to_sign));
}

std::string OssAuthorization(std::string_view ak, std::string_view secret,
                             std::string_view string_to_sign) {
  return "OSS " + std::string(ak) + ":" + OssSignature(secret, string_to_sign);
}

// The size test comes first, so front and back have a character to read. Execute puts the name
// into the host or path without escaping, and this check keeps '.', '/' and ':' out of it. "a-b"
// passes; "ab" and "-ab" do not.
bool IsValidOssBucketName(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

// A constructor cannot return a Status, so New checks the keys and parses the endpoint beforehand.
OssClient::OssClient(RestEndpoint ep, std::string ak, std::string sk)
    : endpoint_(std::move(ep)),
      ak_(std::move(ak)),
      sk_(std::move(sk)),
      http_(std::make_unique<qmx::http::Client>(OssHttpOptions())) {}

Result<std::shared_ptr<OssClient>> OssClient::New(const std::string& endpoint,
                                                  const std::string& ak, const std::string& sk) {
  if (ak.empty() || sk.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument, "access key id or secret is empty");
  }
  FL_ASSIGN_OR_RETURN(RestEndpoint ep, ParseRestEndpoint(endpoint));
  return std::shared_ptr<OssClient>(new OssClient(std::move(ep), ak, sk));
}

// Expects a bucket name that has passed IsValidOssBucketName. A transport failure comes back as an
// error, but an HTTP refusal is an ordinary result whose status the caller must test.
Result<qmx::http::Response> OssClient::Execute(
    const std::string& method, const std::string& bucket, const std::string& key,
    const std::map<std::string, std::string>& params,
    const std::map<std::string, std::string>& headers) const {
  qmx::http::Request req;
  req.SetProtocol(endpoint_.scheme);
  std::string target = "/";
  if (endpoint_.ip_literal) {
    req.SetHost(endpoint_.host);
    target += bucket + "/";
  } else {
    req.SetHost(bucket + "." + endpoint_.host);
  }
  target += qmx::util::UriEncode(key, /*encode_slash=*/false);
  // The query mirrors OssCanonicalizedResource: the same map order, and an empty value written
  // without '=', so {acl: ""} is "?acl" in both.
  char sep = '?';
  for (const auto& [name, value] : params) {
    target += sep;
    target += qmx::util::UriEncode(name, true);
    if (!value.empty()) target += "=" + qmx::util::UriEncode(value, true);
    sep = '&';
  }
  req.SetRawTarget(std::move(target));
  req.SetMethod(method);
  // Date goes in before signing because it is part of the signed text, and it replaces one the
  // caller passed. Authorization comes last and is not itself signed.
  std::map<std::string, std::string> all = headers;
  all["Date"] = FormatRfc1123Gmt(static_cast<int64_t>(std::time(nullptr)));
  all["Authorization"] = OssAuthorization(
      ak_, sk_, OssStringToSign(method, all, OssCanonicalizedResource(bucket, key, params)));
  req.SetHeaders(std::move(all));
  return http_->Execute(req);
}

Result<std::shared_ptr<OssBucket>> OssBucket::New(std::shared_ptr<const OssClient> client,
                                                  const std::string& bucket) {
  // Checked once here, so the calls on the bucket can hand bucket_ to Execute as it is.
  if (!IsValidOssBucketName(bucket)) {
    return Status::Error(ErrorCode::kInvalidArgument, Sprintf("bucket name %q is invalid", bucket));
  }
  return std::shared_ptr<OssBucket>(new OssBucket(std::move(client), bucket));
}

Result<qmx::http::Response> OssBucket::GetObjectDetailedMeta(const std::string& key) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, client_->Execute("HEAD", bucket_, key, {}, {}));
  if (res.StatusCode() < 200 || res.StatusCode() >= 300) {
    return XmlServiceError(res, "x-oss-request-id");
  }
  // Closed before the return, so the result serves for its status and headers only.
  res.Body()->Close();
  return res;
}

Result<qmx::http::Response> OssBucket::GetObject(const std::string& key, const std::string& range,
                                                 const std::string& if_match) const {
  std::map<std::string, std::string> headers;
  if (!range.empty()) headers["Range"] = range;
  if (!if_match.empty()) headers["If-Match"] = if_match;
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, client_->Execute("GET", bucket_, key, {}, headers));
  // A ranged read may come back as 206 or, with the range ignored, as 200; both pass, and the
  // caller has to tell them apart.
  if (res.StatusCode() < 200 || res.StatusCode() >= 300) {
    return XmlServiceError(res, "x-oss-request-id");
  }
  return res;
}

Result<std::string> OssBucket::GetObjectACL(const std::string& key) const {
  // The empty value yields "?acl", which asks for the object's ACL instead of its content.
  FL_ASSIGN_OR_RETURN(qmx::http::Response res,
                      client_->Execute("GET", bucket_, key, {{"acl", ""}}, {}));
  if (res.StatusCode() < 200 || res.StatusCode() >= 300) {
    return XmlServiceError(res, "x-oss-request-id");
  }
  // The read is bounded at 1 << 20 bytes, 1 MiB. The stream is closed before the result is looked
  // at, so a failed read releases it too.
  Result<std::string> body = qmx::http::ReadAll(*res.Body(), 1 << 20);
  res.Body()->Close();
  if (!body.ok()) return body.status();
  pugi::xml_document doc;
  if (!doc.load_buffer(body->data(), body->size())) {
    return Status::Error(ErrorCode::kInternal, "oss object acl: the answer is not XML");
  }
  // pugixml answers a missing child with a null node whose children are null again, so one test of
  // grant covers a gap at any level.
  pugi::xml_node grant = doc.child("AccessControlPolicy").child("AccessControlList").child("Grant");
  if (!grant) {
    return Status::Error(ErrorCode::kInternal, "oss object acl: the answer has no Grant");
  }
  // Copied into a string because the text belongs to doc, which is destroyed on return.
  return std::string(Trim(grant.child_value()));
}

}  // namespace fl::mig_worker
