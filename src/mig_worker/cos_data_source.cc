#include "mig_worker/cos_data_source.h"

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

}  // namespace

Result<std::shared_ptr<CosClient>> getCosClient(const std::string& ak, const std::string& sk,
                                                const std::string& endpoint) {
  return ClientMaps::Global().GetOrBuild<CosClient>(
      ClientMaps::MakeKey({"cos", ak, sk, endpoint}),
      [&]() { return CosClient::New(endpoint, ak, sk); });
}

std::string CosCannedAcl(const std::vector<CosGrant>& grants) {
  for (const CosGrant& g : grants) {
    if (g.hasGrantee && g.hasPermission && g.id.empty() && g.displayName.empty() &&
        g.permission == "READ") {
      return "public-read";
    }
  }
  return "private";
}

Result<std::unique_ptr<DataSource>> NewCosDataSource(common::TaskInfo& task, uint32_t logid) {
  Result<std::shared_ptr<CosClient>> client =
      getCosClient(task.SrcAk, task.SrcSk, task.SrcEndpoint);
  if (!client.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] get cos client error: %s", logid, client.status())
        .IgnoreError();
    return client.status();
  }
  Result<qmx::http::Response> head = (*client)->HeadObject(task.SrcObjectName);
  if (!head.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] head object error: %s", logid, head.status())
        .IgnoreError();
    return head.status();
  }
  log::WorkerLogger().Debug("[logid:%d] head object success", logid);
  std::unique_ptr<CosDataSource> ds(new CosDataSource());
  qmx::tav::api::PutObjectArgs& args = ds->args_;
  args.CacheControl = head->GetHeader("Cache-Control");
  args.ContentDisposition = head->GetHeader("Content-Disposition");
  args.ContentType = head->GetHeader("Content-Type");
  const std::string length_text = head->GetHeader("Content-Length");
  Result<int64_t> length = ParseDecimalInt64(length_text);
  if (!length.ok()) {
    log::WorkerLogger()
        .Warn("[logid:%d] parse Content-Length: %s error: %s", logid, length_text, length.status())
        .IgnoreError();
    return length.status();
  }
  args.ContentLength = *length;
  ForEachPrefixedHeader(*head, "X-Cos-Meta-", [&](const std::string& name, const std::string& v) {
    log::WorkerLogger().Debug("[logid:%d] resource user meta %s: X-Cos-Meta-%s", logid, name, v);
  });
  log::WorkerLogger().Debug("[logid:%d]: dest bucket storage class:%s", logid,
                            task.DstBucketStorageClass);
  const std::string cls = head->GetHeader("X-Cos-Storage-Class");
  log::WorkerLogger().Debug("[logid:%d]: src bucket storage class from header: %s", logid, cls);
  if (cls.empty() || cls == "STANDARD" || cls == "MAZ_STANDARD") {
    args.StorageClass = "STANDARD";
  } else if (cls == "STANDARD_IA" || cls == "MAZ_STANDARD_IA") {
    args.StorageClass = "STANDARD_IA";
  } else if (cls == "ARCHIVE" || cls == "DEEP_ARCHIVE") {
    if (!RestoreWindowOpen(head->GetHeader("X-Cos-Restore"), std::time(nullptr))) {
      return Status::Error(
          ErrorCode::kPermissionDenied,
          Sprintf("source storage class: %s not allow download, it must be retrieved after "
                  "thawing",
                  cls));
    }
    args.StorageClass = "COLD";
  } else {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("source storage class: %s not support", cls));
  }
  ds->lastModified_ = head->GetHeader("Last-Modified");
  ds->version_ = {head->GetHeader("ETag"), ds->lastModified_};
  ds->logId_ = logid;
  ds->cosClient_ = *client;
  ds->objectName_ = task.SrcObjectName;
  ds->dstAcl_ = task.DstAcl;
  ds->srcStorageClass_ = task.SrcStorageClass;
  if (Status st = ds->SetObjectAcl(); !st.ok()) {
    return Status::Error(st.error_code(), Sprintf("set object acl error: %s", st));
  }
  return std::unique_ptr<DataSource>(std::move(ds));
}

Status CosDataSource::SetObjectAcl() {
  if (dstAcl_ != "SAME_AS_SOURCE") return Status::OK();
  log::WorkerLogger().Info("start find object %s acl", objectName_);
  FL_ASSIGN_OR_RETURN(std::vector<CosGrant> grants, cosClient_->GetObjectAcl(objectName_));
  const std::string result = CosCannedAcl(grants);
  log::WorkerLogger().Info("object %s acl: %s", objectName_, result);
  args_.CannedAcl = result;
  return Status::OK();
}

Result<qmx::Body> CosDataSource::readBody(const TavUploadInfo& info, std::span<char> dest) const {
  const bool ranged = !info.uploadId.empty();
  Result<qmx::http::Response> got = cosClient_->GetObject(
      objectName_, ranged ? RangeText(info.rangeStart, info.rangeEnd) : std::string(),
      IfMatchValue(version_));
  if (!got.ok()) {
    if (Status changed = PinnedReadError(got.status()); IsSourceChanged(changed)) return changed;
    return Status::Error(got.status().error_code(),
                         Sprintf("get source object error: %s", got.status()));
  }
  StreamCloser closer{got->Body()};
  FL_RETURN_IF_ERROR(
      CheckAnswerVersion(version_, got->GetHeader("ETag"), got->GetHeader("Last-Modified")));
  if (ranged) {
    FL_RETURN_IF_ERROR(CheckRangeAnswer(*got, info.rangeStart, info.rangeEnd, objectName_));
  }
  const int64_t declared = got->ContentLength();
  // An answer of unknown length declares -1, which never matches.
  FL_ASSIGN_OR_RETURN(qmx::Body body, ReadSizedBody(*got->Body(), info, dest,
                                                    declared < 0 ? info.contentLength : declared));
  if (declared < 0) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("get body stream size: %d not match the actual content length: "
                                 "%d, or content_length: %d",
                                 body.Size(), info.contentLength, declared));
  }
  return body;
}

}  // namespace fl::mig_worker
