/*
 * Signs and sends KS3 requests, and maps an endpoint to its region name. HeadObject and GetObject
 * both go through BuildRequest, which escapes the key, signs and fills in the headers, and then
 * through Send, which turns any status of 300 or more into an error. The signing functions stand
 * apart from the client so that the ACL request, sent elsewhere, can use the same escaping and
 * string layout. What is signed and what is sent must stay identical, so the path and the date are
 * computed once per request and used for both.
 */
#include "mig_worker/ks3_client.h"

#include <array>
#include <chrono>
#include <ctime>
#include <utility>

#include "mig_worker/data_source.h"
#include "qmx/util/util.h"
#include "utils/digest.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kKs3EndpointToRegion = {{
    {"ks3-cn-beijing", "BEIJING"},
    {"ks3-cn-shanghai", "SHANGHAI"},
    {"ks3-cn-guangzhou", "GUANGZHOU"},
    {"ks3-cn-qingdao", "QINGDAO"},
    {"ks3-cn-hk-1", "HONGKONG"},
    {"ks3-rus", "RUSSIA"},
    {"ks3-sgp", "SINGAPORE"},
    {"ks3-jr-beijing", "JR_BEIJING"},
    {"ks3-jr-shanghai", "JR_SHANGHAI"},
    {"ks3-gov-beijing", "GOV_BEIJING"},
}};

// With redirects off, a 3xx answer comes back to Send and is reported as an error. The limits
// bound connecting, waiting for headers and stalls; none is set here for the whole transfer, so a
// large object is not cut off for its size.
qmx::http::ClientOptions Ks3HttpOptions() {
  qmx::http::ClientOptions o;
  o.follow_redirects = false;
  o.reuse_connections = true;
  o.limits.connect_timeout = std::chrono::seconds(10);
  o.limits.response_header_timeout = std::chrono::seconds(60);
  o.limits.stall_timeout = std::chrono::seconds(120);
  return o;
}

}  // namespace

std::string Ks3StringToSign(std::string_view method, std::string_view content_md5,
                            std::string_view content_type, std::string_view date,
                            std::string_view kss_headers, std::string_view resource) {
  std::string out;
  out.reserve(method.size() + date.size() + resource.size() + kss_headers.size() + 8);
  out += method;
  out.push_back('\n');
  out += content_md5;
  out.push_back('\n');
  out += content_type;
  out.push_back('\n');
  out += date;
  out.push_back('\n');
  // No newline is added after this block because each of its lines ends with its own. With no such
  // headers the resource directly follows the date line.
  out += kss_headers;
  out += resource;
  return out;
}

std::string Ks3Signature(std::string_view secret_key, std::string_view string_to_sign) {
  return Base64Encode(HmacSha1(secret_key, string_to_sign));
}

std::string Ks3ObjectPath(std::string_view key) {
  // The leading "/" is added before the loop so that a key which itself starts with "/" also forms
  // a pair: "/a" becomes "//a" and then "/%2Fa".
  std::string escaped = "/" + qmx::util::UriEncode(key, false);
  std::string out;
  out.reserve(escaped.size() + 8);
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Slashes are taken in pairs, and the extra step skips the second one. Key "a//b" gives
    // "/a/%2Fb", and "a///b" gives "/a/%2F/b", where the odd slash stays plain but no longer
    // touches another.
    if (escaped[i] == '/' && i + 1 < escaped.size() && escaped[i + 1] == '/') {
      out += "/%2F";
      ++i;
    } else {
      out.push_back(escaped[i]);
    }
  }
  return out;
}

std::string Ks3AclDate(int64_t unix_seconds) {
  // "Mon, 02 Jan 2006 15:04:05 GMT" without "Mon, ".
  return FormatRfc1123Gmt(unix_seconds).substr(5);
}

Result<std::string> ks3SignForGetAcl(std::string_view secret_key, std::string_view bucket,
                                     std::string_view object_key, std::string_view date) {
  // The sub-resource is part of the signed text, so the request must be sent with the same path
  // and "?acl", and its Date header must hold the very string passed as `date`.
  const std::string resource = "/" + std::string(bucket) + Ks3ObjectPath(object_key) + "?acl";
  std::string mac = HmacSha1(secret_key, Ks3StringToSign("GET", "", "", date, "", resource));
  // A computed HMAC-SHA1 is 20 bytes long, so an empty result can only mean failure.
  if (mac.empty()) return Status::Error(ErrorCode::kInternal, "hmac-sha1 failed");
  return Base64Encode(mac);
}

std::string Ks3RegionOfEndpoint(std::string_view endpoint) {
  std::string_view host = endpoint;
  size_t sep = endpoint.find("//");
  // Exactly two pieces: one "//" only.
  if (sep != std::string_view::npos && endpoint.find("//", sep + 2) == std::string_view::npos) {
    host = endpoint.substr(sep + 2);
  }
  std::string_view label = host.substr(0, host.find('.'));
  for (const auto& [name, region] : kKs3EndpointToRegion) {
    if (name == label) return std::string(region);
  }
  return "";
}

Result<std::shared_ptr<Ks3Client>> Ks3Client::New(const Ks3ClientConfig& config) {
  Result<StoreEndpoint> ep = ParseStoreEndpoint(config.endpoint);
  if (!ep.ok()) return Status::Error(ErrorCode::kInvalidArgument, "wrong source information");
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Ks3Client>(new Ks3Client(config, std::move(*ep)));
}

Ks3Client::Ks3Client(Ks3ClientConfig config, StoreEndpoint endpoint)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      http_(std::make_unique<qmx::http::Client>(Ks3HttpOptions())) {}

qmx::http::Request Ks3Client::BuildRequest(std::string_view method, const std::string& bucket,
                                           const std::string& key, const std::string& range,
                                           int64_t unix_seconds,
                                           const std::string& if_match) const {
  const std::string path = Ks3ObjectPath(key);
  const std::string date = FormatRfc1123Gmt(unix_seconds);
  // The bucket is signed as the first path segment although it is sent in the host name: key "k"
  // in bucket "b" is signed as "/b/k" but requested as "/k".
  const std::string signature = Ks3Signature(
      config_.secret_key, Ks3StringToSign(method, "", "", date, "", "/" + bucket + path));
  qmx::http::Request req;
  req.SetProtocol(endpoint_.scheme);
  req.SetHost(bucket + "." + endpoint_.host);
  req.SetMethod(std::string(method));
  req.SetRawTarget(path);
  req.SetHeader("Date", date);
  if (!range.empty()) req.SetHeader("Range", range);
  if (!if_match.empty()) req.SetHeader("If-Match", if_match);
  req.SetHeader("Authorization", "KSS " + config_.access_key + ":" + signature);
  return req;
}

Result<qmx::http::Response> Ks3Client::Send(const qmx::http::Request& req) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, http_->Execute(req));
  // The error body is read here, before the response goes out of scope, because the error is built
  // from both.
  if (res.StatusCode() >= 300) {
    std::string body = ReadErrorBody(res);
    return StoreServiceError(res, body, "x-kss-request-id");
  }
  return res;
}

Result<ObjectHead> Ks3Client::HeadObject(const std::string& bucket, const std::string& key) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res,
                      Send(BuildRequest("HEAD", bucket, key, "", std::time(nullptr))));
  // A HEAD answer has no content to read, so the stream is closed at once; the parsing below needs
  // only the headers.
  res.Body()->Close();
  return ParseObjectHead(res, {"x-kss-", "x-amz-"});
}

Result<ObjectStream> Ks3Client::GetObject(const std::string& bucket, const std::string& key,
                                          const std::string& range,
                                          const std::string& if_match) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res,
                      Send(BuildRequest("GET", bucket, key, range, std::time(nullptr), if_match)));
  // The body stays open here, unlike in HeadObject, since the returned stream reads from it.
  return ObjectStreamOf(res);
}

}  // namespace fl::mig_worker
