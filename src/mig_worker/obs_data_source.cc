/*
 * Makes an OBS object readable as a DataSource: one HEAD at construction settles its properties,
 * and later GETs fetch its bytes. NewObsDataSource takes a cached client, heads the object, maps
 * or refuses the storage class and records ETag and Last-Modified as the pinned version. readBody
 * passes that version along with each read and checks the answer against it, so that parts read at
 * different times do not mix two versions of the object.
 */
#include "mig_worker/obs_data_source.h"

#include <ctime>

#include "log/log.h"
#include "mig_worker/client_maps.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

// OBS may write a one-digit day in its restore expiry dates.
constexpr bool kPadOneDigitDay = true;

// Closes a response stream on every path out of a read.
struct StreamCloser {
  // Holds its own reference to the stream, so the early returns in readBody close it as well as
  // the normal end; a null stream is skipped.
  std::shared_ptr<qmx::http::ReadCloser> stream;
  ~StreamCloser() {
    if (stream) stream->Close();
  }
};

}  // namespace

Result<std::shared_ptr<ObsClient>> getObsClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint) {
  // The key holds every input of Make, so tasks share a client only when both keys and the
  // endpoint agree.
  return ClientMaps::Global().GetOrBuild<ObsClient>(
      ClientMaps::MakeKey({"obs", ak, sk, endpoint}),
      [&]() -> Result<std::shared_ptr<ObsClient>> {
        Result<std::shared_ptr<ObsClient>> c = ObsClient::Make(ak, sk, endpoint);
        if (!c.ok()) {
          // The error code is carried over so that callers can still branch on it; the text gains
          // the prefix.
          return Status::Error(c.status().error_code(),
                               Sprintf("wrong source information, init error: %s", c.status()));
        }
        return c;
      });
}

Result<std::unique_ptr<DataSource>> NewObsDataSource(common::TaskInfo& task, uint32_t logid) {
  Result<std::shared_ptr<ObsClient>> client =
      getObsClient(task.SrcAk, task.SrcSk, task.SrcEndpoint);
  if (!client.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get obs client error: %s", logid, client.status())
        .IgnoreError();
    return client.status();
  }
  Result<ObsObjectMetadata> meta =
      (*client)->GetObjectMetadata(task.SrcBucketName, task.SrcObjectName);
  if (!meta.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get object meta data error: %s", logid, meta.status())
        .IgnoreError();
    return meta.status();
  }
  log::WorkerLogger().Debug("[logid:%d] head object success", logid);

  std::unique_ptr<ObsDataSource> ds(new ObsDataSource());
  qmx::tav::api::PutObjectArgs& args = ds->args_;
  args.ContentLength = meta->contentLength;
  args.CacheControl = meta->cacheControl;
  args.ContentDisposition = meta->contentDisposition;
  args.ContentType = meta->contentType;
  for (const auto& [key, value] : meta->userMeta) {
    log::WorkerLogger().Debug("[logid:%d] resource user meta %s: %s", logid, key, value);
  }

  // cls is the source's own class and args.StorageClass the mapped one: for "WARM", getMeta
  // reports "WARM" beside an args_ that says "STANDARD_IA".
  const std::string& cls = meta->storageClass;
  if (cls.empty() || cls == "STANDARD") {
    args.StorageClass = "STANDARD";
  } else if (cls == "WARM") {
    args.StorageClass = "STANDARD_IA";
  } else if (cls == "COLD") {
    // An archived object can be read only while a restored copy exists, so the restore header is
    // judged against the current time before a transfer starts. readBody does not repeat this
    // check.
    if (!RestoreWindowOpen(meta->restore, std::time(nullptr), kPadOneDigitDay)) {
      return Status::Error(Sprintf(
          "source storage class: %s not allow download, it must be retrieved after thawing", cls));
    }
    args.StorageClass = "COLD";
  } else {
    return Status::Error(Sprintf("source storage class: %s not support", cls));
  }

  // An answer without a readable date leaves the text empty, which a
  // KEEP_NEWER comparison refuses rather than taking as the epoch.
  if (meta->lastModified) ds->lastModified_ = FormatRfc1123Gmt(*meta->lastModified);
  {
    // Both values are kept as sent, empty when absent, because readBody sets them beside the raw
    // headers of each answer. lastModified_ is reformatted and can differ in text, for example in
    // a one-digit day.
    auto etag = meta->headers.find("etag");
    auto lm = meta->headers.find("last-modified");
    ds->version_ = {etag == meta->headers.end() ? std::string() : etag->second,
                    lm == meta->headers.end() ? std::string() : lm->second};
  }
  ds->logId_ = logid;
  ds->bucketName_ = task.SrcBucketName;
  ds->objectName_ = task.SrcObjectName;
  ds->obsClient_ = *client;
  ds->srcStorageClass_ = cls;
  return std::unique_ptr<DataSource>(std::move(ds));
}

Result<qmx::Body> ObsDataSource::readBody(const TavUploadInfo& info, std::span<char> dest) const {
  std::optional<std::pair<int64_t, int64_t>> range;
  // Without an upload id the whole object is read and no Range is sent; with one, rangeStart and
  // rangeEnd are both inclusive.
  if (!info.uploadId.empty()) range.emplace(info.rangeStart, info.rangeEnd);
  Result<qmx::http::Response> res =
      obsClient_->GetObject(bucketName_, objectName_, range, IfMatchValue(version_));
  if (!res.ok()) {
    // A changed source is returned unwrapped, in the form IsSourceChanged recognises; other
    // failures get the prefix and keep their code.
    if (Status changed = PinnedReadError(res.status()); IsSourceChanged(changed)) return changed;
    return Status::Error(res.status().error_code(), Sprintf("get object error: %s", res.status()));
  }
  StreamCloser closer{res->Body()};
  // A success status alone does not prove the version, so the answer's own headers are compared
  // before a byte is copied into dest.
  FL_RETURN_IF_ERROR(
      CheckAnswerVersion(version_, res->GetHeader("ETag"), res->GetHeader("Last-Modified")));
  if (range) {
    // Equal lengths are not enough: the bytes must be the asked-for ones. A
    // whole-object 200 holds them only when the range starts at 0 (the
    // length check then rules on the rest).
    const std::string content_range = res->GetHeader("Content-Range");
    // The slash closes the end offset: for 5 to 9, "bytes 5-9/" matches "bytes 5-9/100" but not
    // "bytes 5-90/100".
    const std::string want = Sprintf("bytes %d-%d/", info.rangeStart, info.rangeEnd);
    // A 206 without Content-Range is accepted. A 200 to the range 5-9 is refused, since its body
    // begins at byte 0.
    const bool exact = res->StatusCode() == 206
                           ? content_range.empty() || content_range.starts_with(want)
                           : info.rangeStart == 0;
    if (!exact) {
      return Status::Error(
          ErrorCode::kInvalidArgument,
          Sprintf("get object error: asked %s, answered %s%s",
                  RangeText(info.rangeStart, info.rangeEnd), res->StatusText(),
                  content_range.empty() ? std::string() : ", Content-Range " + content_range));
    }
  }
  return ReadSizedBody(*res->Body(), info, dest, res->ContentLength());
}

}  // namespace fl::mig_worker
