/*
 * Signs and sends HEAD and GET requests for single OBS objects and turns the answers into
 * metadata, an open body stream or a service error. Make checks the credentials and fixes scheme,
 * host and addressing style; both calls then go through NewRequest, which builds the target, dates
 * the request and signs it by way of canonical resource, string to sign and authorization. The
 * signing functions hold no state, and the client's members are only read after Make. A body is
 * closed here on a refused answer and on a HEAD, and is left open for the caller on a successful
 * GET.
 */
#include "mig_worker/obs_client.h"

#include <algorithm>
#include <vector>

#include <pugixml.hpp>

#include "mig_worker/data_source.h"
#include "mig_worker/rest_source_common.h"
#include "qmx/util/util.h"
#include "utils/digest.h"
#include "utils/strformat.h"

namespace fl::mig_worker {

using qmx::util::AsciiLower;

namespace {

constexpr std::string_view kObsHeaderPrefix = "x-obs-";
constexpr std::string_view kObsMetaPrefix = "x-obs-meta-";
// Error bodies are short XML records; more than this is not an OBS error.
constexpr int64_t kMaxErrorBody = 64 * 1024;

// The service error of a refused request; reads (at most kMaxErrorBody of)
// the body and closes it.
Status ObsServiceError(const std::string& method, const qmx::http::Response& res) {
  // The HTTP answer supplies the defaults, so that a HEAD, an unreadable body or an XML record
  // with gaps still gives a usable error; each non-empty XML field then replaces its own default
  // alone.
  std::string code = std::to_string(res.StatusCode());
  std::string message = res.StatusText();
  std::string request_id = res.GetHeader("x-obs-request-id");
  if (method != "HEAD" && res.Body()) {
    Result<std::string> body = qmx::http::ReadAll(*res.Body(), kMaxErrorBody);
    pugi::xml_document doc;
    if (body.ok() && doc.load_buffer(body->data(), body->size())) {
      pugi::xml_node err = doc.child("Error");
      if (err) {
        if (std::string c = err.child_value("Code"); !c.empty()) code = c;
        if (std::string m = err.child_value("Message"); !m.empty()) message = m;
        if (std::string r = err.child_value("RequestId"); !r.empty()) request_id = r;
      }
    }
  }
  if (res.Body()) res.Body()->Close();
  return Status::ServiceError(std::move(code), std::move(message), std::move(request_id),
                              res.StatusCode(), CodeOfHttpStatus(res.StatusCode()));
}

// The host without its port.
std::string_view HostName(std::string_view host) {
  // A bracketed IPv6 host is cut after its bracket, since its inner colons do not start a port:
  // "[::1]:9000" gives "[::1]" and "localhost:9000" gives "localhost". Without a colon, find
  // returns npos and the whole host is kept.
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

}  // namespace

// NewRequest uses this for the target and, through ObsCanonicalResource, for the signature, so
// both see the same text: "a/b c" is "a/b%20c" in each.
std::string ObsEscapeKey(std::string_view key) { return qmx::util::UriEncode(key, false); }

std::string ObsCanonicalResource(std::string_view bucket, std::string_view key,
                                 const std::map<std::string, std::string>& subresources) {
  std::string out = "/";
  if (!bucket.empty()) {
    out += bucket;
    out += "/";
    out += ObsEscapeKey(key);
  }
  // The first sub-resource takes '?', later ones '&': {acl: "", versionId: "3"} on bucket b and
  // key k gives "/b/k?acl&versionId=3".
  char sep = '?';
  for (const auto& [name, value] : subresources) {  // std::map: sorted by name
    out += sep;
    out += name;
    if (!value.empty()) out += "=" + value;
    sep = '&';
  }
  return out;
}

std::string ObsStringToSign(std::string_view method,
                            const std::map<std::string, std::string>& headers,
                            std::string_view canonical_resource) {
  std::string md5, type, date;
  // Keying by lower-cased name gives the sorted order and also merges names that differ only in
  // case: "X-Obs-Meta-A: 1" and "x-obs-meta-a: 2" become the one line "x-obs-meta-a:1,2".
  std::map<std::string, std::vector<std::string>> obs;
  for (const auto& [name, value] : headers) {
    std::string lower = AsciiLower(name);
    if (lower == "content-md5") {
      md5 = value;
    } else if (lower == "content-type") {
      type = value;
    } else if (lower == "date") {
      date = value;
    } else if (lower.starts_with(kObsHeaderPrefix)) {
      obs[lower].emplace_back(qmx::util::TrimSpace(value));
    }
  }
  // x-obs-date is already signed among the x-obs- lines. Only the Date value goes; its newline
  // below stays, because the fields are told apart by position.
  if (obs.count("x-obs-date")) date.clear();
  std::string out;
  out.reserve(64 + canonical_resource.size());
  // Empty fields keep their lines: a GET with nothing but a Date signs as the verb, two empty
  // lines, the date and the resource.
  out.append(method).append("\n");
  out.append(md5).append("\n");
  out.append(type).append("\n");
  out.append(date).append("\n");
  for (const auto& [name, values] : obs) {
    out.append(name).append(":");
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.append(",");
      out.append(values[i]);
    }
    out.append("\n");
  }
  out.append(canonical_resource);
  return out;
}

std::string ObsAuthorization(std::string_view ak, std::string_view sk,
                             std::string_view string_to_sign) {
  return "OBS " + std::string(ak) + ":" + Base64Encode(HmacSha1(sk, string_to_sign));
}

Result<std::shared_ptr<ObsClient>> ObsClient::Make(std::string ak, std::string sk,
                                                   std::string_view endpoint,
                                                   std::chrono::milliseconds stall_timeout) {
  if (ak.empty() || sk.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument, "access key and secret key must be given");
  }
  std::shared_ptr<ObsClient> c(new ObsClient());
  FL_ASSIGN_OR_RETURN(RestEndpoint ep, ParseRestEndpoint(endpoint));
  c->scheme_ = std::move(ep.scheme);
  c->host_ = std::move(ep.host);
  // ep.host has been moved from by now, so the test reads c->host_. HostName drops the port, so
  // "localhost:9000" selects path style too.
  c->pathStyle_ = ep.ip_literal || HostName(c->host_) == "localhost";
  c->ak_ = std::move(ak);
  c->sk_ = std::move(sk);
  qmx::http::ClientOptions opts;
  // A signed request is valid for its own host only; a redirect is the
  // answer (a wrong region), not something to follow.
  opts.follow_redirects = false;
  // One limit covers silence before the headers and silence within the body; neither bounds the
  // total time of a large transfer that keeps moving.
  opts.limits.stall_timeout = stall_timeout;
  opts.limits.response_header_timeout = stall_timeout;
  c->http_ = std::make_unique<qmx::http::Client>(opts);
  return c;
}

qmx::http::Request ObsClient::NewRequest(std::string method, const std::string& bucket,
                                         const std::string& key, int64_t unix_seconds) const {
  qmx::http::Request req;
  req.SetProtocol(scheme_);
  std::string target = "/";
  if (pathStyle_) {
    req.SetHost(host_);
    target += qmx::util::UriEncode(bucket, true) + "/";
  } else {
    req.SetHost(bucket + "." + host_);
  }
  target += ObsEscapeKey(key);
  req.SetRawTarget(std::move(target));
  // The Date header must carry the very text that was signed, so one string serves both.
  const std::string date = FormatRfc1123Gmt(unix_seconds);
  const std::string sts = ObsStringToSign(method, {{"Date", date}},
                                          ObsCanonicalResource(bucket, key));
  req.SetHeader("Date", date);
  req.SetHeader("Authorization", ObsAuthorization(ak_, sk_, sts));
  // method is moved last because the signature above reads it.
  req.SetMethod(std::move(method));
  return req;
}

Result<ObsObjectMetadata> ObsClient::GetObjectMetadata(const std::string& bucket,
                                                       const std::string& key) const {
  FL_RETURN_IF_ERROR(CheckObjectNames(bucket, key));
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, http_->Execute(NewRequest("HEAD", bucket, key, qmx::util::NowUTCSeconds())));
  if (res.StatusCode() != 200) return ObsServiceError("HEAD", res);
  if (res.Body()) res.Body()->Close();
  ObsObjectMetadata meta;
  meta.contentLength = res.ContentLength();
  for (const auto& [name, value] : res.HeaderList()) {
    std::string lower = AsciiLower(name);
    // userMeta takes its copy before lower is moved into headers. emplace leaves an existing entry
    // alone, so the first of repeated headers wins in both maps.
    if (lower.starts_with(kObsMetaPrefix)) {
      meta.userMeta.emplace(lower.substr(kObsMetaPrefix.size()), value);
    }
    meta.headers.emplace(std::move(lower), value);
  }
  auto header = [&meta](const std::string& name) {
    auto it = meta.headers.find(name);
    return it == meta.headers.end() ? std::string() : it->second;
  };
  meta.contentType = header("content-type");
  meta.cacheControl = header("cache-control");
  meta.contentDisposition = header("content-disposition");
  meta.storageClass = header("x-obs-storage-class");
  meta.restore = header("x-obs-restore");
  // The full form has 29 characters; "Tue, 5 Mar 2024 10:00:00 GMT" has 28, and a zero at index 5
  // makes it "Tue, 05 Mar". A date that still does not parse leaves lastModified unset without
  // failing the call.
  if (std::string lm = header("last-modified"); !lm.empty()) {
    // Accept a one-digit day as OBS may write it in dates.
    if (lm.size() == 28) lm.insert(5, "0");
    if (Result<int64_t> t = ParseRfc1123Gmt(lm); t.ok()) meta.lastModified = *t;
  }
  return meta;
}

Result<qmx::http::Response> ObsClient::GetObject(const std::string& bucket, const std::string& key,
                                                 std::optional<std::pair<int64_t, int64_t>> range,
                                                 const std::string& if_match) const {
  FL_RETURN_IF_ERROR(CheckObjectNames(bucket, key));
  qmx::http::Request req = NewRequest("GET", bucket, key, qmx::util::NowUTCSeconds());
  // Range and If-Match can be added after signing because the string to sign has no place for
  // them.
  if (range) req.SetHeader("Range", RangeText(range->first, range->second));
  if (!if_match.empty()) req.SetHeader("If-Match", if_match);
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, http_->Execute(req));
  // A 200 passes even when a range was asked for, so a caller that needs a part must check what it
  // got, as ObsDataSource::readBody does.
  if (res.StatusCode() != 200 && res.StatusCode() != 206) return ObsServiceError("GET", res);
  return res;
}

}  // namespace fl::mig_worker
