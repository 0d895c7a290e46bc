#include "mig_worker/kodo_data_source.h"

#include "log/log.h"
#include "mig_worker/client_maps.h"
#include "mig_worker/kodo_signer.h"
#include "mig_worker/process_globals.h"
#include "qmx/util/util.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

constexpr int64_t kErrorBodyLimit = 64 * 1024;

// Closes a response's body on every path out of a call.
struct BodyCloser {
  std::shared_ptr<qmx::http::ReadCloser> body;
  ~BodyCloser() {
    if (body) body->Close();
  }
};

// `url` without its query: what log lines and errors may show.
std::string WithoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// `text` with every occurrence of the signed URL's query (and of its token)
// cut out, for error texts that come from elsewhere (the transport).
std::string Redact(std::string text, std::string_view signed_url) {
  const size_t q = signed_url.find('?');
  if (q == std::string_view::npos) return text;
  const size_t token = signed_url.find("token=");
  for (std::string_view secret :
       {signed_url.substr(q + 1),
        token == std::string_view::npos ? std::string_view() : signed_url.substr(token + 6)}) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "...");
    }
  }
  return text;
}

Status Redacted(const Status& st, std::string_view signed_url) {
  return Status::Error(st.error_code(), Redact(st.ToString(), signed_url));
}

// A GET of a URL made by KodoSignDownloadURL ("scheme://host[:port]/path?query").
qmx::http::Request NewGet(const std::string& url) {
  qmx::http::Request req;
  const size_t host_start = url.find("://") + 3;
  const size_t path_start = url.find('/', host_start);
  req.SetEndpoint(url.substr(0, path_start));
  req.SetMethod("GET");
  req.SetRawTarget(url.substr(path_start));
  return req;
}

// OK for a success; "source object: %s not exits" for 404; the Kodo error
// for other answers (their body read up to 64 KiB).
Status CheckStatus(const qmx::http::Response& res, const std::string& object_name,
                   std::string_view signed_url) {
  const int code = res.StatusCode();
  if (code >= 200 && code < 300) return Status::OK();
  if (code == 404) {
    return Status::Error(ErrorCode::kNotFound, Sprintf("source object: %s not exits", object_name));
  }
  Result<std::string> body = qmx::http::ReadAll(*res.Body(), kErrorBodyLimit);
  return Redacted(
      KodoServiceError(code, res.StatusText(), body.ok() ? *body : "", res.GetHeader("X-Reqid")),
      signed_url);
}

// Whether a probe answer is a standard server's refusal of "bytes=0-0" for
// an object of 0 bytes: 416 with "Content-Range: bytes */0" (RFC 9110,
// 15.5.17). There is no first byte to send, so this is the probe's success
// for an empty object.
bool IsEmptyObjectProbe(const qmx::http::Response& res) {
  if (res.StatusCode() != 416) return false;
  std::string_view range = qmx::util::TrimSpace(res.GetHeader("Content-Range"));
  return range == "bytes */0";
}

// A part read accepts only the asked-for bytes: a 206 whose Content-Range
// (when given) names exactly that range, or a 200 (the whole object, which
// the length check then holds to the range) for a range from offset 0.
Status CheckRangeAnswer(int status, std::string_view content_range, const TavUploadInfo& info,
                        const std::string& object_name) {
  if (info.uploadId.empty()) return Status::OK();
  const std::string want = Sprintf("bytes %d-%d/", info.rangeStart, info.rangeEnd);
  if (status == 206 && (content_range.empty() || content_range.starts_with(want))) {
    return Status::OK();
  }
  if (status == 200 && info.rangeStart == 0) return Status::OK();
  return Status::Error(
      ErrorCode::kInvalidArgument,
      Sprintf(
          "source object: %s answered Range %s with http status %d%s", object_name,
          RangeText(info.rangeStart, info.rangeEnd), status,
          content_range.empty() ? std::string() : ", Content-Range " + std::string(content_range)));
}

}  // namespace

Result<std::shared_ptr<const KodoMac>> getKodoClient(const std::string& ak, const std::string& sk) {
  FL_ASSIGN_OR_RETURN(
      std::shared_ptr<KodoMac> mac,
      ClientMaps::Global().GetOrBuild<KodoMac>(ClientMaps::MakeKey({"kodo-mac", ak, sk}),
                                               [&]() -> Result<std::shared_ptr<KodoMac>> {
                                                 return std::make_shared<KodoMac>(KodoMac{ak, sk});
                                               }));
  return std::shared_ptr<const KodoMac>(std::move(mac));
}

Result<std::shared_ptr<const KodoBucketManager>> getKodoBucketManager(const std::string& ak,
                                                                      const std::string& sk,
                                                                      const std::string& bucket) {
  FL_ASSIGN_OR_RETURN(
      std::shared_ptr<KodoBucketManager> manager,
      ClientMaps::Global().GetOrBuild<KodoBucketManager>(
          ClientMaps::MakeKey({"kodo-bucket-manager", ak, sk, bucket}),
          [&]() -> Result<std::shared_ptr<KodoBucketManager>> {
            Result<std::shared_ptr<const KodoMac>> mac = getKodoClient(ak, sk);
            Result<std::string> host =
                mac.ok() ? KodoManagementHost() : Result<std::string>(mac.status());
            if (!host.ok()) {
              return Status::Error(
                  host.status().error_code(),
                  Sprintf("wrong source information, init error: %s", host.status()));
            }
            return std::make_shared<KodoBucketManager>(*mac, *host);
          }));
  return std::shared_ptr<const KodoBucketManager>(std::move(manager));
}

Result<std::string> getPrivateAccessURL(const KodoMac& mac, const std::string& domain,
                                        const std::string& key) {
  FL_ASSIGN_OR_RETURN(std::string url, KodoMakePublicURL(domain, key));
  const int64_t deadline = qmx::util::NowUTCSeconds() + kKodoUrlLifetimeSeconds;
  std::string signed_url = KodoSignDownloadURL(url, deadline, mac.AccessKey, mac.SecretKey);
  if (signed_url.empty()) return Status::Error(ErrorCode::kInternal, "get privateAccessURL error");
  return signed_url;
}

Result<std::unique_ptr<DataSource>> NewKodoDataSource(common::TaskInfo& task, uint32_t logid,
                                                      qmx::http::Client* client) {
  if (client == nullptr) client = HttpClient();
  if (client == nullptr) {
    return Status::Error(ErrorCode::kInternal, "the worker's HTTP client is not set up");
  }
  Result<std::shared_ptr<const KodoMac>> mac = getKodoClient(task.SrcAk, task.SrcSk);
  if (!mac.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get kodoClient error: %s", logid, mac.status())
        .IgnoreError();
    return Status::Error(mac.status().error_code(), "wrong source information");
  }
  Result<std::shared_ptr<const KodoBucketManager>> manager =
      getKodoBucketManager(task.SrcAk, task.SrcSk, task.SrcBucketName);
  if (!manager.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get kod693oBucketManager error: %s", logid, manager.status())
        .IgnoreError();
    return manager.status();
  }
  Result<std::string> url = getPrivateAccessURL(**mac, task.SrcEndpoint, task.SrcObjectName);
  if (!url.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get privateAccessURL error: %s", logid, url.status())
        .IgnoreError();
    return url.status();
  }

  qmx::http::Request req = NewGet(*url);
  req.SetHeader("Range", "bytes=0-0");
  Result<qmx::http::Response> res = client->Execute(req);
  if (!res.ok()) {
    Status st = Redacted(res.status(), *url);
    log::WorkerLogger().Warn("[logid:%d] Do http request error: %s", logid, st).IgnoreError();
    return st;
  }
  BodyCloser closer{res->Body()};
  const bool empty_object = IsEmptyObjectProbe(*res);
  if (Status st = empty_object ? Status::OK() : CheckStatus(*res, task.SrcObjectName, *url);
      !st.ok()) {
    log::WorkerLogger().Warn("[logid:%d] %s", logid, st).IgnoreError();
    return st;
  }
  log::WorkerLogger().Debug("[logid:%d] head object success", logid);

  std::unique_ptr<KodoDataSource> ds(new KodoDataSource());
  ds->args_.ContentMD5 = res->GetHeader("Content-Md5");
  for (const auto& [name, value] : res->GetHeaders()) {
    if (name.starts_with("X-Qn-Meta")) {
      log::WorkerLogger().Debug("[logid:%d] resource user meta %s: X-Qn-Meta-%s", logid, name,
                                value);
    }
  }
  Result<KodoFileInfo> info = (*manager)->Stat(task.SrcBucketName, task.SrcObjectName);
  if (!info.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] kodo get file info error: %s", logid, info.status())
        .IgnoreError();
    return info.status();
  }
  ds->args_.ContentLength = info->Fsize;
  switch (info->Type) {
    case 0:
      ds->args_.StorageClass = "STANDARD";
      break;
    case 1:
      ds->args_.StorageClass = "STANDARD_IA";
      break;
    case 2:
      ds->args_.StorageClass = "COLD";
      break;
    default:
      return Status::Error(ErrorCode::kInvalidArgument,
                           Sprintf("source storage class: %d not support", info->Type));
  }
  ds->lastModified_ = res->GetHeader("Last-Modified");
  // The download domain documents no conditional read: every read's answer
  // is held to the probe's validators instead.
  ds->version_ = {res->GetHeader("ETag"), ds->lastModified_};
  if (ds->lastModified_.empty() && empty_object) {
    // A 416 answer need not carry the object's headers; the stat's upload
    // time (100-ns units) stands in for its Last-Modified.
    ds->lastModified_ = FormatRfc1123Gmt(info->PutTime / 10000000);
  }
  ds->srcStorageClass_ = std::to_string(info->Type);
  ds->logId_ = logid;
  ds->objectName_ = task.SrcObjectName;
  ds->kodoMac_ = *mac;
  ds->publicURL_ = WithoutQuery(*url);
  ds->client_ = client;
  return std::unique_ptr<DataSource>(std::move(ds));
}

Result<qmx::Body> KodoDataSource::readBody(const TavUploadInfo& info, std::span<char> dest) const {
  // A fresh signature for every read: parts of a long copy may start long
  // after construction.
  const std::string url =
      KodoSignDownloadURL(publicURL_, qmx::util::NowUTCSeconds() + kKodoUrlLifetimeSeconds,
                          kodoMac_->AccessKey, kodoMac_->SecretKey);
  qmx::http::Request req = NewGet(url);
  if (!info.uploadId.empty()) req.SetHeader("Range", RangeText(info.rangeStart, info.rangeEnd));
  Result<qmx::http::Response> res = client_->Execute(req);
  if (!res.ok()) {
    return Status::Error(res.status().error_code(),
                         Sprintf("http GET privateAccessURL: %s error: %s", publicURL_,
                                 Redact(res.status().ToString(), url)));
  }
  BodyCloser closer{res->Body()};
  FL_RETURN_IF_ERROR(CheckStatus(*res, objectName_, url));
  FL_RETURN_IF_ERROR(
      CheckAnswerVersion(version_, res->GetHeader("ETag"), res->GetHeader("Last-Modified")));
  FL_RETURN_IF_ERROR(
      CheckRangeAnswer(res->StatusCode(), res->GetHeader("Content-Range"), info, objectName_));
  return ReadSizedBody(*res->Body(), info, dest, kTwoValueCheck);
}

}  // namespace fl::mig_worker
