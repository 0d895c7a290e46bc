/*
 * Reads an object from a plain URL, splitting that URL by hand so that path and query reach the
 * server byte for byte. NewHttpDataSource sends a probing GET, closes its body unread and keeps
 * the length, validators, URL and client in the source; it also writes the length back into the
 * task. readBody and openStream each build a new request from the stored URL, so they share no
 * connection state of their own. readBody filters an answer in stages, status first, then version,
 * range and length, before it consumes the body, while openStream hands the body on as a stream.
 */
#include "mig_worker/http_data_source.h"

#include <cctype>

#include "log/log.h"
#include "mig_worker/process_globals.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

// Gives 0 to 15 for a hex digit of either case ('F' is 'F' - 'A' + 10 = 15) and -1 for other
// characters, which CheckEscapes tests as a negative value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks that every "%" of a URL component starts a valid escape (as URL
// parsers require); the component itself is sent as written.
Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test runs first and keeps both index reads in bounds: for "%2" at i = 0, 2 >= 2
    // fails the escape, while "%2F" has size 3 and goes on to the digit checks.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return Status::Error(ErrorCode::kInvalidArgument,
                           Sprintf("invalid URL escape %q", s.substr(i, 3)));
    }
  }
  return Status::OK();
}

// A GET request for `url` ("http[s]://host[:port][/path][?query][#fragment]").
Result<qmx::http::Request> NewGetRequest(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("parse %q: missing scheme", UrlForLog(url)));
  }
  std::string scheme(url.substr(0, scheme_end));
  // Schemes are case-insensitive, so "HTTP" is accepted. The cast to unsigned char is needed
  // because std::tolower is undefined for negative char values.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("unsupported protocol scheme %q", scheme));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // A fragment is for the client and is never sent. It is cut before the host is split off, so a
  // "/" or "?" inside it cannot be taken for the start of the path or query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The host may end at "?" as well as "/": "host?x=1" gives host "host", an empty path and query
  // "x=1", and the target becomes "/?x=1".
  size_t host_end = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, host_end);
  std::string_view path_query = host_end == std::string_view::npos ? "" : rest.substr(host_end);
  // User information such as "user:pw@host" is refused here, so it never becomes part of the
  // endpoint.
  if (host.empty() || host.find('@') != std::string_view::npos) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("parse %q: invalid host", UrlForLog(url)));
  }
  std::string_view path = path_query.substr(0, path_query.find('?'));
  std::string_view query;
  if (size_t q = path_query.find('?'); q != std::string_view::npos)
    query = path_query.substr(q + 1);

  qmx::http::Request req;
  req.SetEndpoint(scheme + "://" + std::string(host));
  req.SetMethod("GET");
  FL_RETURN_IF_ERROR(CheckEscapes(path_query));
  // The path and query go out as the URL wrote them: re-encoding them would
  // change what a signed URL signs ("+", "%2F", repeated or ordered
  // parameters).
  std::string target(path);
  // An HTTP request target needs at least "/", even when the URL stops after the host.
  if (target.empty()) target = "/";
  // The second test keeps a bare trailing "?": "/a?" has an empty query but still goes out as
  // "/a?", not "/a".
  if (!query.empty() || path_query.find('?') != std::string_view::npos) {
    target += "?";
    target += query;
  }
  req.SetRawTarget(std::move(target));
  return req;
}

// Statuses without a case of their own, such as 416 or a 3xx that was not followed, become
// kUnknown.
ErrorCode CodeOfStatus(int status) {
  if (status == 404) return ErrorCode::kNotFound;
  if (status == 401 || status == 403) return ErrorCode::kPermissionDenied;
  if (status >= 500) return ErrorCode::kUnavailable;
  return ErrorCode::kUnknown;
}

// The error for a response that is not a success; OK for 2xx.
Status CheckStatus(const qmx::http::Response& res, const std::string& object_name) {
  const int code = res.StatusCode();
  if (code >= 200 && code < 300) return Status::OK();
  if (code == 404) {
    return Status::Error(ErrorCode::kNotFound, Sprintf("source object: %s not exits", object_name));
  }
  return Status::Error(CodeOfStatus(code),
                       Sprintf("source object: %s answered http status %s, not a success",
                               object_name, res.StatusText()));
}

// Closes a response's body on every path out of a call.
struct BodyCloser {
  std::shared_ptr<qmx::http::ReadCloser> body;
  ~BodyCloser() {
    if (body) body->Close();
  }
};

// True when `content_range` ("bytes a-b/total" or "bytes a-b/*") names
// exactly the range [start, end].
bool ContentRangeIs(std::string_view content_range, int64_t start, int64_t end) {
  // The slash after the end offset is part of the match. Without it, a wanted "bytes 0-9" would
  // also accept "bytes 0-99/500".
  const std::string want = Sprintf("bytes %d-%d/", start, end);
  return content_range.starts_with(want);
}

}  // namespace

Result<std::unique_ptr<DataSource>> NewHttpDataSource(common::TaskInfo& task, uint32_t logid,
                                                      qmx::http::Client* client) {
  if (client == nullptr) client = HttpClient();
  if (client == nullptr) {
    return Status::Error(ErrorCode::kInternal, "the worker's HTTP client is not set up");
  }
  log::WorkerLogger().Trace("[logid:%d] object url is %s,  object name is %s", logid,
                            UrlForLog(task.SrcObjectUrl), task.SrcObjectName);
  Result<qmx::http::Request> req = NewGetRequest(task.SrcObjectUrl);
  if (!req.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] new http request error: %s", logid, req.status())
        .IgnoreError();
    return req.status();
  }
  Result<qmx::http::Response> res = client->Execute(*req);
  if (!res.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] Do http request error: %s", logid, res.status())
        .IgnoreError();
    return res.status();
  }
  // The probe needs just the status and headers. The closer ends the exchange when this function
  // returns, on success as well as on error.
  BodyCloser closer{res->Body()};
  log::WorkerLogger().Trace("[logid:%d] res.contentlenth:%d", logid, res->ContentLength());
  // Comes before the source and the task are filled, so the length of an error page never lands in
  // task.ObjectSize.
  if (Status st = CheckStatus(*res, task.SrcObjectName); !st.ok()) {
    log::WorkerLogger().Warn("[logid:%d] %s", logid, st).IgnoreError();
    return st;
  }
  log::WorkerLogger().Debug("[logid:%d] head object success", logid);
  std::unique_ptr<HttpDataSource> ds(new HttpDataSource());
  ds->args_.ContentMD5 = res->GetHeader("Content-Md5");
  ds->args_.UserMeta = {};
  ds->args_.ContentLength = res->ContentLength();
  task.ObjectSize = res->ContentLength();
  ds->lastModified_ = res->GetHeader("Last-Modified");
  ds->version_ = {res->GetHeader("ETag"), ds->lastModified_};
  ds->logId_ = logid;
  ds->objectName_ = task.SrcObjectName;
  ds->privateAccessURL_ = task.SrcObjectUrl;
  // A plain pointer, not owned: the client must outlive the source.
  ds->client_ = client;
  return std::unique_ptr<DataSource>(std::move(ds));
}

Result<qmx::Body> HttpDataSource::readBody(const TavUploadInfo& info, std::span<char> dest) const {
  Result<qmx::http::Request> req = NewGetRequest(privateAccessURL_);
  if (!req.ok()) {
    return Status::Error(req.status().error_code(),
                         Sprintf("new http request error: %s", req.status()));
  }
  // An empty uploadId marks a whole read, which sends neither Range nor If-Range and skips the
  // range checks below.
  const bool ranged = !info.uploadId.empty();
  // A part is asked for only while the object is the probed version
  // (If-Range: its strong ETag, else its Last-Modified); another version is
  // answered whole with 200.
  std::string if_range = IfMatchValue(version_);
  // Falls back to the date when the probe gave no usable ETag. If that is empty too, the part is
  // requested without a condition.
  if (if_range.empty()) if_range = version_.lastModified;
  if (ranged) {
    req->SetHeader("Range", RangeText(info.rangeStart, info.rangeEnd));
    if (!if_range.empty()) req->SetHeader("If-Range", if_range);
  }
  Result<qmx::http::Response> res = client_->Execute(*req);
  if (!res.ok()) {
    return Status::Error(res.status().error_code(),
                         Sprintf("http GET privateAccessURL error: %s", res.status()));
  }
  BodyCloser closer{res->Body()};
  if (Status st = CheckStatus(*res, objectName_); !st.ok()) return st;
  const std::string etag = res->GetHeader("ETag");
  const std::string last_modified = res->GetHeader("Last-Modified");
  // Runs before the general version check so that a changed object is reported as such, with the
  // condition that was sent, and not as a range mismatch. Without an If-Range there is no
  // condition to judge, and a 200 is left to the range check.
  if (ranged && !if_range.empty() && res->StatusCode() == 200) {
    // A whole answer to If-Range is the server saying the version changed,
    // unless it names the probed version itself (a server that ignores
    // Range, judged below).
    const bool same = etag.empty()
                          ? !last_modified.empty() && last_modified == version_.lastModified
                          : etag == version_.etag;
    if (!same) {
      return SourceChangedError(
          Sprintf("answered %s to a ranged read If-Range %s", res->StatusText(), if_range));
    }
  }
  // Whole reads carry no condition, so for them this comparison is what ties the answer to the
  // probed version.
  FL_RETURN_IF_ERROR(CheckAnswerVersion(version_, etag, last_modified));
  if (ranged) {
    // Only the asked-for bytes may become the part: a 206 for exactly that
    // range, or a whole-object 200 when the range is the whole object.
    const bool exact_partial =
        res->StatusCode() == 206 &&
        (res->GetHeader("Content-Range").empty() ||
         ContentRangeIs(res->GetHeader("Content-Range"), info.rangeStart, info.rangeEnd));
    // Offset 0 alone does not prove that the range is the whole object; the length checks below
    // settle that. For range 0-99 of a 1000-byte object, a 200 passes here but declares 1000 bytes
    // against the 100 expected and fails.
    const bool whole_is_range = res->StatusCode() == 200 && info.rangeStart == 0;
    if (!exact_partial && !whole_is_range) {
      std::string answered = res->GetHeader("Content-Range");
      return Status::Error(
          ErrorCode::kInvalidArgument,
          Sprintf("source object: %s answered Range %s with http status %s%s", objectName_,
                  RangeText(info.rangeStart, info.rangeEnd), res->StatusText(),
                  answered.empty() ? std::string() : ", Content-Range " + answered));
    }
  }
  // Rejects a wrong size before a byte is read. A negative value on either side means the length
  // is unknown, and the comparison is left to the sized read below.
  if (info.contentLength >= 0 && res->ContentLength() >= 0 &&
      res->ContentLength() != info.contentLength) {
    return Status::Error(Sprintf("get body stream size: %d not match the actual content length: %d",
                                 res->ContentLength(), info.contentLength));
  }
  return ReadSizedBody(*res->Body(), info, dest, kTwoValueCheck);
}

Result<std::unique_ptr<SourceStream>> HttpDataSource::openStream() const {
  Result<qmx::http::Request> req = NewGetRequest(privateAccessURL_);
  if (!req.ok()) {
    return Status::Error(req.status().error_code(),
                         Sprintf("new http request error: %s", req.status()));
  }
  Result<qmx::http::Response> res = client_->Execute(*req);
  if (!res.ok()) {
    return Status::Error(res.status().error_code(),
                         Sprintf("http GET privateAccessURL error: %s", res.status()));
  }
  BodyCloser closer{res->Body()};
  if (Status st = CheckStatus(*res, objectName_); !st.ok()) return st;
  // Cleared only after the status check, so a refused answer is still closed here. From this point
  // the body must stay open, because the caller reads it after this function has returned.
  closer.body = nullptr;  // the stream closes it
  return NewSourceStream(res->Body());
}

}  // namespace fl::mig_worker
