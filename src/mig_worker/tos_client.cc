/*
 * Sends signed requests to a TOS store and turns the answers into result structs or errors. A
 * TosSession holds the keys, the region and the HTTP transport, a TosClient adds the endpoint, and
 * a TosBucket adds a checked bucket name. The bucket's operations go through TosClient::Exchange,
 * which addresses, signs and sends the request and turns a status of 300 or above into an error
 * with the body closed. On success the body comes back open: HeadObject and GetObjectAcl close it
 * themselves, while GetObject passes it on, and its caller must close it.
 */
#include "mig_worker/tos_client.h"

#include <arpa/inet.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "mig_worker/tos_signer.h"
#include "qmx/util/util.h"
#include "utils/strformat.h"

namespace fl::mig_worker {

using qmx::util::AsciiLower;

namespace {

constexpr int64_t kErrorBodyLimit = 64 * 1024;
// Kept in lower case because HeadObject compares it with lower-cased header names.
constexpr std::string_view kMetaPrefix = "x-tos-meta-";

// The host of "host[:port]" or "[v6]:port", without the port.
std::string_view HostName(std::string_view hostport) {
  // The brackets stay on, because IsIpOrLocalhost knows an IPv6 host by its leading bracket:
  // "[::1]:80" gives "[::1]". Without a closing bracket the text comes back whole.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    return end == std::string_view::npos ? hostport : hostport.substr(0, end + 1);
  }
  // With no port, find gives npos and substr then returns the whole text.
  return hostport.substr(0, hostport.find(':'));
}

// Tells the hosts that cannot carry a bucket name in front: "bucket.127.0.0.1" is no usable host
// name. inet_pton needs a terminated string, hence the copy of the view.
bool IsIpOrLocalhost(std::string_view host) {
  if (host == "localhost" || (!host.empty() && host.front() == '[')) return true;
  in_addr v4{};
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

// 429 and 5xx, which may pass with time, become kUnavailable. What is left over, such as 301, 400,
// 412 or 416, becomes kInvalidArgument.
ErrorCode CodeOfStatus(int status) {
  if (status == 404) return ErrorCode::kNotFound;
  if (status == 401 || status == 403) return ErrorCode::kPermissionDenied;
  if (status == 429 || status >= 500) return ErrorCode::kUnavailable;
  return ErrorCode::kInvalidArgument;
}

// Gives a code to answers that carry none of their own, as with a failed HEAD. A status not listed
// keeps its number, so 503 gives "HTTP503".
std::string CodeNameOfStatus(int status) {
  switch (status) {
    case 301:
      return "PermanentRedirect";
    case 400:
      return "BadRequest";
    case 403:
      return "AccessDenied";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    default:
      return Sprintf("HTTP%d", status);
  }
}

// A missing member and one that is not a string both give empty text. Without the type test, get
// would throw on a number.
std::string JsonText(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The error of an answer of 300 or above; reads at most 64 KiB of its body.
Status ErrorOf(std::string_view method, const qmx::http::Response& res) {
  const int status = res.StatusCode();
  std::string code, message, request_id = res.GetHeader("x-tos-request-id");
  // An answer to HEAD has no body even when it is an error, so its text comes from the status and
  // headers alone.
  if (method != "HEAD" && res.Body()) {
    Result<std::string> body = qmx::http::ReadAll(*res.Body(), kErrorBodyLimit);
    if (body.ok() && !body->empty()) {
      nlohmann::json j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
      if (j.is_object()) {
        // The fields may stand at the top level or inside an "Error" object. Assigning a part of j
        // to j itself works because the json type takes the new value by copy before it drops the
        // old one.
        if (auto wrapped = j.find("Error"); wrapped != j.end() && wrapped->is_object())
          j = *wrapped;
        code = JsonText(j, "Code");
        message = JsonText(j, "Message");
        // The id in the body replaces the one from the header, but only when it is not empty.
        if (std::string rid = JsonText(j, "RequestId"); !rid.empty()) request_id = rid;
      }
    }
  }
  if (code.empty()) code = CodeNameOfStatus(status);
  if (message.empty()) message = res.StatusText();
  if (status == 412) {
    // A failed If-Match: the object is another version now. Kept as the
    // service's answer (same text) so that its status can be told.
    return Status::ServiceError(code, message, request_id, status, CodeOfStatus(status));
  }
  return Status::Error(CodeOfStatus(status), Sprintf("[Code: %s; Message: %s; RequestId: %s]", code,
                                                     message, request_id));
}

// Gives 0 for empty text and -1 for text that is not a plain number or is too large: "120" gives
// 120, "12a" and "-5" give -1. A minus sign is refused, so a negative result can only mean
// failure.
int64_t ParseLength(std::string_view text) {
  if (text.empty()) return 0;
  int64_t v = 0;
  for (char c : text) {
    // The size is tested before multiplying, so v * 10 + 9 stays within INT64_MAX; signed overflow
    // would be undefined behaviour.
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

qmx::http::ClientOptions TosTransportOptions() {
  qmx::http::ClientOptions o;
  // A redirect then reaches Exchange as an answer and is reported as an error. Following it would
  // carry a signature made for one host to another.
  o.follow_redirects = false;
  o.reuse_connections = true;
  o.overall_timeout = std::chrono::milliseconds(0);
  o.limits.max_idle_connections = 128;
  o.limits.connect_timeout = std::chrono::seconds(10);
  o.limits.response_header_timeout = std::chrono::seconds(60);
  o.limits.stall_timeout = std::chrono::seconds(120);
  return o;
}

std::shared_ptr<TosSession> TosSession::New(std::string access_key, std::string secret_key,
                                            std::string region) {
  // Null stands for a missing key, secret or region. NewTosClient turns a null session into an
  // error, so the result can be passed on unchecked.
  if (access_key.empty() || secret_key.empty() || region.empty()) return nullptr;
  std::shared_ptr<TosSession> s(new TosSession());
  s->ak_ = std::move(access_key);
  s->sk_ = std::move(secret_key);
  s->region_ = std::move(region);
  // One transport for each session, so the clients made from it draw on the same idle connections.
  s->transport_ = std::make_shared<qmx::http::Client>(TosTransportOptions());
  return s;
}

Result<std::shared_ptr<const TosClient>> NewTosClient(std::shared_ptr<const TosSession> session,
                                                      std::string_view endpoint) {
  if (!session) return Status::Error(ErrorCode::kInvalidArgument, "no tos session");
  std::string_view rest = endpoint;
  std::string scheme = "https";
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = AsciiLower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (scheme != "http" && scheme != "https") {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("invalid endpoint %q: unsupported scheme", endpoint));
  }
  // What remains must be a bare host with an optional port, because Exchange puts the bucket name
  // in front of it and signs the resulting host.
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("invalid endpoint %q: want [http[s]://]host[:port]", endpoint));
  }
  return std::make_shared<const TosClient>(std::move(session), scheme, std::string(rest));
}

// The name may become the first label of a host name, which explains the limit of 63 and the ban
// on capitals and dots: a dot would split it into two labels.
Status TosCheckBucketName(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("invalid bucket name %q, the length must be [3, 63]", bucket));
  }
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return Status::Error(ErrorCode::kInvalidArgument,
                           Sprintf("invalid bucket name %q, the character set is illegal", bucket));
    }
  }
  if (bucket.front() == '-' || bucket.back() == '-') {
    return Status::Error(
        ErrorCode::kInvalidArgument,
        Sprintf("invalid bucket name %q, the bucket name can be neither starting with '-' nor "
                "ending with '-'",
                bucket));
  }
  return Status::OK();
}

TosClient::TosClient(std::shared_ptr<const TosSession> session, std::string scheme,
                     std::string host)
    : session_(std::move(session)), scheme_(std::move(scheme)), host_(std::move(host)) {
  // Reads the member host_, because the parameter host has already been moved from.
  path_style_ = IsIpOrLocalhost(HostName(host_));
}

Result<TosBucket> NewTosBucket(std::shared_ptr<const TosClient> client, std::string bucket) {
  // Exchange puts the name into the host or path without another check, so a bad one has to be
  // stopped here.
  FL_RETURN_IF_ERROR(TosCheckBucketName(bucket));
  return TosBucket(std::move(client), std::move(bucket));
}

Result<qmx::http::Response> TosClient::Exchange(
    std::string_view method, std::string_view bucket, std::string_view key,
    std::string_view sub_resource, const std::map<std::string, std::string>& headers) const {
  qmx::http::Request req;
  // This path stays unescaped and is what the signer gets, while target holds the escaped form
  // that is sent. For bucket "b" and key "x y" it is "/x y", or "/b/x y" in path style.
  std::string path = "/" + std::string(key);
  if (path_style_) {
    req.SetEndpoint(scheme_ + "://" + host_);
    path = "/" + std::string(bucket) + path;
  } else {
    req.SetEndpoint(scheme_ + "://" + std::string(bucket) + "." + host_);
  }
  req.SetMethod(std::string(method));
  std::string target = TosUriEncode(path, true);
  if (!sub_resource.empty()) target += "?" + TosUriEncode(sub_resource, false);
  req.SetRawTarget(std::move(target));

  TosSignInput in;
  in.method = std::string(method);
  in.path = path;
  // Signed as a parameter with an empty value, while the target carries the bare name, as in
  // "?acl".
  if (!sub_resource.empty()) in.query[std::string(sub_resource)] = "";
  // Taken from the request after SetEndpoint, so that the signed host is the one being called,
  // with the bucket in front where that style is used.
  in.headers["host"] = req.Host();
  in.region = session_->region();
  TosSignRequest(in, session_->access_key(), session_->secret_key(), qmx::util::NowUTCSeconds());
  for (const auto& [name, value] : in.headers) {
    // The host was put among the headers for signing only; the request already has it from its
    // endpoint.
    if (name != "host") req.SetHeader(name, value);
  }
  // Added after signing, so Range and If-Match are not covered by the signature. A name used here
  // must not be that of a signed header, whose value would then no longer match.
  for (const auto& [name, value] : headers) req.SetHeader(name, value);

  FL_ASSIGN_OR_RETURN(qmx::http::Response res, session_->transport().Execute(req));
  if (res.StatusCode() >= 300) {
    // ErrorOf reads the body for the service's code and message, so it has to run before the
    // close.
    Status st = ErrorOf(method, res);
    res.Body()->Close();
    return st;
  }
  return res;
}

Result<TosHeadResult> TosBucket::HeadObject(std::string_view key) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, client_->Exchange("HEAD", bucket_, key, "", {}));
  res.Body()->Close();
  TosHeadResult r;
  // A missing header counts as length 0; only text that ParseLength refuses is an error.
  r.ContentLength = ParseLength(res.GetHeader("Content-Length"));
  if (r.ContentLength < 0) {
    return Status::Error(
        ErrorCode::kInvalidArgument,
        Sprintf("tos head object: invalid Content-Length %q", res.GetHeader("Content-Length")));
  }
  r.ContentType = res.GetHeader("Content-Type");
  r.ContentMD5 = res.GetHeader("Content-Md5");
  r.ContentDisposition = res.GetHeader("Content-Disposition");
  r.CacheControl = res.GetHeader("Cache-Control");
  r.LastModified = res.GetHeader("Last-Modified");
  r.ETag = res.GetHeader("ETag");
  r.StorageClass = res.GetHeader("x-tos-storage-class");
  r.RequestId = res.GetHeader("x-tos-request-id");
  for (const auto& [name, value] : res.HeaderList()) {
    std::string lower = AsciiLower(name);
    // The size test drops a header that is nothing but the prefix, which would give an empty name.
    // Names are kept in lower case, so "X-Tos-Meta-Color" is stored as "color".
    if (lower.starts_with(kMetaPrefix) && lower.size() > kMetaPrefix.size()) {
      r.UserMeta.emplace_back(lower.substr(kMetaPrefix.size()), value);
    }
  }
  return r;
}

Result<TosAclResult> ParseTosAcl(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    return Status::Error(ErrorCode::kInvalidArgument, "tos object acl: the answer is not JSON");
  }
  TosAclResult r;
  if (auto owner = j.find("Owner"); owner != j.end() && owner->is_object()) {
    r.OwnerId = JsonText(*owner, "ID");
  }
  auto grants = j.find("Grants");
  // An answer without a list of grants is no error and gives an empty list, which a caller cannot
  // tell from an ACL that grants nothing.
  if (grants == j.end() || !grants->is_array()) return r;
  for (const nlohmann::json& g : *grants) {
    if (!g.is_object()) continue;
    TosGrant grant;
    // A grant without a grantee object is still kept, with its grantee fields empty, so whoever
    // reads the list should compare with the exact values wanted.
    if (auto grantee = g.find("Grantee"); grantee != g.end() && grantee->is_object()) {
      grant.GranteeType = JsonText(*grantee, "Type");
      grant.GranteeCanned = JsonText(*grantee, "Canned");
      grant.GranteeId = JsonText(*grantee, "ID");
    }
    grant.Permission = JsonText(g, "Permission");
    r.Grants.push_back(std::move(grant));
  }
  return r;
}

Result<TosAclResult> TosBucket::GetObjectAcl(std::string_view key) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, client_->Exchange("GET", bucket_, key, "acl", {}));
  Result<std::string> body = qmx::http::ReadAll(*res.Body(), 1 << 20);
  // Closed before the outcome of the read is looked at, so a failed read does not leave the stream
  // open.
  res.Body()->Close();
  if (!body.ok()) return body.status();
  return ParseTosAcl(*body);
}

Result<TosGetResult> TosBucket::GetObject(std::string_view key,
                                          std::optional<std::pair<int64_t, int64_t>> range,
                                          const std::string& if_match) const {
  std::map<std::string, std::string> headers;
  // HTTP ranges include both ends: 0 and 99 ask for 100 bytes, so the second number is the offset
  // of the last byte wanted.
  if (range) headers["Range"] = Sprintf("bytes=%d-%d", range->first, range->second);
  if (!if_match.empty()) headers["If-Match"] = if_match;
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, client_->Exchange("GET", bucket_, key, "", headers));
  TosGetResult r;
  r.Body = res.Body();
  // Exchange lets 200 and 206 through alike, so the status is handed on for the caller to tell a
  // whole object from a part.
  r.StatusCode = res.StatusCode();
  r.ContentLength = res.ContentLength();
  r.ContentRange = res.GetHeader("Content-Range");
  r.ETag = res.GetHeader("ETag");
  r.LastModified = res.GetHeader("Last-Modified");
  return r;
}

}  // namespace fl::mig_worker
