/*
 * Turns one object of an OSS bucket into a migration source. Clients and bucket handles come from
 * a process-wide cache, a HEAD fills the metadata for the destination, and each later read fetches
 * either the whole object or one part's range. The ETag and Last-Modified seen by that HEAD are
 * kept as the pinned version: reads ask for it and check the answer against it, so that parts of
 * two versions are not mixed. The last step of construction may ask for the object's ACL, through
 * the handle and name stored just before.
 */
#include "mig_worker/oss_data_source.h"

#include <ctime>

#include "log/log.h"
#include "mig_worker/client_maps.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

// Closes a response stream on every path out of a read.
struct StreamCloser {
  std::shared_ptr<qmx::http::ReadCloser> stream;
  ~StreamCloser() {
    if (stream) stream->Close();
  }
};

// Only the text changes; the cause's error code is kept, so callers can still tell an invalid
// argument from a transport failure.
Status InitError(const Status& cause) {
  return Status::Error(cause.error_code(),
                       Sprintf("wrong source information, init error: %s", cause));
}

}  // namespace

Result<std::shared_ptr<OssClient>> getOssClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint) {
  // The leading "oss" keeps this entry apart from the "oss-bucket" entries, which start with the
  // same credentials and endpoint.
  return ClientMaps::Global().GetOrBuild<OssClient>(
      ClientMaps::MakeKey({"oss", ak, sk, endpoint}), [&]() -> Result<std::shared_ptr<OssClient>> {
        Result<std::shared_ptr<OssClient>> client = OssClient::New(endpoint, ak, sk);
        if (!client.ok()) return InitError(client.status());
        return client;
      });
}

Result<std::shared_ptr<OssBucket>> getOssBucket(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint,
                                                const std::string& bucket) {
  return ClientMaps::Global().GetOrBuild<OssBucket>(
      ClientMaps::MakeKey({"oss-bucket", ak, sk, endpoint, bucket}),
      [&]() -> Result<std::shared_ptr<OssBucket>> {
        // This lookup runs inside the builder of another GetOrBuild call, so the cache must allow
        // a builder to enter it again for a different key. It lets all buckets with the same keys
        // and endpoint share one client.
        Result<std::shared_ptr<OssClient>> client = getOssClient(ak, sk, endpoint);
        if (!client.ok()) return InitError(client.status());
        Result<std::shared_ptr<OssBucket>> handle = OssBucket::New(*client, bucket);
        if (!handle.ok()) return InitError(handle.status());
        return handle;
      });
}

Result<std::unique_ptr<DataSource>> NewOssDataSource(common::TaskInfo& task, uint32_t logid) {
  Result<std::shared_ptr<OssBucket>> bucket =
      getOssBucket(task.SrcAk, task.SrcSk, task.SrcEndpoint, task.SrcBucketName);
  if (!bucket.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get oss bucket error: %s", logid, bucket.status())
        .IgnoreError();
    return bucket.status();
  }
  Result<qmx::http::Response> head = (*bucket)->GetObjectDetailedMeta(task.SrcObjectName);
  if (!head.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] oss get object error: %s", logid, head.status())
        .IgnoreError();
    return head.status();
  }
  log::WorkerLogger().Debug("[logid:%d] head object success", logid);
  // An unparsable length ends the task here, before a record exists, rather than letting reads
  // start with an unknown size.
  Result<int64_t> length = ParseDecimalInt64(head->GetHeader("Content-Length"));
  if (!length.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get oss meta Content-Length error: %s", logid, length.status())
        .IgnoreError();
    return length.status();
  }
  // The constructor is private and open to this function only as a friend, which std::make_unique
  // is not; hence the plain new.
  std::unique_ptr<OssDataSource> ds(new OssDataSource());
  qmx::tav::api::PutObjectArgs& args = ds->args_;
  args.CacheControl = head->GetHeader("Cache-Control");
  args.ContentDisposition = head->GetHeader("Content-Disposition");
  args.ContentType = head->GetHeader("Content-Type");
  args.ContentMD5 = head->GetHeader("Content-Md5");
  args.ContentLength = *length;
  ForEachPrefixedHeader(*head, "X-Oss-Meta-", [&](const std::string& name, const std::string& v) {
    log::WorkerLogger().Debug("[logid:%d] resource user meta %s: X-Oss-Meta-%s", logid, name, v);
  });

  const std::string cls = head->GetHeader("X-Oss-Storage-Class");
  if (cls == "Standard") {
    args.StorageClass = "STANDARD";
  } else if (cls == "IA") {
    args.StorageClass = "STANDARD_IA";
  } else if (cls == "Archive") {
    // The restore window is compared with the clock once, at construction. If it closes later, the
    // failure shows up in a read instead.
    if (!RestoreWindowOpen(head->GetHeader("X-Oss-Restore"), std::time(nullptr))) {
      return Status::Error(
          ErrorCode::kPermissionDenied,
          "source storage class: ARCHIVE not allow download, it must be retrieved after thawing");
    }
    args.StorageClass = "COLD";
  } else {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("source storage class: %s not support", cls));
  }
  ds->lastModified_ = head->GetHeader("Last-Modified");
  // Every read uses this pair, first for its If-Match value and then to check the answer's own
  // headers.
  ds->version_ = {head->GetHeader("ETag"), ds->lastModified_};
  ds->logId_ = logid;
  ds->ossBucket_ = *bucket;
  ds->objectName_ = task.SrcObjectName;
  ds->dstAcl_ = task.DstAcl;
  ds->srcStorageClass_ = task.SrcStorageClass;
  // SetObjectAcl reads logId_, ossBucket_, objectName_ and dstAcl_, so it has to come after their
  // assignments.
  if (Status st = ds->SetObjectAcl(); !st.ok()) {
    return Status::Error(st.error_code(), Sprintf("set object acl error: %s", st));
  }
  return std::unique_ptr<DataSource>(std::move(ds));
}

Status OssDataSource::SetObjectAcl() {
  // Any other setting costs no request and leaves CannedAcl as it was.
  if (dstAcl_ != "SAME_AS_SOURCE") return Status::OK();
  log::WorkerLogger().Info("[logid:%d] start to get object %s acl", logId_, objectName_);
  FL_ASSIGN_OR_RETURN(std::string acl, ossBucket_->GetObjectACL(objectName_));
  // Public write access is never carried over. The bucket's ACL is not looked up, so a "default"
  // object in a public-read bucket becomes "private".
  const std::string result =
      (acl == "public-read" || acl == "public-read-write") ? "public-read" : "private";
  log::WorkerLogger().Trace("[logid:%d] object %s acl is %s", logId_, objectName_, result);
  args_.CannedAcl = result;
  return Status::OK();
}

Result<qmx::Body> OssDataSource::readBody(const TavUploadInfo& info, std::span<char> dest) const {
  // An upload id marks a part of a multipart upload. Without one the range stays empty, no Range
  // header is sent and the whole object is read.
  const bool ranged = !info.uploadId.empty();
  Result<qmx::http::Response> got = ossBucket_->GetObject(
      objectName_, ranged ? RangeText(info.rangeStart, info.rangeEnd) : std::string(),
      IfMatchValue(version_));
  if (!got.ok()) {
    // A changed source is returned as it is, without the prefix below, so that callers can still
    // recognise it.
    if (Status changed = PinnedReadError(got.status()); IsSourceChanged(changed)) return changed;
    return Status::Error(got.status().error_code(),
                         Sprintf("get source object body error: %s", got.status()));
  }
  // Declared before the checks, so the stream is closed on their early returns as well.
  StreamCloser closer{got->Body()};
  FL_RETURN_IF_ERROR(
      CheckAnswerVersion(version_, got->GetHeader("ETag"), got->GetHeader("Last-Modified")));
  // A server may ignore Range and answer with the whole object, whose first bytes would then pass
  // for this part's data.
  if (ranged) {
    FL_RETURN_IF_ERROR(CheckRangeAnswer(*got, info.rangeStart, info.rangeEnd, objectName_));
  }
  // The closer runs when this returns, so the resulting body must not need the stream any more.
  return ReadSizedBody(*got->Body(), info, dest, kTwoValueCheck);
}

}  // namespace fl::mig_worker
