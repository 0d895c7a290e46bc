/*
 * Signs and sends GET requests for object metadata and object bytes, and turns refused answers
 * into service errors. Both calls check the names, build an escaped target and pass it to
 * NewRequest, which signs that same text and attaches the date and signature headers. Signing
 * works on the escaped target and undoes the escaping of the path itself, so target and signature
 * have to come from one string. The client's fields are set in Make and only read afterwards.
 */
#include "mig_worker/fds_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "mig_worker/data_source.h"
#include "mig_worker/rest_source_common.h"
#include "qmx/util/util.h"
#include "utils/digest.h"
#include "utils/strformat.h"

namespace fl::mig_worker {

using qmx::util::AsciiLower;

namespace {

constexpr std::string_view kXiaomiPrefix = "x-xiaomi-";
// Query names are matched against this list exactly, case included, unlike header names, which are
// lower-cased first. A name missing here is left out of the signature.
constexpr std::array<std::string_view, 7> kSubResources = {
    "acl", "quota", "uploads", "partNumber", "uploadId", "storageAccessToken", "metadata"};
// Error answers are short texts; only this much of one is kept.
constexpr int64_t kMaxErrorBody = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bounds test comes first so that a "%" within the last two characters is copied without
    // reading past the end. "%2F" gives 2 * 16 + 15 = 47, which is "/".
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      // Steps over both digits, so decoded output is not scanned again: "%2520" becomes "%20", not
      // a space.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The service error of a refused request; reads (a bounded prefix of) the
// body and closes it.
Status FdsServiceError(const qmx::http::Response& res) {
  std::string message = res.StatusText();
  if (res.Body()) {
    std::string text(kMaxErrorBody, '\0');
    size_t got = 0;
    // One Read may deliver less than was asked for, so reading goes on until the buffer is full,
    // the body ends or a read fails. A failed read keeps the text received so far, and the HTTP
    // status is still reported.
    while (got < text.size()) {
      Result<size_t> n = res.Body()->Read(text.data() + got, text.size() - got);
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    text.resize(got);
    std::string_view trimmed = qmx::util::TrimSpace(text);
    if (!trimmed.empty()) message = std::string(trimmed);
    res.Body()->Close();
  }
  return Status::ServiceError(std::to_string(res.StatusCode()), std::move(message),
                              res.GetHeader("x-xiaomi-request-id"), res.StatusCode(),
                              CodeOfHttpStatus(res.StatusCode()));
}

}  // namespace

// The parsed names and values are views into `uri`, so nothing is copied until the output is
// assembled. Query values are signed as they stand in the query; only the path is decoded.
std::string FdsStringToSign(std::string_view method,
                            const std::map<std::string, std::string>& headers,
                            std::string_view uri) {
  const size_t q = uri.find('?');
  const std::string_view raw_path = uri.substr(0, q);
  std::vector<std::pair<std::string_view, std::string_view>> params;
  if (q != std::string_view::npos) {
    std::string_view query = uri.substr(q + 1);
    while (!query.empty()) {
      std::string_view item = query.substr(0, query.find('&'));
      // The last item has no "&" after it, so item.size() + 1 would be one more than what is left;
      // min keeps remove_prefix within the view.
      query.remove_prefix(std::min(query.size(), item.size() + 1));
      const size_t eq = item.find('=');
      params.emplace_back(item.substr(0, eq),
                          eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    }
  }
  std::string md5, type, date, xiaomi_date;
  std::map<std::string, std::string> xiaomi;
  for (const auto& [name, value] : headers) {
    std::string lower = AsciiLower(name);
    if (lower == "content-md5") {
      md5 = value;
    } else if (lower == "content-type") {
      type = value;
    } else if (lower == "date") {
      date = value;
    } else if (lower.starts_with(kXiaomiPrefix) && !value.empty()) {
      // Header names that differ only in case share one entry, their values joined by "," in the
      // order of `headers`. The map's ordering supplies the sorted lines needed below.
      std::string& v = xiaomi[lower];
      if (!v.empty()) v += ",";
      v += qmx::util::TrimSpace(value);
    }
  }
  if (xiaomi.count("x-xiaomi-date")) date.clear();
  std::vector<std::pair<std::string_view, std::string_view>> sub;
  for (const auto& p : params) {
    // Runs after the date was cleared above, so an "Expires" value fills the date line even when
    // "x-xiaomi-date" is present.
    if (p.first == "Expires") date = std::string(p.second);
    if (std::find(kSubResources.begin(), kSubResources.end(), p.first) != kSubResources.end()) {
      sub.push_back(p);
    }
  }
  // Stable, so repeated names keep their order in the query. For "?uploadId=7&x=1&acl", x is
  // dropped and the signed suffix becomes "?acl&uploadId=7".
  std::stable_sort(sub.begin(), sub.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.append(method).append("\n");
  out.append(md5).append("\n");
  out.append(type).append("\n");
  out.append(date).append("\n");
  for (const auto& [name, value] : xiaomi) out.append(name).append(":").append(value).append("\n");
  out.append(PercentDecode(raw_path));
  char sep = '?';
  for (const auto& [name, value] : sub) {
    out.push_back(sep);
    out.append(name);
    // A parameter with an empty value is signed by name alone, so "acl=" and "acl" give the same
    // text.
    if (!value.empty()) out.append("=").append(value);
    sep = '&';
  }
  return out;
}

std::string FdsAuthorization(std::string_view ak, std::string_view sk,
                             std::string_view string_to_sign) {
  return "Galaxy-V2 " + std::string(ak) + ":" + Base64Encode(HmacSha1(sk, string_to_sign));
}

Result<std::shared_ptr<FdsClient>> FdsClient::Make(std::string ak, std::string sk,
                                                   std::string_view endpoint,
                                                   std::chrono::milliseconds stall_timeout) {
  if (ak.empty() || sk.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument, "access key and secret key must be given");
  }
  // The constructor is private, which rules out make_shared; the object is filled in here before
  // anyone else can see it.
  std::shared_ptr<FdsClient> c(new FdsClient());
  FL_ASSIGN_OR_RETURN(RestEndpoint ep, ParseRestEndpoint(endpoint));
  c->scheme_ = std::move(ep.scheme);
  c->host_ = std::move(ep.host);
  c->ak_ = std::move(ak);
  c->sk_ = std::move(sk);
  qmx::http::ClientOptions opts;
  // A signed request is valid for its own host only.
  opts.follow_redirects = false;
  opts.limits.stall_timeout = stall_timeout;
  opts.limits.response_header_timeout = stall_timeout;
  c->http_ = std::make_unique<qmx::http::Client>(opts);
  return c;
}

std::string FdsClient::ObjectTarget(const std::string& bucket, const std::string& key) {
  return "/" + qmx::util::UriEncode(bucket, true) + "/" + qmx::util::UriEncode(key, false);
}

// The date is formatted once and used for both the signature and the header, since the two must
// agree. `method` and `target` are moved into the request only after the string to sign has been
// built from them.
qmx::http::Request FdsClient::NewRequest(std::string method, std::string target,
                                         int64_t unix_seconds) const {
  qmx::http::Request req;
  req.SetProtocol(scheme_);
  req.SetHost(host_);
  const std::string date = FormatRfc1123Gmt(unix_seconds);
  const std::string sts = FdsStringToSign(method, {{"Date", date}}, target);
  req.SetHeader("Date", date);
  req.SetHeader("Authorization", FdsAuthorization(ak_, sk_, sts));
  req.SetRawTarget(std::move(target));
  req.SetMethod(std::move(method));
  return req;
}

Result<std::map<std::string, std::string>> FdsClient::GetObjectMetadata(
    const std::string& bucket, const std::string& key) const {
  FL_RETURN_IF_ERROR(CheckObjectNames(bucket, key));
  FL_ASSIGN_OR_RETURN(
      qmx::http::Response res,
      http_->Execute(NewRequest("GET", ObjectTarget(bucket, key) + "?metadata",
                                qmx::util::NowUTCSeconds())));
  if (res.StatusCode() != 200) return FdsServiceError(res);
  if (res.Body()) res.Body()->Close();
  std::map<std::string, std::string> headers;
  // emplace does not overwrite, so when a header repeats, in whatever case, its first value is the
  // one kept.
  for (const auto& [name, value] : res.HeaderList()) headers.emplace(AsciiLower(name), value);
  return headers;
}

Result<qmx::http::Response> FdsClient::GetObject(const std::string& bucket, const std::string& key,
                                                 const std::string& range) const {
  FL_RETURN_IF_ERROR(CheckObjectNames(bucket, key));
  qmx::http::Request req =
      NewRequest("GET", ObjectTarget(bucket, key), qmx::util::NowUTCSeconds());
  // Added after signing, which is sound because the string to sign has no Range line; a header
  // that it does cover would have to be passed to the signer.
  if (!range.empty()) req.SetHeader("Range", range);
  FL_ASSIGN_OR_RETURN(qmx::http::Response res, http_->Execute(req));
  // A 200 is accepted even when a range was asked for, so it falls to the caller to compare the
  // body's length with the requested one.
  if (res.StatusCode() != 200 && res.StatusCode() != 206) return FdsServiceError(res);
  return res;
}

Result<int64_t> FdsContentLength(const std::map<std::string, std::string>& metadata) {
  for (const char* name : {"x-xiaomi-meta-content-length", "content-length"}) {
    auto it = metadata.find(name);
    // Only an absent header leads on to the next name; one that is present but malformed ends the
    // search with an error.
    if (it == metadata.end()) continue;
    const std::string& v = it->second;
    int64_t n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the whole value: "12a" stops early, "-5" parses but is negative, and an
    // empty or overflowing value sets ec. All of these are rejected.
    if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
      return Status::Error(ErrorCode::kInvalidArgument,
                           Sprintf("invalid %s %q", name, v));
    }
    return n;
  }
  return Status::Error(ErrorCode::kInvalidArgument, "the metadata holds no content length");
}

}  // namespace fl::mig_worker
