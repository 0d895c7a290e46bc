/*
 * Builds, signs and sends S3 requests and decodes the answers into headers, streams, ACLs or
 * errors. Each object call goes through BuildRequest, which picks the addressing style, escapes
 * the path and signs it with the day's key from SigningKey, and then through Send, which turns a
 * status of 300 or above into a service error and closes that answer. A success leaves Send with
 * its body open, so the calling method must close it or hand it on, as GetObject does. The cached
 * signing key and its day change together under one mutex.
 */
#include "mig_worker/s3_client.h"

#include <pugixml.hpp>

#include <cctype>
#include <chrono>
#include <ctime>

#include "mig_worker/data_source.h"
#include "mig_worker/rest_source_common.h"
#include "mig_worker/s3_signer.h"
#include "qmx/util/util.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

// Error documents and ACL documents are small; anything longer is not one.
constexpr int64_t kMaxErrorBody = 64 * 1024;
constexpr int64_t kMaxAclBody = 1 << 20;

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && qmx::http::EqualsFold(s.substr(0, prefix.size()), prefix);
}

// The loop also runs when i equals the size, so that a trailing dot yields an empty last part and
// is refused. For "1.2.3.4." i reaches 8 and p is empty; stopping earlier would count four parts
// and accept it.
bool IsIpv4(std::string_view h) {
  int parts = 0;
  size_t i = 0;
  while (i <= h.size()) {
    size_t dot = h.find('.', i);
    std::string_view p = h.substr(i, dot == std::string_view::npos ? h.size() - i : dot - i);
    if (p.empty() || p.size() > 3) return false;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

// The local name of an XML element or attribute ("xsi:type" -> "type").
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Gives the first matching element, or a null node when there is none. pugixml lets a null node be
// iterated and queried as if empty, so callers chain lookups without testing each step.
pugi::xml_node Child(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node c : parent.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

std::string ChildText(pugi::xml_node parent, std::string_view local) {
  return Child(parent, local).child_value();
}

qmx::http::ClientOptions S3HttpOptions() {
  qmx::http::ClientOptions o;
  // A 301 from S3 names another region's endpoint; following it would send
  // the request signed for this one. The error is what the user needs.
  o.follow_redirects = false;
  o.reuse_connections = true;
  o.limits.connect_timeout = std::chrono::seconds(10);
  o.limits.response_header_timeout = std::chrono::seconds(60);
  o.limits.stall_timeout = std::chrono::seconds(120);
  return o;
}

}  // namespace

// Only the scheme is lower-cased. The host keeps its port and its spelling, and BuildRequest uses
// that same string for signing and for sending.
Result<StoreEndpoint> ParseStoreEndpoint(std::string_view endpoint) {
  StoreEndpoint ep;
  std::string_view rest = endpoint;
  if (size_t sep = endpoint.find("://"); sep != std::string_view::npos) {
    ep.scheme = std::string(endpoint.substr(0, sep));
    for (char& c : ep.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = endpoint.substr(sep + 3);
  } else {
    ep.scheme = "https";
  }
  if (ep.scheme != "http" && ep.scheme != "https") {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("endpoint %q: unsupported scheme %q", endpoint, ep.scheme));
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("endpoint %q: not a scheme and host", endpoint));
  }
  ep.host = std::string(rest);
  return ep;
}

// Brackets are handled first because the last colon may lie inside an IPv6 address: cutting
// "[::1]" there would leave "[:". A literal without its closing bracket is returned unchanged.
std::string_view HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(0, end + 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool IsDnsCompatibleBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (!alnum(c) && c != '-' && c != '.') return false;
    // Each character is compared with the one before it, so "a..b" and "a-.b" stop at the dot, and
    // "a.-b" stops at the dash in the next test.
    if (i > 0 && c == '.' && (b[i - 1] == '.' || b[i - 1] == '-')) return false;
    if (i > 0 && c == '-' && b[i - 1] == '.') return false;
  }
  return !IsIpv4(b);
}

ObjectHead ParseObjectHead(const qmx::http::Response& res,
                           const std::vector<std::string_view>& prefixes) {
  ObjectHead h;
  h.content_length = res.ContentLength();
  h.cache_control = res.GetHeader("Cache-Control");
  h.content_disposition = res.GetHeader("Content-Disposition");
  h.content_type = res.GetHeader("Content-Type");
  // Parsed and written again, so that the same instant has the same spelling here and in
  // ObjectStreamOf. A missing or unreadable date leaves the field empty.
  if (Result<int64_t> t = ParseRfc1123Gmt(res.GetHeader("Last-Modified")); t.ok()) {
    h.last_modified = FormatRfc1123Gmt(*t);
  }
  h.etag = res.GetHeader("ETag");
  // User metadata comes from one prefix only, while the class and the restore status are each
  // looked up on their own. With prefixes "x-kss-" and "x-amz-", an answer holding "x-kss-meta-a"
  // and "x-amz-meta-b" yields just "a", yet a storage class sent only under "x-amz-" is still
  // found.
  bool meta_found = false;
  for (std::string_view prefix : prefixes) {
    if (h.storage_class.empty()) {
      h.storage_class = res.GetHeader(std::string(prefix) + "storage-class");
    }
    if (h.restore.empty()) h.restore = res.GetHeader(std::string(prefix) + "restore");
    if (meta_found) continue;
    const std::string meta = std::string(prefix) + "meta-";
    for (const auto& [name, value] : res.HeaderList()) {
      // The name must be longer than the prefix, so a header with nothing after "meta-" is skipped
      // rather than stored under an empty name.
      if (name.size() > meta.size() && StartsWithFold(name, meta)) {
        h.user_meta.emplace_back(name.substr(meta.size()), value);
        meta_found = true;
      }
    }
  }
  return h;
}

Result<AclPolicy> ParseAclPolicy(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("decode acl document: %s at offset %d", parsed.description(),
                                 static_cast<int64_t>(parsed.offset)));
  }
  AclPolicy p;
  // A missing Owner or AccessControlList becomes a null node without children, so well-formed XML
  // of another kind gives an empty policy, not an error.
  pugi::xml_node root = doc.document_element();
  pugi::xml_node owner = Child(root, "Owner");
  p.owner_id = ChildText(owner, "ID");
  p.owner_display_name = ChildText(owner, "DisplayName");
  for (pugi::xml_node g : Child(root, "AccessControlList").children()) {
    if (g.type() != pugi::node_element || LocalName(g.name()) != "Grant") continue;
    AclGrant grant;
    pugi::xml_node grantee = Child(g, "Grantee");
    for (pugi::xml_attribute a : grantee.attributes()) {
      if (LocalName(a.name()) == "type") grant.grantee_type = a.value();
    }
    grant.grantee_id = ChildText(grantee, "ID");
    grant.grantee_display_name = ChildText(grantee, "DisplayName");
    grant.grantee_uri = ChildText(grantee, "URI");
    grant.permission = ChildText(g, "Permission");
    p.grants.push_back(std::move(grant));
  }
  return p;
}

Status StoreServiceError(const qmx::http::Response& res, std::string_view body,
                         std::string_view request_id_header) {
  std::string code, message, request_id;
  if (!body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(body.data(), body.size())) {
      pugi::xml_node err = doc.document_element();
      // The root must be an Error element; another document, such as a proxy's XHTML page, is
      // ignored and the status supplies the texts.
      if (LocalName(err.name()) == "Error") {
        code = ChildText(err, "Code");
        message = ChildText(err, "Message");
        request_id = ChildText(err, "RequestId");
      }
    }
  }
  // Without a document (HEAD answers never have one) the status names the
  // error: "404 Not Found" gives code "NotFound", message "Not Found".
  std::string_view text = res.StatusText();
  if (size_t sp = text.find(' '); sp != std::string_view::npos) text = text.substr(sp + 1);
  if (code.empty()) {
    for (char c : text) {
      if (c != ' ') code.push_back(c);
    }
    // Reached when the status text has no reason phrase: "404 " leaves text empty, so the code
    // becomes "404" and the message below repeats it.
    if (code.empty()) code = std::to_string(res.StatusCode());
  }
  if (message.empty()) message = text.empty() ? code : std::string(text);
  if (request_id.empty()) request_id = res.GetHeader(request_id_header);
  return Status::ServiceError(std::move(code), std::move(message), std::move(request_id),
                              res.StatusCode(), CodeOfHttpStatus(res.StatusCode()));
}

ObjectStream ObjectStreamOf(const qmx::http::Response& res) {
  ObjectStream s{res.Body(), res.ContentLength(), res.GetHeader("ETag"), {}};
  if (Result<int64_t> t = ParseRfc1123Gmt(res.GetHeader("Last-Modified")); t.ok()) {
    s.last_modified = FormatRfc1123Gmt(*t);
  }
  return s;
}

std::string ReadErrorBody(const qmx::http::Response& res) {
  std::string out;
  if (!res.Body()) return out;
  char buf[4096];
  while (static_cast<int64_t>(out.size()) < kMaxErrorBody) {
    Result<size_t> n = res.Body()->Read(buf, sizeof buf);
    // A read failure ends the loop just as the end of data does. What arrived so far is still
    // returned, and if it does not parse, StoreServiceError falls back to the status.
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  res.Body()->Close();
  return out;
}

// --- S3Client ----------------------------------------------------------------

Result<std::shared_ptr<S3Client>> S3Client::New(const S3ClientConfig& config) {
  auto refuse = [](std::string_view why) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("wrong source information, init error: %s", why));
  };
  if (config.region.empty()) return refuse("the region is empty");
  if (config.access_key.empty() || config.secret_key.empty()) {
    return refuse("the access key or secret key is empty");
  }
  std::string endpoint = config.endpoint;
  if (endpoint.empty()) endpoint = "https://s3." + config.region + ".amazonaws.com";
  Result<StoreEndpoint> ep = ParseStoreEndpoint(endpoint);
  if (!ep.ok()) return refuse(ep.status().message());
  return std::shared_ptr<S3Client>(new S3Client(config, std::move(*ep)));
}

namespace {
bool IsIpOrLocalhost(std::string_view host) {
  std::string_view name = HostWithoutPort(host);
  return (!name.empty() && name.front() == '[') || IsIpv4(name) ||
         qmx::http::EqualsFold(name, "localhost");
}
}  // namespace

// Members are initialized in the order the class declares them, and host_is_ip_or_localhost_ reads
// the member endpoint_, not the parameter, which has been moved from by then. Declaring it before
// endpoint_ would read an unconstructed string.
S3Client::S3Client(S3ClientConfig config, StoreEndpoint endpoint)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      host_is_ip_or_localhost_(IsIpOrLocalhost(endpoint_.host)),
      http_(std::make_unique<qmx::http::Client>(S3HttpOptions())) {}

// The bucket "my.logs" goes path style over https but into the host name over http; "my-logs" goes
// into the host name with both, unless the endpoint is an IP address or localhost.
bool S3Client::UsesPathStyle(std::string_view bucket) const {
  return host_is_ip_or_localhost_ || !IsDnsCompatibleBucket(bucket) ||
         (endpoint_.scheme == "https" && bucket.find('.') != std::string_view::npos);
}

// The secret key and region are const, so the day is all that can make the cached key stale. The
// key is returned by value: a reference would outlive the lock, and another thread's call for a
// new day could overwrite it during use.
std::string S3Client::SigningKey(const std::string& day) const {
  MutexLock lock(key_mu_);
  if (key_day_ != day) {
    signing_key_ = SigV4SigningKey(config_.secret_key, day, config_.region);
    key_day_ = day;
  }
  return signing_key_;
}

qmx::http::Request S3Client::BuildRequest(std::string_view method, const std::string& bucket,
                                          const std::string& key, std::string_view subresource,
                                          const std::string& range, int64_t unix_seconds,
                                          const std::string& if_match) const {
  const bool path_style = UsesPathStyle(bucket);
  std::string host = path_style ? endpoint_.host : bucket + "." + endpoint_.host;
  std::string path = "/";
  if (path_style) {
    // The bucket and the key are escaped separately, since a "/" within the key must stay a
    // separator: bucket "b" with key "a b/c" gives "/b/a%20b/c".
    path += qmx::util::UriEncode(bucket, true);
    path += "/";
  }
  qmx::util::AppendUriEncoded(path, key, false);

  // What is signed must match what is sent, or the store refuses the signature. The host, path,
  // sub-resource, range and If-Match value therefore go into both sreq and req from the same
  // variables, and a header added to one needs its counterpart in the other.
  SigV4Request sreq;
  sreq.method = std::string(method);
  sreq.canonical_uri = path;
  if (!subresource.empty()) sreq.query.emplace_back(std::string(subresource), "");
  sreq.headers.emplace_back("host", host);
  if (!if_match.empty()) sreq.headers.emplace_back("if-match", if_match);
  sreq.headers.emplace_back("x-amz-content-sha256", std::string(kEmptyPayloadSha256));
  if (!range.empty()) sreq.headers.emplace_back("range", range);
  // The day comes from the same unix_seconds that the signer gets, so the key and the signed
  // timestamp cannot fall on different days around midnight.
  const std::string day = AmzDate(unix_seconds).substr(0, 8);
  SigV4Result signed_req =
      SignSigV4WithKey(sreq, config_.access_key, SigningKey(day), config_.region, unix_seconds);

  qmx::http::Request req;
  req.SetProtocol(endpoint_.scheme);
  req.SetHost(host);
  req.SetMethod(std::string(method));
  req.SetRawTarget(subresource.empty() ? path : path + "?" + std::string(subresource));
  req.SetHeader("x-amz-content-sha256", std::string(kEmptyPayloadSha256));
  req.SetHeader("x-amz-date", signed_req.amz_date);
  if (!range.empty()) req.SetHeader("Range", range);
  if (!if_match.empty()) req.SetHeader("If-Match", if_match);
  req.SetHeader("Authorization", std::move(signed_req.authorization));
  return req;
}

Result<qmx::http::Response> S3Client::Send(const qmx::http::Request& req) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, http_->Execute(req));
  // Redirects also end here, as the client does not follow them. The body is read and closed now
  // because the caller receives only a Status and has no stream to close.
  if (res.StatusCode() >= 300) {
    std::string body = ReadErrorBody(res);
    return StoreServiceError(res, body, "x-amz-request-id");
  }
  return res;
}

Result<ObjectHead> S3Client::HeadObject(const std::string& bucket, const std::string& key) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res,
                      Send(BuildRequest("HEAD", bucket, key, "", "", std::time(nullptr))));
  res.Body()->Close();
  return ParseObjectHead(res, {"x-amz-"});
}

Result<ObjectStream> S3Client::GetObject(const std::string& bucket, const std::string& key,
                                         const std::string& range,
                                         const std::string& if_match) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, Send(BuildRequest("GET", bucket, key, "", range,
                                                                 std::time(nullptr), if_match)));
  return ObjectStreamOf(res);
}

Result<AclPolicy> S3Client::GetObjectAcl(const std::string& bucket, const std::string& key) const {
  FL_ASSIGN_OR_RETURN(qmx::http::Response res,
                      Send(BuildRequest("GET", bucket, key, "acl", "", std::time(nullptr))));
  Result<std::string> body = qmx::http::ReadAll(*res.Body(), kMaxAclBody);
  // Closed before the result is tested, so that a failed read releases the stream too.
  res.Body()->Close();
  if (!body.ok()) return body.status();
  return ParseAclPolicy(*body);
}

}  // namespace fl::mig_worker
